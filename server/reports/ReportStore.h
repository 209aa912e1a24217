#pragma once

#include "reports/UsageReport.h"

#include <chrono>
#include <string>
#include <vector>

class Connection;

// Stores usage reports and keeps the installation table and the daily
// series up to date in the same transaction. Counters are running totals:
// a day gains the difference from the installation's previous report; a
// counter that went down means a reinstall, and counts from zero again.
namespace ReportStore {

// Writes `reports`, received at `now`, in one transaction.
void storeBatch(Connection &db, const std::vector<UsageReport> &reports,
                std::chrono::system_clock::time_point now);

// Deletes raw reports received before `now - keepDays`; the installation
// table and the daily series stay. Returns how many went.
std::int64_t purgeOlderThan(Connection &db, int keepDays,
                            std::chrono::system_clock::time_point now);

// "2026-12-17" and "2026-12-17T08:00:00Z" of a time point, in UTC.
std::string dayOf(std::chrono::system_clock::time_point time);
std::string isoTimeOf(std::chrono::system_clock::time_point time);

} // namespace ReportStore
