/*
 * Answers widgets from one snapshot in memory, which a reload replaces as a whole and never edits
 * once published. Requests take the snapshot's pointer under `mutex_` and add to counters under
 * the same lock, so they never wait for the database. A save swaps the counters out, writes them,
 * then reloads, and a failed write puts them back. `reloadMutex_` is taken before `mutex_` and
 * held across the query, while `mutex_` covers only short steps in memory.
 */
#include "updates/UpdateChannel.h"

#include "http/JsonText.h"
#include "http/Log.h"
#include "store/Connection.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Distinct (day, version) figures held between two saves; past it new ones
// are dropped (a flood of made-up versions cannot grow memory).
constexpr std::size_t maxFigures = 10000;

// Gives null unless the file opens and has exactly the size the database recorded; `reload` then
// leaves the installer out and tries again on its next run.
std::shared_ptr<const OpenFile> openInstaller(const std::string &path, std::int64_t size)
{
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return nullptr;
    auto file = std::make_shared<OpenFile>();
    file->descriptor = descriptor;
    struct stat status
    {
    };
    // Measured on the open descriptor rather than by path, so the size belongs to the file that
    // will be served even if the name is replaced meanwhile.
    if (::fstat(descriptor, &status) != 0 || status.st_size != size)
        return nullptr; // another process is still moving it, or it was changed
    file->size = static_cast<std::uint64_t>(status.st_size);
    return file;
}

} // namespace

UpdateChannel::UpdateChannel(std::string folder, UpdateKeys keys)
    : folder_(std::move(folder)), keys_(std::move(keys)), served_(std::make_shared<Served>())
{
}

int UpdateChannel::removeStaleUploads(std::chrono::seconds age) const
{
    int removed = 0;
    std::error_code ec;
    const auto before = std::filesystem::file_time_type::clock::now() - age;
    for (const auto &entry : std::filesystem::directory_iterator(folder_, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("incoming-", 0) != 0 || entry.path().extension() != ".part")
            continue;
        std::error_code statError;
        // The order matters: on failure `last_write_time` returns the smallest time, which passes
        // as old, so `statError` must be looked at after the call and before the removal.
        if (entry.last_write_time(statError) < before && !statError &&
            std::filesystem::remove(entry.path(), statError))
            ++removed;
    }
    return removed;
}

Response UpdateChannel::checkAnswer(const WidgetVersion &asking) const
{
    std::shared_ptr<const Served> served;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        served = served_;
    }
    // A paused current release leaves `version` set but `answer` null, so it gives 204. An equal
    // version gets 204 too: with 1.4.0 current, 1.3.9 gets the manifest and 1.4.0 nothing.
    if (!served->answer || !served->version || !(asking < *served->version))
        return Response::empty(204);
    Response response;
    response.body = served->answer;
    response.setHeader("Content-Type", "application/json");
    response.setHeader("Cache-Control", "no-store");
    return response;
}

std::shared_ptr<const ServedInstaller> UpdateChannel::installer(const std::string &name) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = served_->installers.find(name);
    return found == served_->installers.end() ? nullptr : found->second;
}

void UpdateChannel::countCheck(const std::string &day, const std::string &version)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto key = std::make_pair(day, version);
    // A known pair still counts when the map is full; only a new pair is dropped.
    const auto found = checks_.find(key);
    if (found != checks_.end())
        ++found->second;
    else if (checks_.size() < maxFigures)
        checks_.emplace(key, 1);
    else
        ++dropped_;
}

void UpdateChannel::countAttempt(const std::string &day, const std::string &version,
                                 std::int64_t result)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested against the last reload's list, which holds releases in any state, so late attempts
    // on a withdrawn one still count.
    if (!served_->releases.count(version))
        return;
    const auto key = std::make_tuple(day, version, result);
    const auto found = attempts_.find(key);
    if (found != attempts_.end())
        ++found->second;
    else if (attempts_.size() < maxFigures)
        attempts_.emplace(key, 1);
    else
        ++dropped_;
}

