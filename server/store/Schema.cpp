#include "store/Schema.h"

#include "http/Log.h"
#include "store/Connection.h"

#include <string>
#include <vector>

namespace {

// The same text for both databases; {id} and {blob} stand for the column
// types that differ.
const std::vector<std::string> migrations = {
    // 1: accounts, the draft and its workflow, published versions, logos (uploaded,
    // and as published), audit.
    R"(CREATE TABLE accounts (id {id}, name TEXT NOT NULL UNIQUE, role TEXT NOT NULL,
         password_hash TEXT NOT NULL, disabled BIGINT NOT NULL DEFAULT 0, created_at TEXT NOT NULL);
       CREATE TABLE sessions (token_hash TEXT PRIMARY KEY,
         account_id BIGINT NOT NULL REFERENCES accounts(id), csrf_token TEXT NOT NULL,
         created_at TEXT NOT NULL, expires_at BIGINT NOT NULL);
       CREATE TABLE draft_rows (id {id}, position BIGINT NOT NULL, name TEXT NOT NULL,
         phone TEXT NOT NULL, logo TEXT NOT NULL, treatment BIGINT NOT NULL,
         updated_by TEXT NOT NULL, updated_at TEXT NOT NULL);
       CREATE TABLE workflow (id BIGINT PRIMARY KEY, state TEXT NOT NULL, last_editor TEXT,
         review_requested_by TEXT, review_requested_at TEXT, comment TEXT NOT NULL DEFAULT '',
         changed_at TEXT NOT NULL);
       CREATE TABLE versions (number BIGINT PRIMARY KEY, published_at TEXT NOT NULL,
         published_by TEXT NOT NULL, requested_by TEXT NOT NULL, row_count BIGINT NOT NULL,
         etag TEXT NOT NULL, body {blob} NOT NULL, note TEXT NOT NULL DEFAULT '');
       CREATE TABLE version_rows (version BIGINT NOT NULL REFERENCES versions(number),
         position BIGINT NOT NULL, name TEXT NOT NULL, phone TEXT NOT NULL, logo TEXT NOT NULL,
         treatment BIGINT NOT NULL, PRIMARY KEY (version, position));
       CREATE TABLE logos (name TEXT PRIMARY KEY, content_type TEXT NOT NULL,
         data {blob} NOT NULL, sha256 TEXT NOT NULL, width BIGINT NOT NULL,
         height BIGINT NOT NULL, uploaded_by TEXT NOT NULL, uploaded_at TEXT NOT NULL);
       CREATE TABLE published_logos (name TEXT PRIMARY KEY, content_type TEXT NOT NULL,
         data {blob} NOT NULL, sha256 TEXT NOT NULL, version BIGINT NOT NULL);
       CREATE TABLE audit_log (id {id}, at TEXT NOT NULL, account TEXT NOT NULL,
         action TEXT NOT NULL, detail TEXT NOT NULL);
       CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);)",
    // 2: usage reports, installations and the daily series.
    R"(CREATE TABLE reports (id {id}, received_at TEXT NOT NULL, day TEXT NOT NULL,
         uuid TEXT NOT NULL, os_type TEXT, os_version TEXT, os_version_readable TEXT,
         launch_counter BIGINT, show_card_view_counter BIGINT, show_main_view_counter BIGINT,
         dont_ask_before_quit BIGINT, mutuelle_file_opened_counter BIGINT);
       CREATE INDEX reports_received_at ON reports (received_at);
       CREATE TABLE installations (uuid TEXT PRIMARY KEY, first_seen TEXT NOT NULL,
         last_seen TEXT NOT NULL, last_day TEXT NOT NULL, os_type TEXT, os_version TEXT,
         os_version_readable TEXT, launch_counter BIGINT, show_card_view_counter BIGINT,
         show_main_view_counter BIGINT, dont_ask_before_quit BIGINT,
         mutuelle_file_opened_counter BIGINT, reinstalls BIGINT NOT NULL DEFAULT 0);
       CREATE TABLE daily_usage (day TEXT PRIMARY KEY, reports BIGINT NOT NULL DEFAULT 0,
         active_installations BIGINT NOT NULL DEFAULT 0,
         new_installations BIGINT NOT NULL DEFAULT 0, reinstalls BIGINT NOT NULL DEFAULT 0,
         starts BIGINT NOT NULL DEFAULT 0, insurers_opened BIGINT NOT NULL DEFAULT 0,
         card_views BIGINT NOT NULL DEFAULT 0, widget_shown BIGINT NOT NULL DEFAULT 0);)",
    // 3: the draft's revision (what a reviewer approves), everyone who changed it
    // since it was last like the published version, and its rows in order (the
    // draft is read a page at a time). A draft changed before this
    // migration counts its last editor and the authors of its rows and pictures
    // changed since the last publish.
    R"(ALTER TABLE workflow ADD COLUMN revision BIGINT NOT NULL DEFAULT 0;
       CREATE TABLE draft_authors (name TEXT PRIMARY KEY);
       CREATE INDEX draft_rows_position ON draft_rows (position);
       INSERT INTO draft_authors (name) SELECT DISTINCT name FROM (
         SELECT last_editor AS name FROM workflow WHERE state <> 'clean'
         UNION SELECT updated_by FROM draft_rows
           WHERE updated_at >= (SELECT MAX(published_at) FROM versions)
             AND EXISTS (SELECT 1 FROM workflow WHERE state <> 'clean')
         UNION SELECT uploaded_by FROM logos
           WHERE uploaded_at >= (SELECT MAX(published_at) FROM versions)
             AND EXISTS (SELECT 1 FROM workflow WHERE state <> 'clean')) AS changed
         WHERE name IS NOT NULL;)",
    // 4: the list answer's gzip form beside its bytes, made at publish.
    // Versions published before have none: the server makes it when it loads them.
    R"(ALTER TABLE versions ADD COLUMN body_gzip {blob};)",
    // 5: the widget's releases (signed manifest, installer file, rollout) and
    // the update channel's daily figures, without any identifier.
    R"(CREATE TABLE update_releases (id {id}, version TEXT NOT NULL UNIQUE,
         version_key TEXT NOT NULL UNIQUE, installer TEXT NOT NULL UNIQUE, size BIGINT NOT NULL,
         sha256 TEXT NOT NULL, note TEXT NOT NULL, manifest TEXT NOT NULL,
         signature TEXT NOT NULL, signed_at TEXT NOT NULL, expires TEXT NOT NULL,
         uploaded_by TEXT NOT NULL, uploaded_at TEXT NOT NULL, state TEXT NOT NULL,
         percent BIGINT NOT NULL DEFAULT 0, started_by TEXT, started_at TEXT,
         pause_reason TEXT NOT NULL DEFAULT '', changed_at TEXT NOT NULL,
         file_kept BIGINT NOT NULL DEFAULT 1);
       CREATE TABLE update_checks (day TEXT NOT NULL, version TEXT NOT NULL,
         checks BIGINT NOT NULL, PRIMARY KEY (day, version));
       CREATE TABLE update_attempts (day TEXT NOT NULL, version TEXT NOT NULL,
         result BIGINT NOT NULL, attempts BIGINT NOT NULL, PRIMARY KEY (day, version, result));)",
};

