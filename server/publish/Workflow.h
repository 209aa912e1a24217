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
// an editor asks for review; a reviewer who is not the draft's last editor
// approves, which publishes the draft as the next version in one
// transaction; any edit sends a draft under review back to work.
//
//   clean --edit--> work-in-progress --request review--> to-review
//   to-review --edit | send back--> work-in-progress
//   to-review --approve--> clean (version N+1 published)
//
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
    InsurerRow row;
    std::string updatedBy;
    std::string updatedAt;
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
std::vector<InsurerRow> versionRows(Connection &db, std::int64_t number);
std::vector<VersionInfo> versions(Connection &db);
CheckReport checkDraft(Connection &db);

std::int64_t addRow(Connection &db, const Actor &actor, const InsurerRow &row);
void editRow(Connection &db, const Actor &actor, std::int64_t id, const InsurerRow &row);
void removeRow(Connection &db, const Actor &actor, std::int64_t id);
// Replaces the whole draft with the rows of a TSV text. Refuses it whole,
// with every refused line, when any line is wrong. Returns the row count.
std::size_t importTsv(Connection &db, const Actor &actor, const std::string &text);
// The rows of a TSV text and every line an import would refuse, with its
// reason; writes nothing.
TsvParse previewTsv(const std::string &text);
// Throws HttpError 400 for a logo name that the widget would refuse.
void checkLogoName(const std::string &name);
// Stores `picture`, already decoded and encoded again (reencodeLogo, on the
// picture workers), as the draft's logo `name`.
LogoStored storeLogo(Connection &db, const Actor &actor, const std::string &name,
                     const Picture &picture);

void requestReview(Connection &db, const Actor &actor);
void sendBack(Connection &db, const Actor &actor, const std::string &comment);
Published approve(Connection &db, const Actor &actor, bool confirmDrop);
// Puts version `number`'s rows in the draft; it is then reviewed and
// published as a new version (widgets take only greater versions).
void restore(Connection &db, const Actor &actor, std::int64_t number);

void audit(Connection &db, const std::string &account, const std::string &action,
           const std::string &detail);

} // namespace Workflow
