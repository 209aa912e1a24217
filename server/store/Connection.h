#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// Bytes bound as a BLOB (SQLite) or bytea (PostgreSQL), not as text.
struct Blob
{
    std::string bytes;
};

using Value = std::variant<std::nullptr_t, std::int64_t, std::string, Blob>;

// One result row: every column as text (NULL as nothing), blobs as raw bytes.
class Row
{
public:
    explicit Row(std::vector<std::optional<std::string>> cells) : cells_(std::move(cells)) {}
    bool isNull(std::size_t column) const { return !cells_.at(column).has_value(); }
    std::string text(std::size_t column) const { return cells_.at(column).value_or(""); }
    std::int64_t integer(std::size_t column) const;
    std::optional<std::int64_t> optionalInteger(std::size_t column) const;

private:
    std::vector<std::optional<std::string>> cells_;
};

enum class Dialect
{
    SQLite,
    PostgreSQL
};

// One connection to the database, used by one thread at a time. SQL is
// written once for both back ends, with "?" placeholders and the features
// both share (ON CONFLICT, RETURNING).
class Connection
{
public:
    virtual ~Connection() = default;
    virtual Dialect dialect() const = 0;
    virtual std::vector<Row> query(const std::string &sql,
                                   const std::vector<Value> &params = {}) = 0;
    // Runs a statement; returns the number of rows it changed.
    virtual std::int64_t execute(const std::string &sql, const std::vector<Value> &params = {}) = 0;
    // Several statements without parameters (migrations).
    virtual void executeScript(const std::string &sql) = 0;
    // A transaction; `serialized` ones run one at a time across every
    // process sharing the database (SQLite: BEGIN IMMEDIATE; PostgreSQL: an
    // advisory lock held until the end of the transaction).
    virtual void begin(bool serialized) = 0;
    // A read-only transaction whose statements all see the database as it
    // was at its first one (SQLite: a deferred transaction in WAL mode;
    // PostgreSQL: REPEATABLE READ). Takes no lock.
    virtual void beginSnapshot() = 0;
    virtual void commit() = 0;
    virtual void rollback() = 0;
};

// Commits when asked, rolls back otherwise (also when an exception leaves the scope).
class Transaction
{
public:
    Transaction(Connection &connection, bool serialized);
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    void commit();

private:
    Connection &connection_;
    bool open_ = true;
};

// Reads that must agree with each other (a draft's rows and its revision),
// ended when the scope ends.
class Snapshot
{
public:
    explicit Snapshot(Connection &connection);
    ~Snapshot();
    Snapshot(const Snapshot &) = delete;
    Snapshot &operator=(const Snapshot &) = delete;

private:
    Connection &connection_;
};

// How long a statement may wait for a lock (SQLite: its busy time-out;
// PostgreSQL: lock_timeout) and run (PostgreSQL: statement_timeout, also the
// time a session may sit idle inside a transaction, as a process stopped
// while it holds the write lock does, before the database ends it). Past
// them the statement fails with a StoreError, answered 503.
struct DatabaseLimits
{
    std::chrono::milliseconds lockTimeout{10000};
    std::chrono::milliseconds statementTimeout{20000};
};

// Where the data lives: a SQLite file in a data folder, or a PostgreSQL URL.
class Database
{
public:
    virtual ~Database() = default;
    virtual std::unique_ptr<Connection> connect() const = 0;
    virtual std::string describe() const = 0;

    // "postgresql://..." or "postgres://..." selects PostgreSQL; anything
    // else is a SQLite file path.
    static std::unique_ptr<Database> open(const std::string &location,
                                          const DatabaseLimits &limits = DatabaseLimits());
};
