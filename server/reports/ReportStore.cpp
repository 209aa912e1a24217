/*
 * Folds a batch of reports into per-installation state held in memory, then writes the raw
 * reports, the new states and the day's gains. storeBatch loads the known installations first,
 * passes the reports one by one through account, which changes both the state and a DayTotals, and
 * then calls the three writers. Installation states are written as absolute values and day totals
 * as increments, so the load, the sums and the writes have to share one transaction. Order within
 * a batch matters, since a report is compared with the state the previous one left.
 */
#include "reports/ReportStore.h"

#include "store/Connection.h"

#include <ctime>
#include <limits>
#include <map>

namespace ReportStore {
namespace {

// One installation's stored state, and its working copy while a batch is counted. An empty
// optional means that no value has been stored yet, which is not the same as a counter of zero.
struct Installation
{
    // False until a row is found in the table or the first report is counted, so a new uuid with
    // three reports in one batch makes one new installation.
    bool known = false;
    std::string firstSeen;
    std::string lastDay;
    std::optional<std::string> osType, osVersion, osVersionReadable;
    std::optional<std::int64_t> launch, card, main, quit, opened;
    std::int64_t reinstalls = 0;
};

// What one batch adds to a day, not the day's full figures. `starts`, `opened`, `cards` and
// `shown` sum counter gains; the other four go up by at most one per report.
struct DayTotals
{
    std::int64_t reports = 0, active = 0, created = 0, reinstalls = 0, starts = 0, opened = 0,
                 cards = 0, shown = 0;
};

// Formats in UTC whatever the server's time zone. `format` must give at most 31 characters, as
// strftime leaves the buffer unspecified when the text and its final null do not fit.
std::string formatTime(std::chrono::system_clock::time_point time, const char *format)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, format, &utc);
    return text;
}

// Binds a missing value as NULL, so that it stays distinct from a reported 0 when it is loaded
// again.
Value optionalValue(const std::optional<std::int64_t> &value)
{
    return value ? Value(*value) : Value(nullptr);
}

Value optionalValue(const std::optional<std::string> &value)
{
    return value ? Value(*value) : Value(nullptr);
}

// Gives one entry per distinct uuid of the batch, filled from the table when it has a row there
// and left with `known` false otherwise.
std::map<std::string, Installation> loadInstallations(Connection &db,
                                                      const std::vector<UsageReport> &reports)
{
    std::map<std::string, Installation> installations;
    // emplace leaves an existing entry alone, so a uuid sent several times in the batch is queried
    // once.
    for (const UsageReport &report : reports)
        installations.emplace(report.uuid, Installation{});
    std::vector<std::string> uuids;
    for (const auto &entry : installations)
        uuids.push_back(entry.first);
    // Bounds the parameters of one statement: 450 uuids make three queries, of 200, 200 and 50.
    const std::size_t chunk = 200;
    for (std::size_t start = 0; start < uuids.size(); start += chunk) {
        std::string sql = "SELECT uuid, first_seen, last_day, os_type, os_version, "
                          "os_version_readable, launch_counter, show_card_view_counter, "
                          "show_main_view_counter, dont_ask_before_quit, "
                          "mutuelle_file_opened_counter, reinstalls FROM installations "
                          "WHERE uuid IN (";
        std::vector<Value> params;
        for (std::size_t i = start; i < std::min(uuids.size(), start + chunk); ++i) {
            sql += i == start ? "?" : ", ?";
            params.emplace_back(uuids[i]);
        }
        for (const Row &row : db.query(sql + ")", params)) {
            Installation &known = installations[row.text(0)];
            known.known = true;
            known.firstSeen = row.text(1);
            known.lastDay = row.text(2);
            if (!row.isNull(3))
                known.osType = row.text(3);
            if (!row.isNull(4))
                known.osVersion = row.text(4);
            if (!row.isNull(5))
                known.osVersionReadable = row.text(5);
            known.launch = row.optionalInteger(6);
            known.card = row.optionalInteger(7);
            known.main = row.optionalInteger(8);
            known.quit = row.optionalInteger(9);
            known.opened = row.optionalInteger(10);
            known.reinstalls = row.integer(11);
        }
    }
    return installations;
}

// A value missing on either side proves nothing, and an equal one is no drop: only a strict
// decrease counts.
bool wentDown(const std::optional<std::int64_t> &before, const std::optional<std::int64_t> &now)
{
    return before && now && *now < *before;
}

// What one counter adds to the day. With 40 stored and 43 received the gain is 3; with nothing
// stored, or after a reinstall, the whole received value counts; with nothing received it is 0.
// `fromZero` must be set when the counter went down, or the difference would be negative.
std::int64_t gained(const std::optional<std::int64_t> &before,
                    const std::optional<std::int64_t> &now, bool fromZero)
{
    if (!now)
        return 0;
    if (!before || fromZero)
        return *now;
    return *now - *before;
}

