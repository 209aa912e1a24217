#include "publish/Workflow.h"

#include "http/HttpError.h"
#include "http/JsonText.h"
#include "http/Log.h"
#include "publish/ListBody.h"
#include "publish/TextRules.h"
#include "publish/Tsv.h"
#include "store/Connection.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sodium.h>

namespace Workflow {
namespace {

const char *stateClean = "clean";
const char *stateWork = "work-in-progress";
const char *stateReview = "to-review";

std::string sha256Hex(const std::string &bytes)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    char hex[sizeof digest * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

void requireRole(const Actor &actor, Role needed)
{
    if (static_cast<int>(actor.role) < static_cast<int>(needed))
        throw HttpError(403, "forbidden", "Votre rôle ne permet pas cette action.");
}

void requireValid(const InsurerRow &row)
{
    if (const auto problem = rowProblem(row))
        throw HttpError(400, problem->code, "Refusé : " + problem->message);
}

std::int64_t latestVersion(Connection &db)
{
    const auto rows = db.query("SELECT MAX(number) FROM versions");
    return rows.empty() ? 0 : rows.front().integer(0);
}

void ensureWorkflowRow(Connection &db)
{
    db.execute("INSERT INTO workflow (id, state, changed_at) VALUES (1, ?, ?) "
               "ON CONFLICT (id) DO NOTHING",
               {std::string(stateClean), isoTimeNow()});
}

// Any change of the draft: back to work, with its author as last editor.
void markEdited(Connection &db, const Actor &actor)
{
    ensureWorkflowRow(db);
    db.execute("UPDATE workflow SET state = ?, last_editor = ?, review_requested_by = NULL, "
               "review_requested_at = NULL, changed_at = ? WHERE id = 1",
               {std::string(stateWork), actor.name, isoTimeNow()});
}

// Inserts rows in statements of a few hundred rows each.
void insertRows(Connection &db, const std::string &head, const std::string &oneRow,
                std::size_t count,
                const std::function<void(std::size_t, std::vector<Value> &)> &bind)
{
    const std::size_t chunk = 200;
    for (std::size_t start = 0; start < count; start += chunk) {
        const std::size_t end = std::min(count, start + chunk);
        std::string sql = head;
        std::vector<Value> params;
        for (std::size_t i = start; i < end; ++i) {
            sql += (i == start ? " " : ", ") + oneRow;
            bind(i, params);
        }
        db.execute(sql, params);
    }
}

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

// Writes version `number` with its rows and its answer, and makes the
// pictures it names the published ones.
void writeVersion(Connection &db, std::int64_t number, const std::vector<InsurerRow> &rows,
                  const std::string &publishedBy, const std::string &requestedBy,
                  const std::string &note)
{
    const std::string body = buildListBody(number, rows);
    const std::string etag =
        "\"v" + std::to_string(number) + "-" + sha256Hex(body).substr(0, 16) + "\"";
    db.execute("INSERT INTO versions (number, published_at, published_by, requested_by, "
               "row_count, etag, body, note) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
               {number, isoTimeNow(), publishedBy, requestedBy,
                static_cast<std::int64_t>(rows.size()), etag, Blob{body}, note});
    insertRows(db,
               "INSERT INTO version_rows (version, position, name, phone, logo, treatment) "
               "VALUES",
               "(?, ?, ?, ?, ?, ?)", rows.size(), [&](std::size_t i, std::vector<Value> &p) {
                   p.insert(p.end(), {number, static_cast<std::int64_t>(i + 1), rows[i].name,
                                      rows[i].phone, rows[i].logo, rows[i].treatment});
               });
    db.execute("INSERT INTO published_logos (name, content_type, data, sha256, version) "
               "SELECT name, content_type, data, sha256, ? FROM logos WHERE name IN "
               "(SELECT logo FROM version_rows WHERE version = ?) "
               "ON CONFLICT (name) DO UPDATE SET content_type = excluded.content_type, "
               "data = excluded.data, sha256 = excluded.sha256, version = excluded.version "
               "WHERE published_logos.sha256 <> excluded.sha256",
               {number, number});
}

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

void audit(Connection &db, const std::string &account, const std::string &action,
           const std::string &detail)
{
    db.execute("INSERT INTO audit_log (at, account, action, detail) VALUES (?, ?, ?, ?)",
               {isoTimeNow(), account, action, detail});
}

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
    logLine("perlane.publish", "imported the seed: " + std::to_string(rows.size()) +
                                   " rows as version " + std::to_string(seedVersion));
    return true;
}

Status status(Connection &db)
{
    Status status;
    status.state = stateClean;
    const auto rows = db.query("SELECT state, last_editor, review_requested_by, "
                               "review_requested_at, comment, changed_at FROM workflow "
                               "WHERE id = 1");
    if (!rows.empty()) {
        const Row &row = rows.front();
        status =
            Status{row.text(0), row.text(1), row.text(2), row.text(3), row.text(4), row.text(5), 0};
    }
    status.publishedVersion = latestVersion(db);
    return status;
}

std::vector<DraftRow> draftRows(Connection &db)
{
    std::vector<DraftRow> rows;
    for (const Row &row : db.query("SELECT id, name, phone, logo, treatment, updated_by, "
                                   "updated_at FROM draft_rows ORDER BY position"))
        rows.push_back(DraftRow{row.integer(0),
                                {row.text(1), row.text(2), row.text(3), row.integer(4)},
                                row.text(5),
                                row.text(6)});
    return rows;
}

std::vector<InsurerRow> versionRows(Connection &db, std::int64_t number)
{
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

CheckReport checkDraft(Connection &db)
{
    const auto published = db.query("SELECT row_count FROM versions ORDER BY number DESC LIMIT 1");
    const std::size_t publishedCount =
        published.empty() ? 0 : static_cast<std::size_t>(published.front().integer(0));
    std::set<std::string> stored;
    for (const Row &row : db.query("SELECT name FROM logos"))
        stored.insert(row.text(0));
    return checkList(currentDraft(db), publishedCount,
                     [&](const std::string &name) { return stored.count(name) > 0; });
}

std::int64_t addRow(Connection &db, const Actor &actor, const InsurerRow &row)
{
    requireRole(actor, Role::Editor);
    requireValid(row);
    Transaction transaction(db, true);
    const auto rows = db.query(
        "INSERT INTO draft_rows (position, name, phone, logo, treatment, updated_by, "
        "updated_at) VALUES ((SELECT COALESCE(MAX(position), 0) + 1 FROM draft_rows), ?, ?, ?, "
        "?, ?, ?) RETURNING id",
        {row.name, row.phone, row.logo, row.treatment, actor.name, isoTimeNow()});
    markEdited(db, actor);
    audit(db, actor.name, "add-row", row.name);
    transaction.commit();
    return rows.at(0).integer(0);
}

void editRow(Connection &db, const Actor &actor, std::int64_t id, const InsurerRow &row)
{
    requireRole(actor, Role::Editor);
    requireValid(row);
    Transaction transaction(db, true);
    const auto before =
        db.query("SELECT name, phone, logo, treatment FROM draft_rows WHERE id = ?", {id});
    if (before.empty())
        throw HttpError(404, "no_row", "Cette ligne n'existe pas (ou plus) dans le brouillon.");
    db.execute("UPDATE draft_rows SET name = ?, phone = ?, logo = ?, treatment = ?, "
               "updated_by = ?, updated_at = ? WHERE id = ?",
               {row.name, row.phone, row.logo, row.treatment, actor.name, isoTimeNow(), id});
    markEdited(db, actor);
    const Row &old = before.front();
    audit(db, actor.name, "edit-row",
          old.text(0) + " | " + old.text(1) + " | " + old.text(2) + " | " + old.text(3) + "  ->  " +
              row.name + " | " + row.phone + " | " + row.logo + " | " +
              std::to_string(row.treatment));
    transaction.commit();
}

void removeRow(Connection &db, const Actor &actor, std::int64_t id)
{
    requireRole(actor, Role::Editor);
    Transaction transaction(db, true);
    const auto before = db.query("SELECT name FROM draft_rows WHERE id = ?", {id});
    if (before.empty())
        throw HttpError(404, "no_row", "Cette ligne n'existe pas (ou plus) dans le brouillon.");
    db.execute("DELETE FROM draft_rows WHERE id = ?", {id});
    markEdited(db, actor);
    audit(db, actor.name, "remove-row", before.front().text(0));
    transaction.commit();
}

TsvParse previewTsv(const std::string &text)
{
    if (!TextRules::isValidUtf8(text))
        throw HttpError(400, "bad_text", "Le fichier n'est pas en UTF-8.");
    TsvParse parsed = parseTsv(text);
    for (std::size_t i = 0; i < parsed.rows.size(); ++i)
        if (const auto problem = rowProblem(parsed.rows[i]))
            parsed.errors.push_back("Ligne de données " + std::to_string(i + 1) + " (« " +
                                    parsed.rows[i].name + " ») : " + problem->message);
    if (parsed.rows.size() > maxRows)
        parsed.errors.push_back("Le fichier dépasse " + std::to_string(maxRows) + " lignes.");
    return parsed;
}

std::size_t importTsv(Connection &db, const Actor &actor, const std::string &text)
{
    requireRole(actor, Role::Editor);
    const TsvParse parsed = previewTsv(text);
    if (!parsed.errors.empty())
        throw HttpError(400, "import_refused", "Import refusé : des lignes sont invalides.",
                        jsonText(nlohmann::json(parsed.errors)));
    Transaction transaction(db, true);
    replaceDraft(db, parsed.rows, actor.name);
    markEdited(db, actor);
    audit(db, actor.name, "import-tsv", std::to_string(parsed.rows.size()) + " rows");
    transaction.commit();
    return parsed.rows.size();
}

void checkLogoName(const std::string &name)
{
    if (!TextRules::isAcceptedLogoName(name) ||
        TextRules::characterCount(name) > maxLogoNameCharacters)
        throw HttpError(400, "bad_logo_name",
                        "Ce nom de logo serait refusé par le widget (séparateur, « .. », "
                        "caractère ou nom réservé de Windows).");
}

LogoStored storeLogo(Connection &db, const Actor &actor, const std::string &name,
                     const Picture &picture)
{
    requireRole(actor, Role::Editor);
    checkLogoName(name);
    LogoStored stored{picture, {}};
    const std::string digest = sha256Hex(stored.picture.bytes);
    Transaction transaction(db, true);
    const auto published = db.query("SELECT sha256 FROM published_logos WHERE name = ?", {name});
    if (!published.empty() && published.front().text(0) != digest)
        stored.warnings.push_back(
            "Un logo « " + name +
            " » est déjà publié : les widgets installés gardent l'image qu'ils ont déjà "
            "téléchargée. Pour qu'ils voient la nouvelle, donnez-lui un nouveau nom.");
    db.execute("INSERT INTO logos (name, content_type, data, sha256, width, height, uploaded_by, "
               "uploaded_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (name) DO UPDATE SET "
               "content_type = excluded.content_type, data = excluded.data, "
               "sha256 = excluded.sha256, width = excluded.width, height = excluded.height, "
               "uploaded_by = excluded.uploaded_by, uploaded_at = excluded.uploaded_at",
               {name, stored.picture.contentType, Blob{stored.picture.bytes}, digest,
                std::int64_t{stored.picture.width}, std::int64_t{stored.picture.height}, actor.name,
                isoTimeNow()});
    markEdited(db, actor);
    audit(db, actor.name, "upload-logo",
          name + " " + std::to_string(stored.picture.width) + "x" +
              std::to_string(stored.picture.height));
    transaction.commit();
    return stored;
}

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
    if (!TextRules::isValidUtf8(comment) || comment.size() > 4000)
        throw HttpError(400, "bad_comment", "Le commentaire est trop long ou mal encodé.");
    Transaction transaction(db, true);
    if (status(db).state != stateReview)
        throw HttpError(409, "not_in_review", "Aucune relecture n'est demandée.");
    db.execute("UPDATE workflow SET state = ?, comment = ?, changed_at = ? WHERE id = 1",
               {std::string(stateWork), comment, isoTimeNow()});
    audit(db, actor.name, "send-back", comment);
    transaction.commit();
}

Published approve(Connection &db, const Actor &actor, bool confirmDrop)
{
    requireRole(actor, Role::Reviewer);
    Transaction transaction(db, true);
    const Status current = status(db);
    if (current.state != stateReview)
        throw HttpError(409, "not_in_review", "Aucune relecture n'est demandée.");
    if (current.lastEditor == actor.name)
        throw HttpError(403, "own_change",
                        "Vous avez fait la dernière modification : une autre personne doit la "
                        "relire.");
    const CheckReport report = checkDraft(db);
    if (report.blocked())
        throw HttpError(422, "checks_failed", "La publication est refusée : voir les lignes.",
                        issuesJson(report));
    if (report.needsDropConfirmation && !confirmDrop)
        throw HttpError(409, "confirm_drop",
                        "Plus d'un dixième des lignes disparaît : confirmez la publication.",
                        issuesJson(report));
    const std::vector<InsurerRow> rows = currentDraft(db);
    const std::int64_t number = current.publishedVersion + 1;
    writeVersion(db, number, rows, actor.name, current.reviewRequestedBy, current.comment);
    db.execute("UPDATE workflow SET state = ?, last_editor = NULL, review_requested_by = NULL, "
               "review_requested_at = NULL, comment = '', changed_at = ? WHERE id = 1",
               {std::string(stateClean), isoTimeNow()});
    audit(db, actor.name, "publish",
          "version " + std::to_string(number) + ", " + std::to_string(rows.size()) + " rows");
    transaction.commit();
    logLine("perlane.publish", "published version " + std::to_string(number) + " (" +
                                   std::to_string(rows.size()) + " rows) approved by " +
                                   actor.name);
    return Published{number, rows.size()};
}

void restore(Connection &db, const Actor &actor, std::int64_t number)
{
    requireRole(actor, Role::Editor);
    Transaction transaction(db, true);
    const std::vector<InsurerRow> rows = versionRows(db, number);
    replaceDraft(db, rows, actor.name);
    markEdited(db, actor);
    audit(db, actor.name, "restore", "version " + std::to_string(number));
    transaction.commit();
}

} // namespace Workflow