void UpdateChannel::saveAndReload(Connection &db)
{
    Releases::CheckCounts checks;
    Releases::AttemptCounts attempts;
    {
        // Swapped out under the lock and written without it, so requests go on counting into empty
        // maps during the transaction.
        std::lock_guard<std::mutex> lock(mutex_);
        checks.swap(checks_);
        attempts.swap(attempts_);
    }
    if (const auto dropped = dropped_.exchange(0))
        logLine("perlane.updates", "dropped " + std::to_string(dropped) +
                                       " update figures: too many distinct versions in a second");
    try {
        Releases::addCounts(db, checks, attempts);
    } catch (...) {
        // Kept for the next save, added to what came since.
        std::lock_guard<std::mutex> lock(mutex_);
        // Added rather than assigned, since requests may have counted the same key meanwhile: 3
        // put back onto 2 new ones makes 5.
        for (const auto &[key, count] : checks)
            checks_[key] += count;
        for (const auto &[key, count] : attempts)
            attempts_[key] += count;
        throw;
    }
    // Comes after the save because `addCounts` may just have paused a release, whose answer must
    // then go away in this same pass.
    reload(db);
}

void UpdateChannel::reload(Connection &db)
{
    std::lock_guard<std::mutex> reloading(reloadMutex_);
    const auto rows = db.query(
        "SELECT id, version, state, percent, file_kept, installer, size, sha256, manifest, "
        "signature, changed_at FROM update_releases ORDER BY version_key DESC");
    // Joins id, state, percent, file_kept and changed_at of every row, as in
    // "7|rolling|10|1|...|", so a change in any of them forces a rebuild.
    std::string key;
    for (const Row &row : rows)
        for (std::size_t column : {0, 2, 3, 4, 10})
            key += row.text(column) + "|";
    std::shared_ptr<const Served> previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        previous = served_;
    }
    // Rebuilt only when a release changed; a missing file (another process
    // still moving it in) is looked for again next time.
    bool complete = true;
    if (key == previous->key)
        return;
    auto served = std::make_shared<Served>();
    for (const Row &row : rows) {
        const std::string state = row.text(2);
        served->releases[row.text(1)] = true;
        if (state != "rolling" && state != "paused")
            continue;
        // Rows come newest first, so the first started one is the current release. It takes the
        // place even when paused: with 1.3 paused above 1.2 rolling, no answer is built and 1.2 is
        // not offered instead.
        if (!served->version) {
            served->version = WidgetVersion::parse(row.text(1));
            if (state == "rolling" && keys_.count() > 0)
                served->answer = std::make_shared<const std::string>(
                    jsonText(nlohmann::json{{"manifest", row.text(8)},
                                            {"signature", row.text(9)},
                                            {"rollout", row.integer(3)}}));
        }
        // Reached for older started releases as well, so their installers stay downloadable while
        // their files are kept.
        if (row.integer(4) == 0)
            continue;
        const std::string name = row.text(5);
        const auto old = previous->installers.find(name);
        std::shared_ptr<const OpenFile> file;
        // The same name and hash keep the file already open; only new or changed installers are
        // opened.
        if (old != previous->installers.end() && old->second->sha256 == row.text(7))
            file = old->second->file;
        else
            file = openInstaller(folder_ + "/" + name, row.integer(6));
        if (!file) {
            complete = false;
            continue;
        }
        auto installer = std::make_shared<ServedInstaller>();
        installer->name = name;
        installer->file = file;
        installer->sha256 = row.text(7);
        installer->etag = "\"" + row.text(7) + "\"";
        served->installers.emplace(name, installer);
    }
    // An incomplete build is published without its key, so the next reload finds a difference and
    // looks for the missing file again.
    served->key = complete ? key : std::string();
    std::lock_guard<std::mutex> lock(mutex_);
    served_ = served;
}