// Sums of bounded counters (maxCounter) stay far below the 64-bit range;
// should they not, they stop at its top rather than wrap or turn into a
// floating-point number in the database.
void addTo(std::int64_t &total, std::int64_t gain)
{
    // The builtin leaves the wrapped sum in `total` on overflow, so it has to be replaced.
    if (__builtin_add_overflow(total, gain, &total))
        total = std::numeric_limits<std::int64_t>::max();
}

// Adds one report to its installation's state and to the day's totals.
void account(const UsageReport &report, const std::string &day, const std::string &now,
             Installation &installation, DayTotals &totals)
{
    ++totals.reports;
    if (!installation.known) {
        ++totals.created;
        installation.known = true;
        installation.firstSeen = now;
    }
    // A new installation has no lastDay yet, so it counts as active too. The day is then set at
    // once, so further reports of the same day, in this batch or a later one, do not count it
    // again.
    if (installation.lastDay != day)
        ++totals.active;
    installation.lastDay = day;
    // One counter going down makes all four count from zero: with launch going from 40 to 3 and
    // card from 10 to 12, the day gains 3 starts and 12 card views, not 2. dontAskBeforeQuit takes
    // no part in this test or in the totals.
    const bool reinstall = wentDown(installation.launch, report.launchCounter) ||
                           wentDown(installation.card, report.showCardViewCounter) ||
                           wentDown(installation.main, report.showMainViewCounter) ||
                           wentDown(installation.opened, report.mutuelleFileOpenedCounter);
    if (reinstall) {
        ++totals.reinstalls;
        ++installation.reinstalls;
    }
    // The gains are taken before the stored counters are replaced below; the other way round, the
    // differences would come out as zero.
    addTo(totals.starts, gained(installation.launch, report.launchCounter, reinstall));
    addTo(totals.cards, gained(installation.card, report.showCardViewCounter, reinstall));
    addTo(totals.shown, gained(installation.main, report.showMainViewCounter, reinstall));
    addTo(totals.opened, gained(installation.opened, report.mutuelleFileOpenedCounter, reinstall));
    // A field missing from the report leaves the stored value, so the next report that carries it
    // is compared with the last one that did.
    const auto keep = [](auto &stored, const auto &received) {
        if (received)
            stored = received;
    };
    keep(installation.launch, report.launchCounter);
    keep(installation.card, report.showCardViewCounter);
    keep(installation.main, report.showMainViewCounter);
    keep(installation.opened, report.mutuelleFileOpenedCounter);
    keep(installation.quit, report.dontAskBeforeQuit);
    keep(installation.osType, report.osType);
    keep(installation.osVersion, report.osVersion);
    keep(installation.osVersionReadable, report.osVersionReadable);
}

// Keeps one row per report, even for a repeated uuid, with absent fields as NULL. The rows share
// the batch's single time and day.
void insertReports(Connection &db, const std::vector<UsageReport> &reports, const std::string &now,
                   const std::string &day)
{
    // A row binds 11 values, so a full statement holds 1,100 parameters.
    const std::size_t chunk = 100;
    for (std::size_t start = 0; start < reports.size(); start += chunk) {
        std::string sql = "INSERT INTO reports (received_at, day, uuid, os_type, os_version, "
                          "os_version_readable, launch_counter, show_card_view_counter, "
                          "show_main_view_counter, dont_ask_before_quit, "
                          "mutuelle_file_opened_counter) VALUES ";
        std::vector<Value> params;
        for (std::size_t i = start; i < std::min(reports.size(), start + chunk); ++i) {
            const UsageReport &r = reports[i];
            sql += i == start ? "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
                              : ", (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
            // The placeholders are matched by position, so these values must follow the order of
            // the column list above.
            params.insert(params.end(),
                          {now, day, r.uuid, optionalValue(r.osType), optionalValue(r.osVersion),
                           optionalValue(r.osVersionReadable), optionalValue(r.launchCounter),
                           optionalValue(r.showCardViewCounter),
                           optionalValue(r.showMainViewCounter), optionalValue(r.dontAskBeforeQuit),
                           optionalValue(r.mutuelleFileOpenedCounter)});
        }
        db.execute(sql, params);
    }
}

