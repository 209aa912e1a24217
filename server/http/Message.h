#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

// What handlers see of an HTTP exchange, free of the network library, so that
// the product's logic compiles without Beast.
struct Request
{
    std::string method;
    std::string target; // as received, query included
    std::string path;   // target up to '?', still percent-encoded
    std::vector<std::pair<std::string, std::string>> headers; // names in lower case
    std::string body;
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
    // Shared so that the published list is sent from memory without a copy.
    std::shared_ptr<const std::string> body;
    bool closeConnection = false;

    static Response text(int status, std::string body,
                         const std::string &contentType = "text/plain; charset=utf-8");
    static Response json(int status, const std::string &body);
    static Response empty(int status);
    void setHeader(const std::string &name, const std::string &value);
    const std::string *findHeader(const std::string &name) const;
    std::size_t bodySize() const { return body ? body->size() : 0; }
};
