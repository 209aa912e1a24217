#include "store/SqliteConnection.h"

#include "store/StoreError.h"

#include <sqlite3.h>

namespace {

// Resets a statement when the caller is done with it, whatever happens.
struct StatementReset
{
    sqlite3_stmt *statement;
    ~StatementReset()
    {
        // The statement stays cached after this. The reset ends its run, but keeps bound values,
        // so they are cleared separately and a parameter not bound next time reads as NULL.
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
};

} // namespace

SqliteConnection::SqliteConnection(const std::string &path, const DatabaseLimits &limits)
{
    // NOMUTEX leaves out SQLite's own lock on the handle, so two threads must not use one
    // connection at the same time.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        // A failed open usually still yields a handle that holds the message, so it is read before
        // the close.
        const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError("cannot open " + path + ": " + message);
    }
    sqlite3_busy_timeout(db_, static_cast<int>(limits.lockTimeout.count()));
    // synchronous and foreign_keys are settings of the connection, not of the file, so each new
    // connection sets them again.
    executeScript("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;");
}

SqliteConnection::~SqliteConnection()
{
    // Statements go first: sqlite3_close refuses a handle that still has unfinalized ones.
    for (auto &entry : statements_)
        sqlite3_finalize(entry.second);
    sqlite3_close(db_);
}

void SqliteConnection::fail(const std::string &what) const
{
    // The extended code separates a duplicate key from other constraint failures, such as NOT
    // NULL, which stay Kind::Failure.
    const int code = sqlite3_extended_errcode(db_);
    const bool conflict = code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY;
    throw StoreError(what + ": " + sqlite3_errmsg(db_),
                     conflict ? StoreError::Kind::Conflict : StoreError::Kind::Failure);
}

sqlite3_stmt *SqliteConnection::prepare(const std::string &sql, const std::vector<Value> &params)
{
    sqlite3_stmt *statement = nullptr;
    // The key is the exact text, and entries stay until the destructor. Values belong in params:
    // pasted into the SQL, each would add an entry.
    const auto cached = statements_.find(sql);
    if (cached != statements_.end()) {
        statement = cached->second;
    } else {
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
            fail("prepare");
        statements_[sql] = statement;
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        // SQLite counts parameters from 1, so params[0] binds to index 1.
        const int index = static_cast<int>(i + 1);
        const Value &value = params[i];
        int status = SQLITE_OK;
        if (std::holds_alternative<std::nullptr_t>(value))
            status = sqlite3_bind_null(statement, index);
        else if (const auto *number = std::get_if<std::int64_t>(&value))
            status = sqlite3_bind_int64(statement, index, *number);
        else if (const auto *text = std::get_if<std::string>(&value))
            status = sqlite3_bind_text(statement, index, text->data(),
                                       static_cast<int>(text->size()), SQLITE_TRANSIENT);
        else
            status = sqlite3_bind_blob(statement, index, std::get<Blob>(value).bytes.data(),
                                       static_cast<int>(std::get<Blob>(value).bytes.size()),
                                       SQLITE_TRANSIENT);
        if (status != SQLITE_OK)
            fail("bind");
    }
    return statement;
}

std::vector<Row> SqliteConnection::query(const std::string &sql, const std::vector<Value> &params)
{
    sqlite3_stmt *statement = prepare(sql, params);
    StatementReset reset{statement};
    std::vector<Row> rows;
    const int columns = sqlite3_column_count(statement);
    for (;;) {
        const int status = sqlite3_step(statement);
        if (status == SQLITE_DONE)
            break;
        if (status != SQLITE_ROW)
            fail("step");
        std::vector<std::optional<std::string>> cells;
        cells.reserve(static_cast<std::size_t>(columns));
        for (int c = 0; c < columns; ++c) {
            if (sqlite3_column_type(statement, c) == SQLITE_NULL) {
                cells.emplace_back();
                continue;
            }
            // Numbers arrive as text too: an integer 42 becomes "42". A zero-length value gives a
            // null pointer, hence the fallback to "", which keeps it distinct from NULL.
            const auto *data = static_cast<const char *>(sqlite3_column_blob(statement, c));
            const int size = sqlite3_column_bytes(statement, c);
            cells.emplace_back(std::string(data ? data : "", static_cast<std::size_t>(size)));
        }
        rows.emplace_back(std::move(cells));
    }
    return rows;
}

std::int64_t SqliteConnection::execute(const std::string &sql, const std::vector<Value> &params)
{
    query(sql, params);
    // Counts the rows of the latest INSERT, UPDATE or DELETE on this handle; another kind of
    // statement leaves the earlier count standing.
    return sqlite3_changes(db_);
}

void SqliteConnection::executeScript(const std::string &sql)
{
    char *error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        // SQLite allocated the message, so it is copied and freed before the throw.
        const std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw StoreError("script: " + message);
    }
}

void SqliteConnection::begin(bool)
{
    // Always IMMEDIATE: a deferred transaction that later writes can fail
    // with SQLITE_BUSY at once instead of waiting its turn.
    executeScript("BEGIN IMMEDIATE");
}

void SqliteConnection::beginSnapshot()
{
    // Takes no lock yet: the snapshot is fixed by the first read, not by this call.
    executeScript("BEGIN DEFERRED");
}

void SqliteConnection::commit()
{
    executeScript("COMMIT");
}

void SqliteConnection::rollback()
{
    // SQLite may already have rolled back by itself after a serious error. Autocommit is then on
    // again, and a ROLLBACK would fail for want of a transaction.
    if (!sqlite3_get_autocommit(db_))
        executeScript("ROLLBACK");
}

std::unique_ptr<Connection> SqliteDatabase::connect() const
{
    return std::make_unique<SqliteConnection>(path_, limits_);
}
