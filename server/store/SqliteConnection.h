#pragma once

#include "store/Connection.h"

#include <map>

struct sqlite3;
struct sqlite3_stmt;

// SQLite in WAL mode, full synchronous commits (an answered report is on
// disk), a busy time-out (the lock time-out) so that writers queue rather
// than fail at once, and a cache of prepared statements.
class SqliteConnection : public Connection
{
public:
    SqliteConnection(const std::string &path, const DatabaseLimits &limits);
    ~SqliteConnection() override;
    Dialect dialect() const override { return Dialect::SQLite; }
    std::vector<Row> query(const std::string &sql, const std::vector<Value> &params) override;
    std::int64_t execute(const std::string &sql, const std::vector<Value> &params) override;
    void executeScript(const std::string &sql) override;
    void begin(bool serialized) override;
    void beginSnapshot() override;
    void commit() override;
    void rollback() override;

private:
    sqlite3_stmt *prepare(const std::string &sql, const std::vector<Value> &params);
    [[noreturn]] void fail(const std::string &what) const;
    sqlite3 *db_ = nullptr;
    std::map<std::string, sqlite3_stmt *> statements_;
};

class SqliteDatabase : public Database
{
public:
    SqliteDatabase(std::string path, const DatabaseLimits &limits)
        : path_(std::move(path)), limits_(limits)
    {
    }
    std::unique_ptr<Connection> connect() const override;
    std::string describe() const override { return "SQLite " + path_; }

private:
    std::string path_;
    DatabaseLimits limits_;
};
