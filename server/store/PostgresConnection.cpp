/*
 * Runs the shared SQL through libpq. query and execute both go through run, which lays the
 * parameters out as C arrays, prepares the statement or finds it by its SQL text, executes it and
 * copies the result into rows; scripts and transaction commands go through executeScript instead.
 * Failures are thrown as StoreError. Two members tie the calls together: statements_ lists what
 * the current session has prepared and is worthless once that session is gone, and inTransaction_
 * keeps run from reconnecting halfway through a transaction.
 */
#include "store/PostgresConnection.h"

#include "store/StoreError.h"

#include <libpq-fe.h>

#include <cstring>

namespace {

const Oid byteaType = 17;

// Only a "?" outside single quotes is a placeholder: "a = ? AND b = '?'" becomes "a = $1 AND b =
// '?'". A doubled quote inside a literal flips the flag twice and so leaves it as it was.
std::string numbered(const std::string &sql)
{
    std::string out;
    int next = 1;
    bool quoted = false;
    for (char c : sql) {
        if (c == '\'')
            quoted = !quoted;
        if (c == '?' && !quoted)
            out += "$" + std::to_string(next++);
        else
            out += c;
    }
    return out;
}

int hexDigit(char c)
{
    // Setting bit 0x20 folds a letter to lower case: 'B' becomes 'b', and 'b' - 'a' + 10 is 11.
    // Nothing is checked here, so the caller must pass hexadecimal digits only.
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// bytea arrives in text results as "\x" followed by hexadecimal digits.
std::string unhex(const char *text, int length)
{
    std::string bytes;
    if (length < 2 || text[0] != '\\' || text[1] != 'x')
        return std::string(text, static_cast<std::size_t>(length));
    bytes.reserve(static_cast<std::size_t>(length - 2) / 2);
    // Two digits make one byte: "4a" gives 4 * 16 + 10 = 74.
    for (int i = 2; i + 1 < length; i += 2)
        bytes += static_cast<char>(hexDigit(text[i]) * 16 + hexDigit(text[i + 1]));
    return bytes;
}

// Clears the result on every way out of the scope, a throw included; PQclear accepts null.
struct ResultGuard
{
    PGresult *result;
    ~ResultGuard() { PQclear(result); }
};

} // namespace

PostgresConnection::PostgresConnection(const std::string &url, const DatabaseLimits &limits)
{
    connection_ = PQconnectdb(url.c_str());
    if (PQstatus(connection_) != CONNECTION_OK) {
        // Copied first, because PQfinish frees the text. The destructor does not run when a
        // constructor throws, so the handle is released here.
        const std::string message = PQerrorMessage(connection_);
        PQfinish(connection_);
        connection_ = nullptr;
        throw StoreError("cannot connect to PostgreSQL: " + message);
    }
    // A session idle inside a transaction is a process that stopped while
    // it held its locks: the database ends it, and its locks go.
    const std::string lockWait = std::to_string(limits.lockTimeout.count());
    const std::string running = std::to_string(limits.statementTimeout.count());
    // PostgreSQL reads these settings as milliseconds when no unit is given, which matches the
    // counts above.
    executeScript("SET client_min_messages TO warning; SET lock_timeout = " + lockWait +
                  "; SET statement_timeout = " + running +
                  "; SET idle_in_transaction_session_timeout = " + running);
}

PostgresConnection::~PostgresConnection()
{
    PQfinish(connection_);
}

std::string PostgresConnection::prepared(const std::string &sql, std::size_t paramCount)
{
    const auto found = statements_.find(sql);
    if (found != statements_.end())
        return found->second;
    // Entries are only added or all cleared together, so the size gives a name not yet used in
    // this session.
    const std::string name = "s" + std::to_string(statements_.size());
    ResultGuard guard{PQprepare(connection_, name.c_str(), numbered(sql).c_str(),
                                static_cast<int>(paramCount), nullptr)};
    if (PQresultStatus(guard.result) != PGRES_COMMAND_OK)
        throw StoreError(std::string("prepare: ") + PQerrorMessage(connection_));
    // Stored only after the server accepted the statement, so a failed one is prepared afresh next
    // time.
    statements_[sql] = name;
    return name;
}

std::vector<Row> PostgresConnection::run(const std::string &sql, const std::vector<Value> &params,
                                         std::int64_t *changed)
{
    // Reconnecting inside a transaction would run its remaining statements in a new session,
    // without the earlier ones and without BEGIN. There the statement is left to fail instead.
    if (PQstatus(connection_) != CONNECTION_OK && !inTransaction_) {
        PQreset(connection_);
        // Prepared statements belong to the session that made them; an old name would be unknown
        // to the new one.
        statements_.clear();
    }
    // Sized in advance and not resized later, because values keeps pointers into these strings
    // until the statement has run.
    std::vector<std::string> texts(params.size());
    std::vector<const char *> values(params.size());
    std::vector<int> lengths(params.size());
    std::vector<int> formats(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Value &value = params[i];
        if (std::holds_alternative<std::nullptr_t>(value)) {
            // libpq sends a null pointer as SQL NULL, whereas an empty string stays an empty
            // string.
            values[i] = nullptr;
            continue;
        }
        if (const auto *number = std::get_if<std::int64_t>(&value))
            texts[i] = std::to_string(*number);
        else if (const auto *text = std::get_if<std::string>(&value))
            texts[i] = *text;
        else {
            texts[i] = std::get<Blob>(value).bytes;
            // Format 1 is binary, where libpq goes by the length and zero bytes pass through. The
            // others stay 0, text, which is read up to its terminating zero.
            formats[i] = 1;
        }
        values[i] = texts[i].data();
        lengths[i] = static_cast<int>(texts[i].size());
    }
    const std::string name = prepared(sql, params.size());
    // The last 0 asks for results as text, which is why bytea columns have to go through unhex
    // below.
    ResultGuard guard{PQexecPrepared(connection_, name.c_str(), static_cast<int>(params.size()),
                                     values.data(), lengths.data(), formats.data(), 0)};
    const ExecStatusType status = PQresultStatus(guard.result);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        const char *state = PQresultErrorField(guard.result, PG_DIAG_SQLSTATE);
        // 23505 is PostgreSQL's code for a unique violation; callers can tell it from other
        // failures by its kind. The field is null when the server sent no code, as after a lost
        // connection.
        const bool conflict = state && std::strcmp(state, "23505") == 0;
        if (PQstatus(connection_) != CONNECTION_OK)
            statements_.clear();
        throw StoreError(std::string("statement failed: ") + PQerrorMessage(connection_),
                         conflict ? StoreError::Kind::Conflict : StoreError::Kind::Failure);
    }
    if (changed) {
        // The count arrives as text, and is empty for statements that have none.
        const char *count = PQcmdTuples(guard.result);
        *changed = count && *count ? std::atoll(count) : 0;
    }
    std::vector<Row> rows;
    const int rowCount = PQntuples(guard.result);
    const int columns = PQnfields(guard.result);
    rows.reserve(static_cast<std::size_t>(rowCount));
    for (int r = 0; r < rowCount; ++r) {
        std::vector<std::optional<std::string>> cells;
        for (int c = 0; c < columns; ++c) {
            if (PQgetisnull(guard.result, r, c)) {
                cells.emplace_back();
                continue;
            }
            const char *text = PQgetvalue(guard.result, r, c);
            const int length = PQgetlength(guard.result, r, c);
            cells.emplace_back(PQftype(guard.result, c) == byteaType
                                   ? unhex(text, length)
                                   : std::string(text, static_cast<std::size_t>(length)));
        }
        rows.emplace_back(std::move(cells));
    }
    return rows;
}

