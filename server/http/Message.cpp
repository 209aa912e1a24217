/*
 * Reads single values out of a request's raw strings, builds answers, and releases the file or
 * descriptor a holder owned. Each lookup scans from the start and the first match wins; a caller
 * gets the same empty string for a missing value as for an empty one. Request header names are
 * compared exactly, response header names without regard to case.
 */
#include "http/Message.h"

#include "http/PercentDecoding.h"

#include <cstdio>
#include <strings.h>
#include <unistd.h>

namespace {

// header() returns a reference, so its answer for a missing field has to be an object that
// outlives the call.
const std::string noValue;

std::string trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

} // namespace

SpooledFile::~SpooledFile()
{
    if (!path.empty())
        std::remove(path.c_str()); // already moved away: nothing to remove
}

OpenFile::~OpenFile()
{
    // 0 is a valid descriptor; the initial -1 means that nothing is open.
    if (descriptor >= 0)
        ::close(descriptor);
}

const std::string &Request::header(const std::string &name) const
{
    for (const auto &field : headers)
        if (field.first == name)
            return field.second;
    return noValue;
}

std::string Request::cookie(const std::string &name) const
{
    for (const auto &field : headers) {
        if (field.first != "cookie")
            continue;
        std::size_t start = 0;
        // With <= an empty last piece is still looked at; start then becomes size + 1, which ends
        // the loop.
        while (start <= field.second.size()) {
            auto end = field.second.find(';', start);
            if (end == std::string::npos)
                end = field.second.size();
            const std::string pair = trimmed(field.second.substr(start, end - start));
            const auto equals = pair.find('=');
            if (equals != std::string::npos && pair.compare(0, equals, name) == 0 &&
                equals == name.size())
                return pair.substr(equals + 1);
            start = end + 1;
        }
    }
    return std::string();
}

std::string Request::queryParameter(const std::string &name) const
{
    const auto question = target.find('?');
    if (question == std::string::npos)
        return std::string();
    const std::string query = target.substr(question + 1);
    std::size_t start = 0;
    while (start <= query.size()) {
        auto end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        const std::string pair = query.substr(start, end - start);
        const auto equals = pair.find('=');
        // Names are compared as received, before any decoding. Without '=', equals is npos and
        // substr gives the whole pair, so "flag&page=2" has a "flag" with an empty value.
        if (pair.substr(0, equals) == name) {
            const auto value =
                decodePercentOnce(equals == std::string::npos ? "" : pair.substr(equals + 1));
            return value ? *value : std::string();
        }
        start = end + 1;
    }
    return std::string();
}

Response Response::text(int status, std::string body, const std::string &contentType)
{
    Response response;
    response.status = status;
    response.body = std::make_shared<const std::string>(std::move(body));
    response.setHeader("Content-Type", contentType);
    return response;
}

Response Response::json(int status, const std::string &body)
{
    return text(status, body, "application/json; charset=utf-8");
}

Response Response::empty(int status)
{
    Response response;
    response.status = status;
    return response;
}

// Replaces the value in place and keeps the name's first spelling, so this method cannot give one
// name two lines.
void Response::setHeader(const std::string &name, const std::string &value)
{
    for (auto &field : headers) {
        if (strcasecmp(field.first.c_str(), name.c_str()) == 0) {
            field.second = value;
            return;
        }
    }
    headers.emplace_back(name, value);
}

// Looks in headers but not in headerLines; the pointer holds until headers next changes.
const std::string *Response::findHeader(const std::string &name) const
{
    for (const auto &field : headers)
        if (strcasecmp(field.first.c_str(), name.c_str()) == 0)
            return &field.second;
    return nullptr;
}