// Replaces each occurrence from left to right. The search resumes where the replacement begins,
// not after it, so `with` must not contain `token`, or the loop would find it again and never end.
std::string replaced(std::string text, const std::string &token, const std::string &with)
{
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at))
        text.replace(at, token.size(), with);
    return text;
}

// On PostgreSQL "id {id}, at TEXT" becomes "id BIGSERIAL PRIMARY KEY, at TEXT". The token covers
// the key clause as well as the type because SQLite accepts AUTOINCREMENT only directly after
// INTEGER PRIMARY KEY. A new token needs a replacement for both databases here.
std::string forDialect(const std::string &sql, Dialect dialect)
{
    const bool sqlite = dialect == Dialect::SQLite;
    return replaced(
        replaced(sql, "{id}",
                 sqlite ? "INTEGER PRIMARY KEY AUTOINCREMENT" : "BIGSERIAL PRIMARY KEY"),
        "{blob}", sqlite ? "BLOB" : "BYTEA");
}

} // namespace

int migrate(Connection &connection)
{
    // Serialized, so that of two processes starting together the second waits, then reads the
    // version the first one recorded and finds nothing left to do. If a step throws, the steps
    // before it in this run are rolled back too.
    Transaction transaction(connection, true);
    // Has to come before the query below, which would fail on a new database without this table.
    connection.executeScript("CREATE TABLE IF NOT EXISTS schema_migrations "
                             "(version BIGINT PRIMARY KEY, applied_at TEXT NOT NULL)");
    const auto rows = connection.query("SELECT MAX(version) FROM schema_migrations");
    // MAX over an empty table gives one row holding NULL, which integer() reads as 0, so a new
    // database starts with version 1.
    const int current = rows.empty() ? 0 : static_cast<int>(rows.front().integer(0));
    // With two entries in the list, a database at version 1 runs only the second; one at version 2
    // or higher skips the loop.
    for (int version = current + 1; version <= static_cast<int>(migrations.size()); ++version) {
        connection.executeScript(
            forDialect(migrations[static_cast<std::size_t>(version - 1)], connection.dialect()));
        // Written in the same transaction as the step itself, so a version is never recorded
        // without its tables, nor the tables kept without their version. The int is widened
        // because Value has no plain int alternative.
        connection.execute("INSERT INTO schema_migrations (version, applied_at) VALUES (?, ?)",
                           {std::int64_t{version}, isoTimeNow()});
        logLine("perlane.store", "applied schema migration " + std::to_string(version));
    }
    // Without this call the destructor of `transaction` would undo every step.
    transaction.commit();
    return static_cast<int>(migrations.size());
}
