/*
 * Builds the JSON for the daily figures and for the operating systems from the stored tables. Both
 * functions find the first day of their window with dayBefore and compare days as text, which
 * works because YYYY-MM-DD sorts in date order. dailyJson reads the stored days in one query and
 * then walks the calendar to fill the gaps; systemsJson adds up its groups while listing them.
 */
#include "reports/UsageSeries.h"

#include "http/JsonText.h"
#include "store/Connection.h"

#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

namespace {

// The day `back` days before `today` ("YYYY-MM-DD").
std::string dayBefore(const std::string &today, int back)
{
    std::tm parsed{};
    strptime(today.c_str(), "%Y-%m-%d", &parsed);
    // The date is taken as midnight UTC, where each day has 86400 seconds, so neither the server's
    // time zone nor summer time shifts the result: 2024-03-01 less 1 gives 2024-02-29.
    const std::time_t seconds = timegm(&parsed) - static_cast<std::time_t>(back) * 86400;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
    return text;
}

// Same order as the SELECT list in dailyJson, where column 0 is the day: name c is read from
// column c + 1. Change both together.
const char *const dailyColumns[] = {
    "reports", "active_installations", "new_installations", "reinstalls",
    "starts",  "insurers_opened",      "card_views",        "widget_shown"};

} // namespace

namespace UsageSeries {

std::string dailyJson(Connection &db, int days, const std::string &today)
{
    // Today is one of the days: 7 days up to 2024-05-10 begin 6 days back, on 2024-05-04.
    const std::string first = dayBefore(today, days - 1);
    std::map<std::string, Row> stored;
    for (Row &row : db.query("SELECT day, reports, active_installations, new_installations, "
                             "reinstalls, starts, insurers_opened, card_views, widget_shown "
                             "FROM daily_usage WHERE day >= ? AND day <= ? ORDER BY day",
                             {first, today}))
        stored.emplace(row.text(0), row);
    nlohmann::json list = nlohmann::json::array();
    for (int back = days - 1; back >= 0; --back) {
        const std::string day = dayBefore(today, back);
        nlohmann::json entry = {{"day", day}};
        const auto found = stored.find(day);
        for (std::size_t c = 0; c < std::size(dailyColumns); ++c)
            entry[dailyColumns[c]] = found == stored.end() ? 0 : found->second.integer(c + 1);
        list.push_back(entry);
    }
    return jsonText(nlohmann::json{{"days", list}});
}

std::string systemsJson(Connection &db, int days, const std::string &today)
{
    const std::string first = dayBefore(today, days - 1);
    nlohmann::json systems = nlohmann::json::array();
    std::int64_t total = 0;
    for (const Row &row :
         db.query("SELECT os_type, os_version, os_version_readable, COUNT(*) FROM installations "
                  "WHERE last_day >= ? GROUP BY os_type, os_version, os_version_readable "
                  "ORDER BY COUNT(*) DESC, os_version_readable",
                  {first})) {
        // A NULL system column comes out as an empty string, through Row::text.
        systems.push_back({{"os_type", row.text(0)},
                           {"os_version", row.text(1)},
                           {"os_version_readable", row.text(2)},
                           {"installations", row.integer(3)}});
        // uuid is the table's primary key, so an installation falls into one group and the sum
        // counts it once.
        total += row.integer(3);
    }
    return jsonText(nlohmann::json{{"installations", total}, {"systems", systems}});
}

} // namespace UsageSeries
