/*
 * Turns a Range field into the one window of bytes to send: anything malformed falls back to the
 * whole resource, and a Part that is returned lies inside it and is never empty.
 */
#include "http/ByteRange.h"

#include <optional>

namespace {

// Nineteen digits always fit in 64 bits, so stoull cannot throw; a longer number counts as
// malformed.
std::optional<std::uint64_t> number(const std::string &text)
{
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(text);
}

std::string trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

} // namespace

ByteRange ByteRange::parse(const std::string &field, std::uint64_t size)
{
    ByteRange whole;
    whole.length = size;
    const std::string value = trimmed(field);
    if (value.size() < 6 || value.find(',') != std::string::npos)
        return whole;
    std::string unit = value.substr(0, 6);
    for (char &c : unit)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (unit != "bytes=")
        return whole;
    const std::string spec = trimmed(value.substr(6));
    const auto dash = spec.find('-');
    if (dash == std::string::npos)
        return whole;
    const std::string from = spec.substr(0, dash);
    const std::string to = spec.substr(dash + 1);
    ByteRange part;
    part.kind = Kind::Part;
    if (from.empty()) { // the last N bytes
        const auto last = number(to);
        if (!last)
            return whole;
        if (*last == 0 || size == 0)
            return ByteRange{Kind::Unsatisfiable, 0, 0};
        // Of 1000 bytes, "-300" gives first 700 and length 300; "-5000" is cut to all 1000, still
        // as a Part.
        part.length = std::min(*last, size);
        part.first = size - part.length;
        return part;
    }
    const auto first = number(from);
    // An open end such as "500-" becomes the largest number and is cut to the last byte below.
    const auto end = to.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : number(to);
    if (!first || !end || *end < *first)
        return whole;
    if (*first >= size)
        return ByteRange{Kind::Unsatisfiable, 0, 0};
    part.first = *first;
    // `size` is above `*first` here, so `size - 1` cannot wrap: "500-2000" of 1000 bytes gives
    // length 500.
    part.length = std::min(*end, size - 1) - *first + 1;
    return part;
}