std::vector<Row> PostgresConnection::query(const std::string &sql, const std::vector<Value> &params)
{
    return run(sql, params, nullptr);
}

std::int64_t PostgresConnection::execute(const std::string &sql, const std::vector<Value> &params)
{
    std::int64_t changed = 0;
    run(sql, params, &changed);
    return changed;
}

void PostgresConnection::executeScript(const std::string &sql)
{
    ResultGuard guard{PQexec(connection_, sql.c_str())};
    const ExecStatusType status = PQresultStatus(guard.result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw StoreError(std::string("script failed: ") + PQerrorMessage(connection_));
}

void PostgresConnection::begin(bool serialized)
{
    inTransaction_ = true;
    try {
        // Serialized transactions exclude each other only because they all ask for this same key.
        // PostgreSQL frees the lock at commit or rollback, so there is no unlock call.
        executeScript(serialized ? "BEGIN; SELECT pg_advisory_xact_lock(740019)" : "BEGIN");
    } catch (const StoreError &) {
        // The write lock was not had in time: leave no transaction open.
        rollback();
        throw;
    }
}

void PostgresConnection::beginSnapshot()
{
    inTransaction_ = true;
    try {
        executeScript("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    } catch (const StoreError &) {
        rollback();
        throw;
    }
}

void PostgresConnection::commit()
{
    // Cleared before the command is sent, so that even if COMMIT throws on a lost connection, the
    // next run may reconnect.
    inTransaction_ = false;
    executeScript("COMMIT");
}

void PostgresConnection::rollback()
{
    inTransaction_ = false;
    // libpq tracks the session's state itself: if no transaction is open any more, there is
    // nothing to send.
    if (PQtransactionStatus(connection_) != PQTRANS_IDLE)
        executeScript("ROLLBACK");
}

std::unique_ptr<Connection> PostgresDatabase::connect() const
{
    // Each call opens a new session owned by the caller, and throws StoreError if the server
    // cannot be reached.
    return std::make_unique<PostgresConnection>(url_, limits_);
}
