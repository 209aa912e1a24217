#pragma once

#include <string>

// Diagnostics in English, one line each, to standard error: "<time> <category>: <text>".
void logLine(const std::string &category, const std::string &text);
// One access-log line per answered request, to standard output (gathered
// and written a few times a second).
void accessLine(const std::string &text);
// Writes the gathered access lines now (at exit).
void flushAccessLog();
// The current time as "2026-12-17T08:00:00Z".
std::string isoTimeNow();
// The current time as an HTTP date, "Thu, 17 Dec 2026 08:00:00 GMT".
const std::string &httpDateNow();
