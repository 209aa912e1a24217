/*
 * Keeps the releases in the database and their installers in a folder, and moves each release
 * through its states: uploaded, rolling, paused, withdrawn. store adds a record and its file, act
 * applies a person's action once refusal has allowed it, and addCounts adds up reported checks and
 * attempts and can pause a rollout by itself. These three write inside a transaction, with an
 * audit entry for each change to a release. A file change cannot be rolled back with the database,
 * so a new installer is moved in just before the commit and old ones are deleted after it.
 */
#include "updates/Releases.h"

#include "http/HttpError.h"
#include "http/JsonText.h"
#include "http/Log.h"
#include "publish/Workflow.h"
#include "store/Connection.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>
#include <set>

using nlohmann::json;

namespace Releases {

namespace {

// The order is a contract with releaseOf, which reads the columns by position, 0 to 19: one added
// in the middle shifts the rest. The text ends with the FROM clause, so callers append their own
// WHERE or ORDER BY. The subqueries total the attempts over all days, COALESCE giving 0 for a
// version without any; a result other than 0 counts as a failure.
const char *const columns =
    "r.id, r.version, r.installer, r.size, r.sha256, r.note, r.manifest, r.signature, "
    "r.signed_at, r.expires, r.uploaded_by, r.uploaded_at, r.state, r.percent, r.started_by, "
    "r.started_at, r.pause_reason, r.file_kept, "
    "(SELECT COALESCE(SUM(a.attempts), 0) FROM update_attempts a WHERE a.version = r.version), "
    "(SELECT COALESCE(SUM(a.attempts), 0) FROM update_attempts a "
    "  WHERE a.version = r.version AND a.result <> 0) "
    "FROM update_releases r";

Release releaseOf(const Row &row)
{
    Release r;
    r.id = row.integer(0);
    r.version = row.text(1);
    r.installer = row.text(2);
    r.size = row.integer(3);
    r.sha256 = row.text(4);
    r.note = row.text(5);
    r.manifest = row.text(6);
    r.signature = row.text(7);
    r.signedAt = row.text(8);
    r.expires = row.text(9);
    r.uploadedBy = row.text(10);
    r.uploadedAt = row.text(11);
    r.state = row.text(12);
    r.percent = static_cast<int>(row.integer(13));
    r.startedBy = row.text(14);
    r.startedAt = row.text(15);
    r.pauseReason = row.text(16);
    r.fileKept = row.integer(17) != 0;
    r.attempts = row.integer(18);
    r.failures = row.integer(19);
    return r;
}

std::optional<WidgetVersion> newestStarted(Connection &db)
{
    const auto rows = db.query("SELECT version FROM update_releases WHERE state IN "
                               "('rolling', 'paused') ORDER BY version_key DESC LIMIT 1");
    if (rows.empty())
        return std::nullopt;
    return WidgetVersion::parse(rows.front().text(0));
}

// A failed removal is passed over without an error or a log line. The callers have committed by
// then, and the record no longer counts on the file.
void removeFile(const std::string &folder, const std::string &installer)
{
    const std::string path = folder + "/" + installer;
    if (std::remove(path.c_str()) == 0)
        logLine("perlane.updates", "removed the installer " + installer);
}

// Past the last `keptFiles` releases (and the current one), the files go;
// the records stay. Returns the installers to remove once committed.
std::vector<std::string> dropOldFiles(Connection &db)
{
    // The release under way, chosen as in newestStarted, keeps its file however old it is; an id
    // of 0 stands for none.
    const auto current = db.query("SELECT id FROM update_releases WHERE state IN "
                                  "('rolling', 'paused') ORDER BY version_key DESC LIMIT 1");
    const std::int64_t currentId = current.empty() ? 0 : current.front().integer(0);
    std::vector<std::string> dropped;
    int kept = 0;
    for (const Row &row : db.query("SELECT id, installer FROM update_releases WHERE file_kept = 1 "
                                   "ORDER BY version_key DESC")) {
        // The current release is skipped before `++kept` runs, so it takes no place among the kept
        // ones. If keptFiles were 3, with files A, B (current), C, D and E from newest to oldest,
        // then A, C and D would be counted and E dropped.
        if (row.integer(0) == currentId || ++kept <= keptFiles)
            continue;
        db.execute("UPDATE update_releases SET file_kept = 0 WHERE id = ?", {row.integer(0)});
        dropped.push_back(row.text(1));
    }
    return dropped;
}

std::string percentText(int percent)
{
    return std::to_string(percent) + " %";
}

} // namespace

// Compares with actionName, so each name is spelled in one place. A new Action has to join this
// list as well, or its name is not found.
std::optional<Action> actionFromName(const std::string &name)
{
    for (const Action action :
         {Action::Start, Action::Advance, Action::Pause, Action::Resume, Action::Withdraw})
        if (actionName(action) == name)
            return action;
    return std::nullopt;
}

// The names also go into audit entries ("update-start") and error codes ("update_start_refused"),
// so renaming one changes both.
std::string actionName(Action action)
{
    switch (action) {
    case Action::Start:
        return "start";
    case Action::Advance:
        return "advance";
    case Action::Pause:
        return "pause";
    case Action::Resume:
        return "resume";
    case Action::Withdraw:
        return "withdraw";
    }
    return "";
}

// Gives the reason for refusing the action, in French for the user, or nothing when it is allowed.
// It works from its arguments and the clock without touching the database; the caller looks up
// `newestStarted`. Pausing and withdrawing have no role test here, unlike starting, advancing and
// resuming.
std::optional<std::string> refusal(const Release &release, Action action, const std::string &actor,
                                   Role role, const std::optional<WidgetVersion> &newestStarted)
{
    // Relies on Role's values rising with rank, so that a role above Reviewer passes too.
    const bool reviewer = static_cast<int>(role) >= static_cast<int>(Role::Reviewer);
    // Withdrawn is final: standing before the switch, this test refuses a second withdrawal as
    // well.
    if (release.state == "withdrawn")
        return std::string("Cette version est retirée.");
    switch (action) {
    case Action::Start: {
        if (release.state != "uploaded")
            return std::string("Le déploiement de cette version est déjà lancé.");
        // A rollout takes two people: the uploader is refused whatever their role, before the role
        // is even looked at.
        if (actor == release.uploadedBy)
            return std::string("Vous avez déposé cette version : une autre personne doit "
                               "lancer son déploiement.");
        if (!reviewer)
            return std::string("Seul un relecteur ou un administrateur lance un déploiement.");
        const auto version = WidgetVersion::parse(release.version);
        if (newestStarted && version && !(*newestStarted < *version))
            return "La version " + newestStarted->text() +
                   ", plus récente, est déjà en déploiement.";
        // The expiry was tested at the upload, but a release can wait a long time before its
        // start, so it is tested again against the current time.
        const auto expires = ReleaseChecks::parseUtc(release.expires);
        if (!expires || *expires <= std::time(nullptr))
            return std::string("Le manifeste de cette version a expiré : signez-la à nouveau.");
        return std::nullopt;
    }
    case Action::Advance:
        if (release.state == "uploaded")
            return std::string("Le déploiement de cette version n'est pas lancé.");
        if (release.state == "paused")
            return std::string("Le déploiement est en pause : reprenez-le d'abord.");
        if (release.percent >= 100)
            return std::string("Le déploiement est déjà à 100 %.");
        if (!reviewer)
            return std::string("Seul un relecteur ou un administrateur étend un déploiement.");
        return std::nullopt;
    case Action::Pause:
        if (release.state != "rolling")
            return std::string("Le déploiement de cette version n'est pas en cours.");
        return std::nullopt;
    case Action::Resume:
        if (release.state != "paused")
            return std::string("Le déploiement de cette version n'est pas en pause.");
        if (!reviewer)
            return std::string("Seul un relecteur ou un administrateur reprend un déploiement.");
        return std::nullopt;
    case Action::Withdraw:
        return std::nullopt;
    }
    return std::string("Action inconnue.");
}

// The 2 % limit in whole numbers: failures / attempts > 1 / 50, multiplied out. With 100 attempts,
// 2 failures give 100 > 100 and pass, while 3 give 150 > 100 and are too many. Below
// autoPauseMinimum attempts the answer is no, so a first failure alone does not decide.
bool failingTooOften(std::int64_t attempts, std::int64_t failures)
{
    return attempts >= autoPauseMinimum && failures * 50 > attempts;
}

std::vector<Release> list(Connection &db)
{
    std::vector<Release> releases;
    for (const Row &row :
         db.query(std::string("SELECT ") + columns + " ORDER BY r.version_key DESC"))
        releases.push_back(releaseOf(row));
    return releases;
}

std::optional<Release> find(Connection &db, std::int64_t id)
{
    const auto rows = db.query(std::string("SELECT ") + columns + " WHERE r.id = ?", {id});
    if (rows.empty())
        return std::nullopt;
    return releaseOf(rows.front());
}

// Does no signature check of its own: the manifest is expected to come from ReleaseChecks, and the
// installer to be on disk at `spooledPath`. When a check here refuses, the spooled file stays
// where it is, for the caller to deal with.
Release store(Connection &db, const ReleaseManifest &manifest, const SignedRelease &release,
              const std::string &uploader, const std::string &spooledPath,
              const std::string &folder)
{
    Transaction transaction(db, true);
    const auto newest =
        db.query("SELECT version FROM update_releases ORDER BY version_key DESC LIMIT 1");
    if (!newest.empty()) {
        const auto known = WidgetVersion::parse(newest.front().text(0));
        // The newest record counts in any state, so the number of a withdrawn release cannot be
        // used again, nor a lower one.
        if (known && !(*known < manifest.version))
            throw HttpError(409, "version_not_newer",
                            "La version " + manifest.version.text() +
                                " n'est pas plus récente que la dernière déposée (" +
                                known->text() + ").");
    }
    // Compared with all records, withdrawn ones included. Under a shared name, the rename below
    // would replace the other release's file without a word, and removing one release's installer
    // would take the other's.
    if (!db.query("SELECT 1 FROM update_releases WHERE installer = ?", {manifest.installer})
             .empty())
        throw HttpError(409, "installer_name_used",
                        "Une version déposée porte déjà le nom d'installateur « " +
                            manifest.installer + " » : chaque version a le sien.");
    const std::string now = isoTimeNow();
    // The manifest's text and the base64 signature are stored as they were signed, so that the
    // pair still matches when read back. started_by and started_at are left out, as act fills them
    // at the start.
    const auto inserted = db.query(
        "INSERT INTO update_releases (version, version_key, installer, size, sha256, note, "
        "manifest, signature, signed_at, expires, uploaded_by, uploaded_at, state, percent, "
        "pause_reason, changed_at, file_kept) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'uploaded', 0, '', ?, 1) RETURNING id",
        {manifest.version.text(), manifest.version.sortKey(), manifest.installer,
         static_cast<std::int64_t>(manifest.size), manifest.sha256, manifest.note, manifest.text,
         release.signatureBase64, manifest.signedAt, manifest.expires, uploader, now, now});
    Workflow::audit(db, uploader, "update-upload",
                    manifest.version.text() + " " + manifest.installer + " sha256 " +
                        manifest.sha256);
    // Runs after the insert, so the new release already takes one of the kept places.
    const auto dropped = dropOldFiles(db);
    const std::string target = folder + "/" + manifest.installer;
    // The move comes before the commit, so that a committed record has its file. rename does not
    // cross filesystems, so the spooled file has to be on the same one as `folder`.
    if (std::rename(spooledPath.c_str(), target.c_str()) != 0)
        throw std::runtime_error("cannot move the upload to " + target);
    try {
        transaction.commit();
    } catch (...) {
        // Without the commit there is no record for this file, so it is taken out again before the
        // error goes on to the caller.
        std::remove(target.c_str());
        throw;
    }
    logLine("perlane.updates", "release " + manifest.version.text() + " uploaded by " + uploader);
    // Deleted before the commit, these files would be gone even if it failed and the records still
    // counted on them.
    for (const std::string &installer : dropped)
        removeFile(folder, installer);
    return *find(db, inserted.front().integer(0));
}

// Reads the release, asks refusal, changes the row and writes the audit entry within one
// transaction. An unknown id gives a 404, a refused action a 409 with refusal's text.
Release act(Connection &db, std::int64_t id, Action action, const std::string &actor, Role role,
            const std::string &folder)
{
    Transaction transaction(db, true);
    const auto found = find(db, id);
    if (!found)
        throw HttpError(404, "no_release", "Cette version n'existe pas.");
    // This is the release as it was before the action; the updates below do not refresh it. The
    // audit detail takes the old percentage from it, and Withdraw the old fileKept.
    const Release &release = *found;
    if (const auto refused = refusal(release, action, actor, role, newestStarted(db)))
        throw HttpError(409, "update_" + actionName(action) + "_refused", *refused);
    const std::string now = isoTimeNow();
    std::string detail = release.version;
    bool removeInstaller = false;
    switch (action) {
    case Action::Start:
        db.execute("UPDATE update_releases SET state = 'rolling', percent = ?, started_by = ?, "
                   "started_at = ?, changed_at = ? WHERE id = ?",
                   {std::int64_t{steps[0]}, actor, now, now, id});
        detail += " at " + percentText(steps[0]);
        break;
    case Action::Advance: {
        // Takes the first step above the current percentage, which needs `steps` in rising order:
        // if they were 10, 50 and 100, a release at 10 would go to 50. The preset 100 applies when
        // no step is higher.
        int next = 100;
        for (const int step : steps)
            if (step > release.percent) {
                next = step;
                break;
            }
        db.execute("UPDATE update_releases SET percent = ?, changed_at = ? WHERE id = ?",
                   {std::int64_t{next}, now, id});
        detail += " from " + percentText(release.percent) + " to " + percentText(next);
        break;
    }
    case Action::Pause:
        // percent is left alone, so that Resume goes on at the share reached before the pause.
        db.execute("UPDATE update_releases SET state = 'paused', pause_reason = ?, changed_at = ? "
                   "WHERE id = ?",
                   {"Mis en pause par " + actor + " le " + now + ".", now, id});
        detail += " at " + percentText(release.percent);
        break;
    case Action::Resume:
        db.execute("UPDATE update_releases SET state = 'rolling', pause_reason = '', "
                   "changed_at = ? WHERE id = ?",
                   {now, id});
        detail += " at " + percentText(release.percent);
        break;
    case Action::Withdraw:
        // A withdrawn release is never served again: its file goes too.
        db.execute("UPDATE update_releases SET state = 'withdrawn', file_kept = 0, "
                   "changed_at = ? WHERE id = ?",
                   {now, id});
        // The row already says file_kept = 0, so the earlier value tells whether there is a file
        // to delete; dropOldFiles may have let it go before.
        removeInstaller = release.fileKept;
        break;
    }
    Workflow::audit(db, actor, "update-" + actionName(action), detail);
    transaction.commit();
    // The log line and the deletion wait for the commit, so neither happens for a change that did
    // not go through.
    logLine("perlane.updates",
            "release " + release.version + ": " + actionName(action) + " by " + actor);
    if (removeInstaller)
        removeFile(folder, release.installer);
    return *find(db, id);
}

// Adds a batch of new counts to the stored totals and returns the versions it paused. The counts
// are increments, so handing in the same batch twice counts it twice. An empty batch returns
// before a transaction is opened.
std::vector<std::string> addCounts(Connection &db, const CheckCounts &checks,
                                   const AttemptCounts &attempts)
{
    std::vector<std::string> paused;
    if (checks.empty() && attempts.empty())
        return paused;
    Transaction transaction(db, true);
    // The key is the day and the version, and ON CONFLICT needs a unique index on that pair. A row
    // with 40 checks that gets 5 more holds 45.
    for (const auto &[key, count] : checks)
        db.execute("INSERT INTO update_checks (day, version, checks) VALUES (?, ?, ?) "
                   "ON CONFLICT (day, version) DO UPDATE SET checks = "
                   "update_checks.checks + excluded.checks",
                   {key.first, key.second, count});
    // A version can fail on several days and with several results; the set has it judged once,
    // after the whole batch has gone into the totals.
    std::set<std::string> failed;
    for (const auto &[key, count] : attempts) {
        db.execute("INSERT INTO update_attempts (day, version, result, attempts) "
                   "VALUES (?, ?, ?, ?) ON CONFLICT (day, version, result) DO UPDATE SET "
                   "attempts = update_attempts.attempts + excluded.attempts",
                   {std::get<0>(key), std::get<1>(key), std::get<2>(key), count});
        if (std::get<2>(key) != 0)
            failed.insert(std::get<1>(key));
    }
    // Only new failures pause: a release resumed by the team after a pause
    // runs on until the next one.
    for (const std::string &version : failed) {
        // Versions that have no record or are not rolling give no row and are passed over, though
        // their counts are kept.
        const auto rows = db.query(std::string("SELECT ") + columns +
                                       " WHERE r.version = ? AND r.state = 'rolling'",
                                   {version});
        if (rows.empty())
            continue;
        const Release release = releaseOf(rows.front());
        // The totals span all days, not this batch alone. A release paused at 3 failures of 100
        // and then resumed pauses again if a new failure makes it 4 of 150 (200 > 150), but not at
        // 4 of 250 (200 < 250).
        if (!failingTooOften(release.attempts, release.failures))
            continue;
        const std::string reason = "Pause automatique : " + std::to_string(release.failures) +
                                   " échecs sur " + std::to_string(release.attempts) +
                                   " tentatives d'installation (plus de 2 %), le " + isoTimeNow() +
                                   ".";
        db.execute("UPDATE update_releases SET state = 'paused', pause_reason = ?, changed_at = ? "
                   "WHERE id = ?",
                   {reason, isoTimeNow(), release.id});
        // The actor "server" sets this apart in the audit from a pause asked for by a person,
        // which act records as "update-pause".
        Workflow::audit(db, "server", "update-auto-pause",
                        release.version + " at " + percentText(release.percent) + ": " +
                            std::to_string(release.failures) + " failures of " +
                            std::to_string(release.attempts) + " attempts");
        paused.push_back(release.version);
    }
    transaction.commit();
    // Logged after the commit, like the actions in act, so the log names pauses that took effect.
    for (const std::string &version : paused)
        logLine("perlane.updates", "release " + version + " paused itself on failures");
    return paused;
}

// `today` has to be "YYYY-MM-DD", as its parts are cut out by position. The window applies to the
// checks; the failures are summed over all recorded days, by version and result.
std::string usageJson(Connection &db, int days, const std::string &today)
{
    // The first day of the window, `days` days back from `today`.
    std::tm parts{};
    parts.tm_year = std::stoi(today.substr(0, 4)) - 1900;
    parts.tm_mon = std::stoi(today.substr(5, 2)) - 1;
    // `days` includes today, hence the minus one. The day may fall to zero or below, and timegm
    // carries it into the month before: 7 days up to 2026-03-03 give day -3 of March, which is
    // 2026-02-25.
    parts.tm_mday = std::stoi(today.substr(8, 2)) - (days - 1);
    const std::time_t first = timegm(&parts);
    std::tm firstDay{};
    gmtime_r(&first, &firstDay);
    char since[16];
    std::strftime(since, sizeof since, "%Y-%m-%d", &firstDay);

    json checks = json::array();
    // The days are compared as text, which works because "YYYY-MM-DD" sorts in date order.
    for (const Row &row : db.query("SELECT day, version, checks FROM update_checks WHERE day >= ? "
                                   "ORDER BY day, version",
                                   {std::string(since)}))
        checks.push_back(
            {{"day", row.text(0)}, {"version", row.text(1)}, {"checks", row.integer(2)}});
    json failures = json::array();
    for (const Row &row : db.query("SELECT version, result, SUM(attempts) FROM update_attempts "
                                   "WHERE result <> 0 GROUP BY version, result "
                                   "ORDER BY version, result"))
        failures.push_back(
            {{"version", row.text(0)}, {"result", row.integer(1)}, {"attempts", row.integer(2)}});
    return jsonText(
        json{{"since", since}, {"today", today}, {"checks", checks}, {"failures", failures}});
}

} // namespace Releases
