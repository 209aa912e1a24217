/*
 * Keeps one shared draft of the insurer list and takes it through editing, review and publication
 * as numbered versions. Each change to the draft runs in a transaction that writes the rows or the
 * picture, then calls draftChanged, then audit, then commits. draftChanged raises the revision and
 * works out the state, which requestReview, sendBack and approve test before they act. approve
 * copies the draft into a new version, with its ready-made answer and pictures, and sets the
 * workflow back to clean. Reads such as status and checkDraft open no transaction of their own, so
 * a caller that acts on them holds one.
 */
#include "publish/Workflow.h"

#include "http/HttpError.h"
#include "http/JsonText.h"
#include "http/Log.h"
#include "publish/ListBody.h"
#include "publish/TextRules.h"
#include "publish/Tsv.h"
#include "store/Connection.h"

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sodium.h>

namespace Workflow {
namespace {

// The values stored in workflow.state. A change of the draft leads to work, or to clean if it
// matches the published version again; requestReview leads from work to review, sendBack from
// review to work, and approve from review to clean.
const char *stateClean = "clean";
const char *stateWork = "work-in-progress";
const char *stateReview = "to-review";

// Lower-case hex of the digest: 32 bytes give 64 characters, and the buffer has one more for the
// NUL that sodium_bin2hex writes.
std::string sha256Hex(const std::string &bytes)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    char hex[sizeof digest * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

// Roles are ranked by their numeric value and a higher one passes, so reordering the enum changes
// who may do what.
void requireRole(const Actor &actor, Role needed)
{
    if (static_cast<int>(actor.role) < static_cast<int>(needed))
        throw HttpError(403, "forbidden", "Votre rôle ne permet pas cette action.");
}

const char *const phoneHelp = "un numéro français est attendu, par exemple 01 40 00 00 42.";

// Strips the space character only, not tabs or other blanks. For " MGEN ", first is 1 and the last
// non-space is at 4, so 4 characters are kept; a text of spaces alone gives "".
std::string withoutOuterSpaces(const std::string &text)
{
    const auto first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string()
                                      : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// `row` as the list keeps it, or a refusal: what the page's editor checks.
// As in the page, names lose the spaces around them (" MGEN " is "MGEN").
InsurerRow accepted(const InsurerRow &row)
{
    InsurerRow kept = row;
    // Spaces go before rowProblem runs, so the checks see the very text that will be stored, and
    // editRow can compare the result with the stored row.
    kept.name = withoutOuterSpaces(row.name);
    kept.logo = withoutOuterSpaces(row.logo);
    if (const auto problem = rowProblem(kept))
        throw HttpError(400, problem->code, "Refusé : " + problem->message);
    // An empty phone comes back as "" and is accepted; only a text that is not recognised gives no
    // value and is refused.
    const auto phone = TextRules::formatPhone(kept.phone);
    if (!phone)
        throw HttpError(400, "bad_phone",
                        std::string("Numéro de téléphone non reconnu : ") + phoneHelp);
    kept.phone = *phone;
    return kept;
}

// Has to run inside the transaction that writes the name, so that the check and the write belong
// together. exceptId lets a row keep its own name while it is edited; addRow passes 0 because its
// row has no id yet.
void refuseTakenName(Connection &db, const std::string &name, std::int64_t exceptId)
{
    if (!db.query("SELECT 1 FROM draft_rows WHERE name = ? AND id <> ?", {name, exceptId}).empty())
        throw HttpError(409, "duplicate_name",
                        "Le nom « " + name +
                            " » figure déjà dans la liste : choisissez un autre nom ou modifiez "
                            "la ligne existante.");
}

std::string rowText(const InsurerRow &row)
{
    return row.name + " | " + row.phone + " | " + row.logo + " | " + std::to_string(row.treatment);
}

// Callers read 0 as "nothing published yet": importSeed goes ahead only then, and checkDraft then
// has no list to compare with.
std::int64_t latestVersion(Connection &db)
{
    const auto rows = db.query("SELECT MAX(number) FROM versions");
    return rows.empty() ? 0 : rows.front().integer(0);
}

// The workflow is the single row with id 1, and the updates in this code go to that id without
// checking that they hit anything. The row must therefore exist before them; an existing one is
// left as it is.
void ensureWorkflowRow(Connection &db)
{
    db.execute("INSERT INTO workflow (id, state, changed_at) VALUES (1, ?, ?) "
               "ON CONFLICT (id) DO NOTHING",
               {std::string(stateClean), isoTimeNow()});
}

// The draft as published again: nothing to review, nobody's change.
void markClean(Connection &db)
{
    // The revision is left alone: it only ever grows, so a number that a reviewer holds from
    // earlier cannot come to match a later draft.
    db.execute("UPDATE workflow SET state = ?, last_editor = NULL, review_requested_by = NULL, "
               "review_requested_at = NULL, comment = '', changed_at = ? WHERE id = 1",
               {std::string(stateClean), isoTimeNow()});
    // The authors belong to one round of changes. Left in place, they would bar the same people
    // from approving the next round.
    db.execute("DELETE FROM draft_authors");
}

// Any change of the draft: a new revision, its author recorded, and back
// to work, or clean when the draft is the published version again.
void draftChanged(Connection &db, const Actor &actor)
{
    // Call this after the draft or a picture has been written and before the commit, since
    // equalsPublished reads the tables as they now stand.
    ensureWorkflowRow(db);
    // Raised even when the draft turns out clean: from revision 7, an edit and its undoing lead to
    // 9, not back to 7.
    db.execute("UPDATE workflow SET revision = revision + 1 WHERE id = 1");
    if (equalsPublished(db))
        return markClean(db);
    db.execute("INSERT INTO draft_authors (name) VALUES (?) ON CONFLICT (name) DO NOTHING",
               {actor.name});
    // Clearing the request withdraws a pending review, so a draft changed during review has to be
    // submitted again. The comment stays, so the reviewer's remark can still be read while the
    // author works on it.
    db.execute("UPDATE workflow SET state = ?, last_editor = ?, review_requested_by = NULL, "
               "review_requested_at = NULL, changed_at = ? WHERE id = 1",
               {std::string(stateWork), actor.name, isoTimeNow()});
}

// Reads columns by index, so it depends on the order in draftColumns: id and position, the four
// fields of the row, then updated_by and updated_at.
DraftRow draftRowOf(const Row &row)
{
    return DraftRow{row.integer(0),
                    row.integer(1),
                    {row.text(2), row.text(3), row.text(4), row.integer(5)},
                    row.text(6),
                    row.text(7)};
}

const char *const draftColumns =
    "SELECT id, position, name, phone, logo, treatment, updated_by, updated_at FROM draft_rows ";

// Inserts rows in statements of a few hundred rows each.
void insertRows(Connection &db, const std::string &head, const std::string &oneRow,
                std::size_t count,
                const std::function<void(std::size_t, std::vector<Value> &)> &bind)
{
    // Bounds the parameters of one statement: at seven values a row, 200 rows bind 1400. For 450
    // rows the loop sends 200, 200 and 50; for none it sends nothing.
    const std::size_t chunk = 200;
    for (std::size_t start = 0; start < count; start += chunk) {
        const std::size_t end = std::min(count, start + chunk);
        std::string sql = head;
        std::vector<Value> params;
        for (std::size_t i = start; i < end; ++i) {
            sql += (i == start ? " " : ", ") + oneRow;
            // bind must append exactly one value for each "?" in oneRow, in the same order; a
            // missing or extra value would shift those of the rows after it.
            bind(i, params);
        }
        db.execute(sql, params);
    }
}

// Puts `rows` in place of the whole draft, with positions from 1 without gaps and the same author
// and time on each row. It does not touch the workflow: importTsv and restore call draftChanged
// afterwards, while importSeed publishes the same rows at once.
void replaceDraft(Connection &db, const std::vector<InsurerRow> &rows, const std::string &by)
{
    db.execute("DELETE FROM draft_rows");
    const std::string now = isoTimeNow();
    insertRows(db,
               "INSERT INTO draft_rows (position, name, phone, logo, treatment, updated_by, "
               "updated_at) VALUES",
               "(?, ?, ?, ?, ?, ?, ?)", rows.size(), [&](std::size_t i, std::vector<Value> &p) {
                   p.insert(p.end(), {static_cast<std::int64_t>(i + 1), rows[i].name, rows[i].phone,
                                      rows[i].logo, rows[i].treatment, by, now});
               });
}

std::vector<InsurerRow> currentDraft(Connection &db)
{
    std::vector<InsurerRow> rows;
    for (const DraftRow &row : draftRows(db))
        rows.push_back(row.row);
    return rows;
}

bool contains(const std::vector<std::string> &names, const std::string &name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Writes version `number` with its rows and its answer (plain and gzip), and makes the
// pictures it names the published ones.
void writeVersion(Connection &db, std::int64_t number, const std::vector<InsurerRow> &rows,
                  const std::string &publishedBy, const std::string &requestedBy,
                  const std::string &note)
{
    const std::string body = buildListBody(number, rows);
    // The inner quotes are part of the value, as HTTP wants for an entity tag: "v12-" and the
    // first 16 hex digits of the body's hash. Another number or another body gives another tag.
    const std::string etag =
        "\"v" + std::to_string(number) + "-" + sha256Hex(body).substr(0, 16) + "\"";
    db.execute("INSERT INTO versions (number, published_at, published_by, requested_by, "
               "row_count, etag, body, body_gzip, note) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
               {number, isoTimeNow(), publishedBy, requestedBy,
                static_cast<std::int64_t>(rows.size()), etag, Blob{body}, Blob{gzipListBody(body)},
                note});
    insertRows(db,
               "INSERT INTO version_rows (version, position, name, phone, logo, treatment) "
               "VALUES",
               "(?, ?, ?, ?, ?, ?)", rows.size(), [&](std::size_t i, std::vector<Value> &p) {
                   // Positions are i + 1, so a version runs from 1 to its row count without gaps;
                   // equalsPublished relies on this.
                   p.insert(p.end(), {number, static_cast<std::int64_t>(i + 1), rows[i].name,
                                      rows[i].phone, rows[i].logo, rows[i].treatment});
               });
    // Comes after the version's rows, because the subquery reads the logo names from them. A
    // picture with the same hash is skipped, so its `version` column keeps the number under which
    // these bytes were first published. Pictures that this version no longer names are not
    // removed.
    db.execute("INSERT INTO published_logos (name, content_type, data, sha256, version) "
               "SELECT name, content_type, data, sha256, ? FROM logos WHERE name IN "
               "(SELECT logo FROM version_rows WHERE version = ?) "
               "ON CONFLICT (name) DO UPDATE SET content_type = excluded.content_type, "
               "data = excluded.data, sha256 = excluded.sha256, version = excluded.version "
               "WHERE published_logos.sha256 <> excluded.sha256",
               {number, number});
}

// Only these four fields reach the client; the others in an issue stay on the server.
std::string issuesJson(const CheckReport &report)
{
    nlohmann::json list = nlohmann::json::array();
    for (const CheckIssue &found : report.issues)
        list.push_back({{"row", found.row},
                        {"blocking", found.blocking},
                        {"code", found.code},
                        {"message", found.message}});
    return jsonText(list);
}

} // namespace

// Opens no transaction, so in the operations here the entry is written in the one that holds the
// change, ahead of its commit.
void audit(Connection &db, const std::string &account, const std::string &action,
           const std::string &detail)
{
    db.execute("INSERT INTO audit_log (at, account, action, detail) VALUES (?, ?, ?, ?)",
               {isoTimeNow(), account, action, detail});
}

// Fills an empty database: the same rows become both the draft and the first version, so the
// workflow starts clean. Returns false and changes nothing once a version exists, so it can be
// called at each start.
bool importSeed(Connection &db, const std::vector<InsurerRow> &rows)
{
    Transaction transaction(db, true);
    if (latestVersion(db) != 0)
        return false;
    ensureWorkflowRow(db);
    replaceDraft(db, rows, "seed");
    writeVersion(db, seedVersion, rows, "seed", "seed", "data/mutuelles.tsv");
    audit(db, "seed", "import-seed",
          std::to_string(rows.size()) + " rows as version " + std::to_string(seedVersion));
    transaction.commit();
    // Logged after the commit, so the line does not announce an import that failed to commit.
    logLine("perlane.publish", "imported the seed: " + std::to_string(rows.size()) +
                                   " rows as version " + std::to_string(seedVersion));
    return true;
}

// Gathers the workflow row, the latest version number and the people behind the current changes.
// Without a workflow row it reports a clean draft at the default revision.
Status status(Connection &db)
{
    Status status;
    status.state = stateClean;
    const auto rows = db.query("SELECT state, last_editor, review_requested_by, "
                               "review_requested_at, comment, changed_at, revision FROM workflow "
                               "WHERE id = 1");
    if (!rows.empty()) {
        const Row &row = rows.front();
        status.state = row.text(0);
        status.lastEditor = row.text(1);
        status.reviewRequestedBy = row.text(2);
        status.reviewRequestedAt = row.text(3);
        status.comment = row.text(4);
        status.changedAt = row.text(5);
        status.revision = row.integer(6);
    }
    status.publishedVersion = latestVersion(db);
    for (const Row &row : db.query("SELECT name FROM draft_authors ORDER BY name"))
        status.authors.push_back(row.text(0));
    // A picture's uploader made that change even when another person's
    // row brought it in.
    for (const LogoChange &change : logoChanges(db))
        if (!contains(status.authors, change.uploadedBy))
            status.authors.push_back(change.uploadedBy);
    return status;
}

std::vector<DraftRow> draftRows(Connection &db)
{
    std::vector<DraftRow> rows;
    for (const Row &row : db.query(std::string(draftColumns) + "ORDER BY position"))
        rows.push_back(draftRowOf(row));
    return rows;
}

// Pages by position rather than by offset, so rows removed before the cursor do not make the next
// page skip any. `limit` has to be at least 1, since the cursor is the position of the last row
// kept.
DraftPage draftPage(Connection &db, std::int64_t after, std::size_t limit)
{
    DraftPage page;
    // Asks for one row more than the page holds, only to learn whether another page follows: with
    // a limit of 50, a 51st row sets nextAfter to the position of the 50th, and the next call
    // starts behind it.
    const auto found =
        db.query(std::string(draftColumns) + "WHERE position > ? ORDER BY position LIMIT ?",
                 {after, static_cast<std::int64_t>(limit + 1)});
    for (std::size_t i = 0; i < found.size() && i < limit; ++i)
        page.rows.push_back(draftRowOf(found[i]));
    if (found.size() > limit)
        page.nextAfter = page.rows.back().position;
    return page;
}

std::int64_t draftRowCount(Connection &db)
{
    return db.query("SELECT COUNT(*) FROM draft_rows").at(0).integer(0);
}

VersionPage versionPage(Connection &db, std::int64_t number, std::int64_t after, std::size_t limit)
{
    // Tells an unknown version, which is a 404, from a page past the end of a known one, which is
    // simply empty.
    if (db.query("SELECT 1 FROM versions WHERE number = ?", {number}).empty())
        throw HttpError(404, "no_version", "Cette version n'existe pas.");
    VersionPage page;
    const auto found = db.query("SELECT position, name, phone, logo, treatment FROM version_rows "
                                "WHERE version = ? AND position > ? ORDER BY position LIMIT ?",
                                {number, after, static_cast<std::int64_t>(limit + 1)});
    for (std::size_t i = 0; i < found.size() && i < limit; ++i)
        page.rows.push_back(
            {found[i].text(1), found[i].text(2), found[i].text(3), found[i].integer(4)});
    // The rows of a version carry no position, so the cursor comes from the query's result: index
    // limit - 1 is the last row put on the page.
    if (found.size() > limit)
        page.nextAfter = found[limit - 1].integer(0);
    return page;
}

std::vector<InsurerRow> versionRows(Connection &db, std::int64_t number)
{
    // Without this check an unknown number would look like an empty version, and restore would
    // empty the draft.
    if (db.query("SELECT 1 FROM versions WHERE number = ?", {number}).empty())
        throw HttpError(404, "no_version", "Cette version n'existe pas.");
    std::vector<InsurerRow> rows;
    for (const Row &row : db.query("SELECT name, phone, logo, treatment FROM version_rows "
                                   "WHERE version = ? ORDER BY position",
                                   {number}))
        rows.push_back({row.text(0), row.text(1), row.text(2), row.integer(3)});
    return rows;
}

std::vector<VersionInfo> versions(Connection &db)
{
    std::vector<VersionInfo> list;
    for (const Row &row : db.query("SELECT number, published_at, published_by, requested_by, "
                                   "row_count, note FROM versions ORDER BY number DESC"))
        list.push_back(
            {row.integer(0), row.text(1), row.text(2), row.text(3), row.integer(4), row.text(5)});
    return list;
}

// The pictures that publishing the draft would add or replace: those named by a draft row whose
// name is not published yet, or is published with another hash. An upload that no row uses does
// not count. The second column tells a replacement (1) from an addition (0).
std::vector<LogoChange> logoChanges(Connection &db)
{
    std::vector<LogoChange> changes;
    for (const Row &row :
         db.query("SELECT l.name, CASE WHEN p.name IS NULL THEN 0 ELSE 1 END, l.width, l.height, "
                  "l.uploaded_by FROM logos l LEFT JOIN published_logos p ON p.name = l.name "
                  "WHERE l.name IN (SELECT logo FROM draft_rows) "
                  "AND (p.name IS NULL OR p.sha256 <> l.sha256) ORDER BY l.name"))
        changes.push_back(
            {row.text(0), row.integer(1) != 0, row.integer(2), row.integer(3), row.text(4)});
    return changes;
}

// True when publishing would change nothing: same rows in the same order, and same pictures. False
// as long as no version exists.
bool equalsPublished(Connection &db)
{
    const auto latest = db.query("SELECT number, row_count FROM versions ORDER BY number DESC "
                                 "LIMIT 1");
    if (latest.empty())
        return false;
    const std::int64_t number = latest.front().integer(0);
    const std::int64_t count = latest.front().integer(1);
    // The join below cannot see surplus draft rows: five rows whose first four match a version of
    // four would still give 4 matches. Comparing the counts first rules that out.
    if (draftRowCount(db) != count)
        return false;
    // Row n of the draft (by position) against row n of the version.
    const auto same = db.query(
        "SELECT COUNT(*) FROM (SELECT ROW_NUMBER() OVER (ORDER BY position) AS n, name, phone, "
        "logo, treatment FROM draft_rows) d JOIN version_rows v ON v.version = ? AND "
        "v.position = d.n AND v.name = d.name AND v.phone = d.phone AND v.logo = d.logo AND "
        "v.treatment = d.treatment",
        {number});
    // The rows name pictures without holding them, so a new image under an unchanged name shows up
    // only through logoChanges.
    return same.at(0).integer(0) == count && logoChanges(db).empty();
}

// Runs the list checks on the draft with the published list as the reference, then adds a warning
// for each published picture that would change. Nothing is written; approve decides what to do
// with the report.
CheckReport checkDraft(Connection &db)
{
    const std::int64_t latest = latestVersion(db);
    const std::vector<InsurerRow> published =
        latest ? versionRows(db, latest) : std::vector<InsurerRow>();
    std::set<std::string> stored;
    for (const Row &row : db.query("SELECT name FROM logos"))
        stored.insert(row.text(0));
    const auto isStored = [&](const std::string &name) { return stored.count(name) > 0; };
    const std::vector<InsurerRow> rows = currentDraft(db);
    CheckReport report = checkList(rows, published.size(), isStored);
    // The published rows go through the same checks, so that problems the draft shares with them
    // can be marked as inherited. The logo warnings are added after this step and take no part in
    // it.
    if (latest)
        markInherited(report, checkList(published, 0, isStored));
    for (const LogoChange &change : logoChanges(db)) {
        if (!change.replacesPublished)
            continue;
        const auto user = std::find_if(rows.begin(), rows.end(),
                                       [&](const InsurerRow &r) { return r.logo == change.name; });
        const auto line = static_cast<std::size_t>(user - rows.begin()) + 1;
        report.issues.push_back(
            {line, false, "logo_replaced",
             "Ligne " + std::to_string(line) + " : le logo « " + change.name +
                 " » change d'image : les widgets qui l'ont déjà téléchargé garderont "
                 "l'ancienne. Pour qu'ils voient la nouvelle, donnez-lui un nouveau nom.",
             "logo_replaced\x1f" + change.name, false});
    }
    return report;
}

// Appends the row behind the last position and returns its id. The input is normalised and checked
// before the transaction opens, so a bad row is refused without one.
std::int64_t addRow(Connection &db, const Actor &actor, const InsurerRow &proposed)
{
    requireRole(actor, Role::Editor);
    const InsurerRow row = accepted(proposed);
    Transaction transaction(db, true);
    refuseTakenName(db, row.name, 0);
    // COALESCE gives position 1 in an empty draft, where MAX is NULL. After a removal the gap
    // stays: positions 1, 3, 4 are followed by 5.
    const auto rows = db.query(
        "INSERT INTO draft_rows (position, name, phone, logo, treatment, updated_by, "
        "updated_at) VALUES ((SELECT COALESCE(MAX(position), 0) + 1 FROM draft_rows), ?, ?, ?, "
        "?, ?, ?) RETURNING id",
        {row.name, row.phone, row.logo, row.treatment, actor.name, isoTimeNow()});
    draftChanged(db, actor);
    audit(db, actor.name, "add-row", row.name);
    transaction.commit();
    return rows.at(0).integer(0);
}

void editRow(Connection &db, const Actor &actor, std::int64_t id, const InsurerRow &proposed)
{
    requireRole(actor, Role::Editor);
    const InsurerRow row = accepted(proposed);
    Transaction transaction(db, true);
    const auto before =
        db.query("SELECT name, phone, logo, treatment FROM draft_rows WHERE id = ?", {id});
    if (before.empty())
        throw HttpError(404, "no_row", "Cette ligne n'existe pas (ou plus) dans le brouillon.");
    const Row &old = before.front();
    const InsurerRow oldRow{old.text(0), old.text(1), old.text(2), old.integer(3)};
    // Compares after normalising, so retyping a phone with other spacing is no change. Leaving
    // here keeps the revision, the authors and a pending review as they are; going on would cancel
    // the review and make this person an author.
    if (oldRow == row)
        return; // saved unchanged: the draft stays as it is
    refuseTakenName(db, row.name, id);
    db.execute("UPDATE draft_rows SET name = ?, phone = ?, logo = ?, treatment = ?, "
               "updated_by = ?, updated_at = ? WHERE id = ?",
               {row.name, row.phone, row.logo, row.treatment, actor.name, isoTimeNow(), id});
    draftChanged(db, actor);
    audit(db, actor.name, "edit-row", rowText(oldRow) + "  ->  " + rowText(row));
    transaction.commit();
}

void removeRow(Connection &db, const Actor &actor, std::int64_t id)
{
    requireRole(actor, Role::Editor);
    Transaction transaction(db, true);
    // The name is read before the row goes because the audit entry needs it. The rows behind keep
    // their positions.
    const auto before = db.query("SELECT name FROM draft_rows WHERE id = ?", {id});
    if (before.empty())
        throw HttpError(404, "no_row", "Cette ligne n'existe pas (ou plus) dans le brouillon.");
    db.execute("DELETE FROM draft_rows WHERE id = ?", {id});
    draftChanged(db, actor);
    audit(db, actor.name, "remove-row", before.front().text(0));
    transaction.commit();
}

// Parses and checks a file without the database, so it can serve as a dry run; importTsv uses the
// same result. Errors are gathered, not thrown, except for a text that is not UTF-8, which is
// refused whole.
TsvParse previewTsv(const std::string &text)
{
    if (!TextRules::isValidUtf8(text))
        throw HttpError(400, "bad_text", "Le fichier n'est pas en UTF-8.");
    TsvParse parsed = parseTsv(text);
    std::map<std::string, std::size_t> names;
    for (std::size_t i = 0; i < parsed.rows.size(); ++i) {
        InsurerRow &row = parsed.rows[i];
        const std::string where = "Ligne de données " + std::to_string(i + 1) + " (« " +
                                  TextRules::visibleForm(row.name) + " ») : ";
        if (const auto problem = rowProblem(row)) {
            parsed.errors.push_back(where + problem->message);
            continue;
        }
        const auto phone = TextRules::formatPhone(row.phone);
        if (!phone) {
            parsed.errors.push_back(where + "numéro de téléphone « " + row.phone +
                                    " » non reconnu : " + phoneHelp);
            continue;
        }
        // Stored in the parsed row itself, so importTsv writes the formatted phone without
        // formatting it again.
        row.phone = *phone;
        // emplace keeps the first entry, so a name on rows 2, 5 and 9 is reported at 5 and at 9,
        // both pointing to 2. Rows refused above are not remembered.
        const auto seen = names.emplace(row.name, i + 1);
        if (!seen.second)
            parsed.errors.push_back(where + "le nom figure déjà ligne de données " +
                                    std::to_string(seen.first->second) + ".");
    }
    if (parsed.rows.size() > maxRows)
        parsed.errors.push_back("Le fichier dépasse " + std::to_string(maxRows) + " lignes.");
    return parsed;
}

// All or nothing: one error refuses the file, with the full list of errors in the answer.
// Otherwise the file replaces the whole draft rather than adding to it, and a file identical to
// the published list leaves the draft clean.
std::size_t importTsv(Connection &db, const Actor &actor, const std::string &text)
{
    requireRole(actor, Role::Editor);
    const TsvParse parsed = previewTsv(text);
    if (!parsed.errors.empty())
        throw HttpError(400, "import_refused", "Import refusé : des lignes sont invalides.",
                        jsonText(nlohmann::json(parsed.errors)));
    Transaction transaction(db, true);
    replaceDraft(db, parsed.rows, actor.name);
    draftChanged(db, actor);
    audit(db, actor.name, "import-tsv", std::to_string(parsed.rows.size()) + " rows");
    transaction.commit();
    return parsed.rows.size();
}

void checkLogoName(const std::string &name)
{
    // The length is counted in characters, not bytes, so an accented letter counts once.
    if (!TextRules::isAcceptedLogoName(name) ||
        TextRules::characterCount(name) > maxLogoNameCharacters)
        throw HttpError(400, "bad_logo_name",
                        "Ce nom de logo serait refusé par le widget (séparateur, « .. », "
                        "caractère ou nom réservé de Windows).");
}

// Writes to `logos` only; the copy in published_logos stays as it is until approve publishes a
// version that names the picture.
LogoStored storeLogo(Connection &db, const Actor &actor, const std::string &name,
                     const Picture &picture)
{
    requireRole(actor, Role::Editor);
    checkLogoName(name);
    LogoStored stored{picture, {}};
    const std::string digest = sha256Hex(stored.picture.bytes);
    Transaction transaction(db, true);
    // Looked up before the early return below, so uploading the same picture again still brings
    // the warning while it differs from the published one.
    const auto published = db.query("SELECT sha256 FROM published_logos WHERE name = ?", {name});
    if (!published.empty() && published.front().text(0) != digest)
        stored.warnings.push_back(
            "Un logo « " + name +
            " » est déjà publié : les widgets installés gardent l'image qu'ils ont déjà "
            "téléchargée. Pour qu'ils voient la nouvelle, donnez-lui un nouveau nom.");
    const auto uploaded = db.query("SELECT sha256 FROM logos WHERE name = ?", {name});
    if (!uploaded.empty() && uploaded.front().text(0) == digest)
        return stored; // the same picture again: nothing changes
    db.execute("INSERT INTO logos (name, content_type, data, sha256, width, height, uploaded_by, "
               "uploaded_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (name) DO UPDATE SET "
               "content_type = excluded.content_type, data = excluded.data, "
               "sha256 = excluded.sha256, width = excluded.width, height = excluded.height, "
               "uploaded_by = excluded.uploaded_by, uploaded_at = excluded.uploaded_at",
               {name, stored.picture.contentType, Blob{stored.picture.bytes}, digest,
                std::int64_t{stored.picture.width}, std::int64_t{stored.picture.height}, actor.name,
                isoTimeNow()});
    // Runs even if no row uses the picture yet. A draft equal to the published list then stays
    // clean, with only its revision raised.
    draftChanged(db, actor);
    audit(db, actor.name, "upload-logo",
          name + " " + std::to_string(stored.picture.width) + "x" +
              std::to_string(stored.picture.height));
    transaction.commit();
    return stored;
}

// Accepts only a draft in work: a clean one has nothing to review, and one already in review keeps
// its first requester. The last reviewer's comment is cleared, and the revision is not raised
// because the rows stay the same.
void requestReview(Connection &db, const Actor &actor)
{
    requireRole(actor, Role::Editor);
    Transaction transaction(db, true);
    if (status(db).state != stateWork)
        throw HttpError(409, "nothing_to_review",
                        "Le brouillon n'a pas de modification en cours à faire relire.");
    db.execute("UPDATE workflow SET state = ?, review_requested_by = ?, review_requested_at = ?, "
               "comment = '', changed_at = ? WHERE id = 1",
               {std::string(stateReview), actor.name, isoTimeNow(), isoTimeNow()});
    audit(db, actor.name, "request-review", "");
    transaction.commit();
}

void sendBack(Connection &db, const Actor &actor, const std::string &comment)
{
    requireRole(actor, Role::Reviewer);
    // The limit is in bytes: a text of "é", two bytes each, reaches it at 2000 characters.
    if (!TextRules::isValidUtf8(comment) || comment.size() > 4000)
        throw HttpError(400, "bad_comment", "Le commentaire est trop long ou mal encodé.");
    // Trimming serves this test only; the comment is stored as typed.
    if (TextRules::trimmed(comment).empty())
        throw HttpError(400, "empty_comment",
                        "Écrivez un commentaire : il dit à l'auteur ce qui est à revoir.");
    Transaction transaction(db, true);
    if (status(db).state != stateReview)
        throw HttpError(409, "not_in_review", "Aucune relecture n'est demandée.");
    db.execute("UPDATE workflow SET state = ?, comment = ?, changed_at = ? WHERE id = 1",
               {std::string(stateWork), comment, isoTimeNow()});
    audit(db, actor.name, "send-back", comment);
    transaction.commit();
}

// Publishes the draft under the next number. The checks and the writes share one transaction, so
// the draft that was checked is the one written.
Published approve(Connection &db, const Actor &actor, std::int64_t revision, bool confirmDrop)
{
    requireRole(actor, Role::Reviewer);
    Transaction transaction(db, true);
    const Status current = status(db);
    if (current.state != stateReview)
        throw HttpError(409, "not_in_review", "Aucune relecture n'est demandée.");
    // The state alone is not enough: a reviewer opens revision 7, an editor changes a row (8) and
    // asks for review again. The state is then right, but the reviewer has not seen that change.
    if (current.revision != revision)
        throw HttpError(409, "stale_revision",
                        "Le brouillon a changé depuis que vous l'avez affiché : relisez-le avant "
                        "de l'approuver.");
    // Covers each author since the draft was last clean, and the uploaders that status() adds, not
    // just the last editor.
    if (contains(current.authors, actor.name))
        throw HttpError(403, "own_change",
                        "Vous avez fait une des modifications de ce brouillon : une autre "
                        "personne doit le relire.");
    if (equalsPublished(db))
        throw HttpError(409, "nothing_to_publish",
                        "Le brouillon est identique à la version publiée : il n'y a rien à "
                        "publier.");
    const CheckReport report = checkDraft(db);
    // Blocking issues come first because confirmDrop cannot lift them. A large drop only asks for
    // a second call with confirmDrop set, so that question comes up only for a draft that could
    // otherwise be published.
    if (report.blocked())
        throw HttpError(422, "checks_failed", "La publication est refusée : voir les lignes.",
                        issuesJson(report));
    if (report.needsDropConfirmation && !confirmDrop)
        throw HttpError(409, "confirm_drop",
                        "Plus d'un dixième des lignes disparaît : confirmez la publication.",
                        issuesJson(report));
    const std::vector<InsurerRow> rows = currentDraft(db);
    const std::int64_t number = current.publishedVersion + 1;
    // The requester and the comment come from `current`, read before markClean wipes them from the
    // workflow row.
    writeVersion(db, number, rows, actor.name, current.reviewRequestedBy, current.comment);
    markClean(db);
    audit(db, actor.name, "publish",
          "version " + std::to_string(number) + ", " + std::to_string(rows.size()) + " rows");
    transaction.commit();
    logLine("perlane.publish", "published version " + std::to_string(number) + " (" +
                                   std::to_string(rows.size()) + " rows) approved by " +
                                   actor.name);
    return Published{number, rows.size()};
}

// Copies an old version into the draft and publishes nothing: it goes through review like any
// other change and gets a new number. Only rows are copied, so the logo names refer to the
// pictures stored now, not to those of that time.
void restore(Connection &db, const Actor &actor, std::int64_t number)
{
    requireRole(actor, Role::Editor);
    Transaction transaction(db, true);
    // Throws for an unknown version before the draft is touched.
    const std::vector<InsurerRow> rows = versionRows(db, number);
    replaceDraft(db, rows, actor.name);
    draftChanged(db, actor);
    audit(db, actor.name, "restore", "version " + std::to_string(number));
    transaction.commit();
}

} // namespace Workflow
