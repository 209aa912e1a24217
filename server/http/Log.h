#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Diagnostics in English, one line each, to standard error: "<time> <category>: <text>".
// The text is made one line of valid UTF-8 (controls become spaces, bad bytes
// U+FFFD) and cut at a few kilobytes: it may quote a decoder, the database or
// a client.
void logLine(const std::string &category, const std::string &text);
// One access-log line per answered request, to standard output (gathered
// and written a few times a second). Lines past the buffer's bound, or that
// standard output does not take within a second, are dropped and counted.
void accessLine(const std::string &text);
// Writes the gathered access lines now (at exit); gives up after a second
// without progress.
void flushAccessLog();
// The bound of the gathered access lines, in bytes.
void setAccessLogLimit(std::size_t bytes);
// Access lines dropped so far.
std::uint64_t droppedAccessLines();
// The current time as "2026-12-17T08:00:00Z".
std::string isoTimeNow();
// The current time as an HTTP date, "Thu, 17 Dec 2026 08:00:00 GMT".
const std::string &httpDateNow();
