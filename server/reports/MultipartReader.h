#pragma once

#include <optional>
#include <string>
#include <vector>

// Reads a multipart/form-data body (RFC 7578 over RFC 2046): the boundary
// from the Content-Type value, then each part's name from its
// Content-Disposition and its bytes. No packaged C++ reader fits Beast's
// string bodies, so this one is ours, kept small and fuzzed.
struct FormField
{
    std::string name;
    std::string value;
    bool isFile = false; // the part had a filename parameter
};

struct MultipartResult
{
    std::vector<FormField> fields;
    std::string error; // empty when the body was read whole
    bool ok() const { return error.empty(); }
};

// The boundary parameter of a "multipart/form-data; boundary=..." value,
// quoted or not; nothing for another type or a boundary RFC 2046 refuses.
std::optional<std::string> formDataBoundary(const std::string &contentType);

MultipartResult readMultipart(const std::string &contentType, const std::string &body,
                              std::size_t maxParts = 64);
