#pragma once

#include "http/Message.h"
#include "updates/ReleaseManifest.h"
#include "updates/Releases.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class Connection;

// An installer the public address serves: its open file, size and tag.
struct ServedInstaller
{
    std::string name;
    std::shared_ptr<const OpenFile> file;
    std::string sha256;
    std::string etag; // the SHA-256, quoted
};

// What the public address answers about updates, kept in memory and
// reloaded from the database (every second, and at once after a change in
// this process): the current release's answer, built once, and the
// installers of the started releases whose files are kept. The checks'
// figures are gathered here and added to the database in one transaction
// per reload.
class UpdateChannel
{
public:
    // `folder`: where the installers live; `keys`: empty when the server was
    // given none (uploads are then refused and checks answered 204).
    UpdateChannel(std::string folder, UpdateKeys keys);

    const std::string &folder() const { return folder_; }
    const UpdateKeys &keys() const { return keys_; }

    // The answer to a widget of `asking` version: the current release's
    // signed manifest and rollout, or 204 (none, paused, not newer).
    Response checkAnswer(const WidgetVersion &asking) const;
    // A served installer by name, or nothing.
    std::shared_ptr<const ServedInstaller> installer(const std::string &name) const;

    // One check of a widget of `version` today; an install it tried (result
    // 0: success). Attempts of versions that are no release are not counted.
    void countCheck(const std::string &day, const std::string &version);
    void countAttempt(const std::string &day, const std::string &version, std::int64_t result);

    // Removes uploads left half-written by a process that ended (files
    // "incoming-*.part" older than `age`: another process may be writing a
    // newer one). Returns how many went.
    int removeStaleUploads(std::chrono::seconds age) const;

    // Saves the gathered figures (pausing what fails too often), then
    // reloads what is served.
    void saveAndReload(Connection &db);
    void reload(Connection &db);

private:
    struct Served
    {
        std::string key; // what it was built from: rebuilt only when that changes
        std::optional<WidgetVersion> version;
        std::shared_ptr<const std::string> answer; // nothing: 204
        std::map<std::string, std::shared_ptr<const ServedInstaller>> installers;
        std::map<std::string, bool> releases; // every release's version
    };

    std::string folder_;
    UpdateKeys keys_;
    mutable std::mutex mutex_;
    // One reload at a time: a reload that read the database before a change
    // never replaces what a later one built after it.
    std::mutex reloadMutex_;
    std::shared_ptr<const Served> served_;
    Releases::CheckCounts checks_;
    Releases::AttemptCounts attempts_;
    std::atomic<std::uint64_t> dropped_{0}; // past maxFigures between two saves; logged
};