// Writes each installation of the batch once, however many reports it had, with its state after
// the last of them.
void saveInstallations(Connection &db, const std::map<std::string, Installation> &installations,
                       const std::string &now)
{
    // A map has no access by index, so its entries are listed here to be cut into chunks. The
    // pointers refer into `installations`, which must not change while the list is in use.
    std::vector<std::pair<std::string, const Installation *>> list;
    for (const auto &entry : installations)
        list.emplace_back(entry.first, &entry.second);
    const std::size_t chunk = 100;
    for (std::size_t start = 0; start < list.size(); start += chunk) {
        std::string sql = "INSERT INTO installations (uuid, first_seen, last_seen, last_day, "
                          "os_type, os_version, os_version_readable, launch_counter, "
                          "show_card_view_counter, show_main_view_counter, dont_ask_before_quit, "
                          "mutuelle_file_opened_counter, reinstalls) VALUES ";
        std::vector<Value> params;
        for (std::size_t i = start; i < std::min(list.size(), start + chunk); ++i) {
            const Installation &s = *list[i].second;
            sql += i == start ? "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
                              : ", (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
            params.insert(params.end(),
                          {list[i].first, s.firstSeen, now, s.lastDay, optionalValue(s.osType),
                           optionalValue(s.osVersion), optionalValue(s.osVersionReadable),
                           optionalValue(s.launch), optionalValue(s.card), optionalValue(s.main),
                           optionalValue(s.quit), optionalValue(s.opened), s.reinstalls});
        }
        // first_seen is left out of the update, so an existing row keeps its own. The other
        // columns are replaced, not added to: the states already include what was loaded,
        // reinstalls among them.
        sql += " ON CONFLICT (uuid) DO UPDATE SET last_seen = excluded.last_seen, "
               "last_day = excluded.last_day, os_type = excluded.os_type, "
               "os_version = excluded.os_version, "
               "os_version_readable = excluded.os_version_readable, "
               "launch_counter = excluded.launch_counter, "
               "show_card_view_counter = excluded.show_card_view_counter, "
               "show_main_view_counter = excluded.show_main_view_counter, "
               "dont_ask_before_quit = excluded.dont_ask_before_quit, "
               "mutuelle_file_opened_counter = excluded.mutuelle_file_opened_counter, "
               "reinstalls = excluded.reinstalls";
        db.execute(sql, params);
    }
}

// The first batch of a day inserts its row and later ones add to it: a row with 120 reports and a
// batch of 30 give 150. Running this twice for one batch would count it twice.
void addToDay(Connection &db, const std::string &day, const DayTotals &t)
{
    db.execute(
        "INSERT INTO daily_usage (day, reports, active_installations, new_installations, "
        "reinstalls, starts, insurers_opened, card_views, widget_shown) VALUES "
        "(?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (day) DO UPDATE SET "
        "reports = daily_usage.reports + excluded.reports, "
        "active_installations = daily_usage.active_installations + "
        "excluded.active_installations, "
        "new_installations = daily_usage.new_installations + excluded.new_installations, "
        "reinstalls = daily_usage.reinstalls + excluded.reinstalls, "
        "starts = daily_usage.starts + excluded.starts, "
        "insurers_opened = daily_usage.insurers_opened + excluded.insurers_opened, "
        "card_views = daily_usage.card_views + excluded.card_views, "
        "widget_shown = daily_usage.widget_shown + excluded.widget_shown",
        {day, t.reports, t.active, t.created, t.reinstalls, t.starts, t.opened, t.cards, t.shown});
}

} // namespace

std::string dayOf(std::chrono::system_clock::time_point time)
{
    return formatTime(time, "%Y-%m-%d");
}

// Fixed width with the largest unit first makes text order the same as time order, which
// purgeOlderThan relies on.
std::string isoTimeOf(std::chrono::system_clock::time_point time)
{
    return formatTime(time, "%Y-%m-%dT%H:%M:%SZ");
}

void storeBatch(Connection &db, const std::vector<UsageReport> &reports,
                std::chrono::system_clock::time_point now)
{
    // Without this, an empty batch would still write a row of zeros for the day.
    if (reports.empty())
        return;
    // The batch has one time: reports queued before midnight but stored after it count for the new
    // day.
    const std::string day = dayOf(now);
    const std::string at = isoTimeOf(now);
    Transaction transaction(db, true);
    auto installations = loadInstallations(db, reports);
    DayTotals totals;
    // loadInstallations has put each of these uuids in the map, and two reports of one uuid share
    // the entry: counters of 5 then 8 on a stored 3 add 2, then 3.
    for (const UsageReport &report : reports)
        account(report, day, at, installations[report.uuid], totals);
    insertReports(db, reports, at, day);
    saveInstallations(db, installations, at);
    addToDay(db, day, totals);
    transaction.commit();
}

std::int64_t purgeOlderThan(Connection &db, int keepDays, std::chrono::system_clock::time_point now)
{
    // Counts back periods of 24 hours, not calendar days: with keepDays 30 at 08:00, the cutoff is
    // 08:00 thirty days earlier, and a report received in that very second stays.
    const auto cutoff = now - std::chrono::hours(24) * keepDays;
    return db.execute("DELETE FROM reports WHERE received_at < ?", {isoTimeOf(cutoff)});
}

} // namespace ReportStore
