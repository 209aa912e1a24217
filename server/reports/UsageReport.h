#pragma once

#include "reports/MultipartReader.h"

#include <cstdint>
#include <optional>
#include <string>

// One usage report as the widget sends it: the installation identifier, its
// operating system and its running counters. A value the widget never
// stored arrives empty and is kept as nothing.
struct UsageReport
{
    std::string uuid; // braced, lower case
    std::optional<std::string> osType;
    std::optional<std::string> osVersion;
    std::optional<std::string> osVersionReadable;
    std::optional<std::int64_t> launchCounter;
    std::optional<std::int64_t> showCardViewCounter;
    std::optional<std::int64_t> showMainViewCounter;
    std::optional<std::int64_t> dontAskBeforeQuit;
    std::optional<std::int64_t> mutuelleFileOpenedCounter;
};

struct ReportParse
{
    std::optional<UsageReport> report;
    std::string error; // English, for the log and the 400 answer
};

// A counter grows by one per start, card opening or lookup: a widget does
// not reach this in decades. Larger values are refused, so that no report
// can skew the day's figures or overflow a sum.
constexpr std::int64_t maxCounter = 5000000;

// Checks and reads the multipart fields: Uuid must be a braced UUID; each
// counter empty or an integer from 0 to maxCounter; DontAskBeforeQuit "1", "0" or
// empty; the operating-system texts valid UTF-8 of at most 256 bytes. Unknown
// fields are ignored; a field given twice is refused.
ReportParse parseUsageReport(const std::string &contentType, const std::string &body);
