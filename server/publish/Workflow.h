#pragma once

#include "accounts/Accounts.h"
#include "publish/InsurerRow.h"
#include "publish/LogoCodec.h"
#include "publish/PublishChecks.h"
#include "publish/Tsv.h"

#include <cstdint>
#include <string>
#include <vector>

class Connection;

// The draft, its review and the published versions. Authors edit the draft;
// an editor asks for review; a reviewer who changed nothing in it approves
// the revision they reviewed, which publishes the draft as the next version
// in one transaction; any edit sends a draft under review back to work, and
// a draft that comes back to the published version is clean again.
//
//   clean --edit--> work-in-progress --request review--> to-review
//   to-review --edit | send back--> work-in-progress
//   to-review --approve--> clean (version N+1 published)
//   any --edit that makes it equal to the published version--> clean
//
// A change is a row added, edited or removed, or a picture that differs
// from the one published under its name; every change raises the draft's
// revision and records its author until the draft is published or clean.
// Who and when are always taken from the session and the server's clock.
// Refusals throw HttpError with a French message.
namespace Workflow {

constexpr std::int64_t seedVersion = 21;

struct Actor
{
    std::string name;
    Role role;
};

struct DraftRow
{
    std::int64_t id;
    std::int64_t position;
    InsurerRow row;
    std::string updatedBy;
    std::string updatedAt;
};

// Rows in order, a page at a time: `nextAfter` is the position to ask the
// next page after, 0 past the last.
struct DraftPage
{
    std::vector<DraftRow> rows;
    std::int64_t nextAfter = 0;
};

struct VersionPage
{
    std::vector<InsurerRow> rows;
    std::int64_t nextAfter = 0;
};

// A picture the draft would publish that is not the published one of its
// name: a new picture for a published name, or a first one.
struct LogoChange
{
    std::string name;
    bool replacesPublished = false;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::string uploadedBy;
};

struct Status
{
    std::string state; // "clean", "work-in-progress" or "to-review"
    std::string lastEditor;
    std::string reviewRequestedBy;
    std::string reviewRequestedAt;
    std::string comment;
    std::string changedAt;
    std::int64_t publishedVersion = 0;
    std::int64_t revision = 0;
    // Everyone who made one of the draft's changes: none of them approves it.
    std::vector<std::string> authors;
};

struct VersionInfo
{
    std::int64_t number;
    std::string publishedAt;
    std::string publishedBy;
    std::string requestedBy;
    std::int64_t rowCount;
    std::string note;
};

struct Published
{
    std::int64_t number;
    std::size_t rowCount;
};

struct LogoStored
{
    Picture picture;
    std::vector<std::string> warnings;
};

// Publishes `rows` as the first version (the widget's own seed), when the
// database holds no version yet. Returns false when it already had one.
bool importSeed(Connection &db, const std::vector<InsurerRow> &rows);

Status status(Connection &db);
std::vector<DraftRow> draftRows(Connection &db);
DraftPage draftPage(Connection &db, std::int64_t after, std::size_t limit);
std::int64_t draftRowCount(Connection &db);
std::vector<InsurerRow> versionRows(Connection &db, std::int64_t number);
// Throws HttpError 404 for a version that does not exist.
VersionPage versionPage(Connection &db, std::int64_t number, std::int64_t after, std::size_t limit);
std::vector<VersionInfo> versions(Connection &db);
std::vector<LogoChange> logoChanges(Connection &db);
// Whether publishing the draft would give the published version again:
// the same rows in the same order, and the same pictures.
bool equalsPublished(Connection &db);
// The publish checks, each issue marked when the published version already
// had it, and a warning for each published picture the draft replaces.
CheckReport checkDraft(Connection &db);

// A row is refused as the page's editor refuses it: a problem of its own
// (400), a phone that is not a French number (400), a name already in the
// draft (409); its phone is kept in the one form the list uses.
std::int64_t addRow(Connection &db, const Actor &actor, const InsurerRow &row);
void editRow(Connection &db, const Actor &actor, std::int64_t id, const InsurerRow &row);
void removeRow(Connection &db, const Actor &actor, std::int64_t id);
// Replaces the whole draft with the rows of a TSV text. Refuses it whole,
// with every refused line, when any line is wrong. Returns the row count.
std::size_t importTsv(Connection &db, const Actor &actor, const std::string &text);
// The rows of a TSV text (phones in the list's form) and every line an
// import would refuse, with its reason; writes nothing.
TsvParse previewTsv(const std::string &text);
// Throws HttpError 400 for a logo name that the widget would refuse.
void checkLogoName(const std::string &name);
// Stores `picture`, already decoded and encoded again (reencodeLogo, on the
// picture workers), as the draft's logo `name`.
LogoStored storeLogo(Connection &db, const Actor &actor, const std::string &name,
                     const Picture &picture);

void requestReview(Connection &db, const Actor &actor);
// The comment tells the author what to change: it may not be empty.
void sendBack(Connection &db, const Actor &actor, const std::string &comment);
// Publishes the draft at `revision`, the one the reviewer saw; any other
// is refused (409), as is a draft equal to the published version.
Published approve(Connection &db, const Actor &actor, std::int64_t revision, bool confirmDrop);
// Puts version `number`'s rows in the draft; it is then reviewed and
// published as a new version (widgets take only greater versions).
void restore(Connection &db, const Actor &actor, std::int64_t number);

void audit(Connection &db, const std::string &account, const std::string &action,
           const std::string &detail);

} // namespace Workflow
