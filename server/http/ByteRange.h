#pragma once

#include <cstdint>
#include <string>

// A request's Range field against a resource of `size` bytes (HTTP range
// requests, bytes unit). One range is answered as a part; what the server
// may ignore (no field, another unit, several ranges, a malformed field) is
// the whole resource; a range that starts past the end is unsatisfiable.
struct ByteRange
{
    enum class Kind
    {
        Whole,
        Part,
        Unsatisfiable
    };
    Kind kind = Kind::Whole;
    std::uint64_t first = 0;
    std::uint64_t length = 0;

    static ByteRange parse(const std::string &field, std::uint64_t size);
};
