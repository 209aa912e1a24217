#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// A request body the server wrote to a file instead of memory (a route that
// takes large uploads). The file is removed when the last holder lets go,
// unless a handler moved it away first.
struct SpooledFile
{
    std::string path;
    std::uint64_t size = 0;
    SpooledFile() = default;
    SpooledFile(const SpooledFile &) = delete;
    SpooledFile &operator=(const SpooledFile &) = delete;
    ~SpooledFile();
};

// A file held open for answers (an installer): sent from the kernel's page
// cache to the socket where the connection allows, never read whole.
struct OpenFile
{
    int descriptor = -1;
    std::uint64_t size = 0;
    OpenFile() = default;
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;
    ~OpenFile();
};

// What handlers see of an HTTP exchange, free of the network library, so that
// the product's logic compiles without Beast.
struct Request
{
    std::string method;
    std::string target; // as received, query included
    std::string path;   // target up to '?', still percent-encoded
    std::vector<std::pair<std::string, std::string>> headers; // names in lower case
    std::string body;
    std::shared_ptr<SpooledFile> spooled; // the body, on a spooled route
    std::string peer; // the client's address, for rate limits only (never stored)

    // The first header of that lower-case name, or "".
    const std::string &header(const std::string &name) const;
    // The value of cookie `name`, or "".
    std::string cookie(const std::string &name) const;
    // The value of query parameter `name` (percent-decoded), or "".
    std::string queryParameter(const std::string &name) const;
};

struct Response
{
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    // Header lines made ahead ("Name: value\r\n" ...), written after
    // `headers` as they are: an answer built once per version costs no
    // formatting per request. They never repeat a listener's default header.
    std::shared_ptr<const std::string> headerLines;
    // Shared so that the published list is sent from memory without a copy.
    std::shared_ptr<const std::string> body;
    // Or bytes [fileOffset, fileOffset + fileLength) of a file as the body.
    std::shared_ptr<const OpenFile> file;
    std::uint64_t fileOffset = 0;
    std::uint64_t fileLength = 0;
    bool closeConnection = false;

    static Response text(int status, std::string body,
                         const std::string &contentType = "text/plain; charset=utf-8");
    static Response json(int status, const std::string &body);
    static Response empty(int status);
    void setHeader(const std::string &name, const std::string &value);
    const std::string *findHeader(const std::string &name) const;
    std::size_t bodySize() const
    {
        return file ? static_cast<std::size_t>(fileLength) : body ? body->size() : 0;
    }
};
