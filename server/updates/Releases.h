#pragma once

#include "accounts/Accounts.h"
#include "updates/ReleaseManifest.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

class Connection;

// The widget's releases in the database: what was uploaded (the signed
// manifest, the installer's file in the updates folder) and its rollout.
// A release is "uploaded", then started by a second person ("rolling", in
// steps of 1, 10, 50 and 100 %), "paused" (by a person, or by itself on
// failures) and resumed, or "withdrawn" for good. The current release is
// the newest started one not withdrawn; when it is paused, no widget is
// offered anything.
namespace Releases {

constexpr int steps[] = {1, 10, 50, 100};
// Files kept in the updates folder: the last releases' (and the current one's).
constexpr int keptFiles = 3;
// A rollout pauses itself when more than 2 % of its attempts failed, once it has 20.
constexpr std::int64_t autoPauseMinimum = 20;

enum class Action
{
    Start,
    Advance,
    Pause,
    Resume,
    Withdraw
};
std::optional<Action> actionFromName(const std::string &name);
std::string actionName(Action action);

struct Release
{
    std::int64_t id = 0;
    std::string version;
    std::string installer;
    std::int64_t size = 0;
    std::string sha256;
    std::string note;
    std::string manifest;
    std::string signature; // base64, as signed
    std::string signedAt;
    std::string expires;
    std::string uploadedBy;
    std::string uploadedAt;
    std::string state; // uploaded, rolling, paused, withdrawn
    int percent = 0;   // the rollout's step; 0 before it starts
    std::string startedBy;
    std::string startedAt;
    std::string pauseReason;
    bool fileKept = true;
    std::int64_t attempts = 0; // installs tried by widgets, all days
    std::int64_t failures = 0; // of which did not succeed
};

// Why `actor` (of `role`) may not do `action` on `release` (a French
// sentence for the page and the refusal), or nothing when allowed.
// `newestStarted`: the version of the newest started release not
// withdrawn, if any.
std::optional<std::string> refusal(const Release &release, Action action, const std::string &actor,
                                   Role role, const std::optional<WidgetVersion> &newestStarted);

// Whether a release's figures call for the automatic pause.
bool failingTooOften(std::int64_t attempts, std::int64_t failures);

// Newest version first, with attempt totals.
std::vector<Release> list(Connection &db);
std::optional<Release> find(Connection &db, std::int64_t id);

// Records an upload whose installer (already checked against the
// manifest) is at `spooledPath`: refuses a version not greater than every
// release's or an installer name already used, moves the file into
// `folder` under its name, and drops the files of older releases past the
// kept ones. Throws HttpError with a French message.
Release store(Connection &db, const ReleaseManifest &manifest, const SignedRelease &release,
              const std::string &uploader, const std::string &spooledPath,
              const std::string &folder);

// Does `action` (checked by `refusal`) and writes the audit line.
Release act(Connection &db, std::int64_t id, Action action, const std::string &actor, Role role,
            const std::string &folder);

// Figures gathered since the last call, added to the day's rows.
using CheckCounts = std::map<std::pair<std::string, std::string>, std::int64_t>; // day, version
using AttemptCounts = std::map<std::tuple<std::string, std::string, std::int64_t>,
                               std::int64_t>; // day, version, result
// Adds them, then pauses every rolling release that now fails too often
// (with an audit line and the reason the page shows). Returns the versions paused.
std::vector<std::string> addCounts(Connection &db, const CheckCounts &checks,
                                   const AttemptCounts &attempts);

// The series the page plots, over the last `days` days up to `today`.
std::string usageJson(Connection &db, int days, const std::string &today);

} // namespace Releases
