#pragma once

#include "store/Connection.h"

#include <map>

// Declared here so that users of this header do not need libpq's own.
struct pg_conn;

// PostgreSQL through libpq: "?" placeholders become $1, $2 ...; statements
// are prepared once per connection; blobs travel as binary bytea. Each
// session sets the lock and statement time-outs, so that a process stopped
// while it holds the write lock holds nobody else for long.
class PostgresConnection : public Connection
{
public:
    PostgresConnection(const std::string &url, const DatabaseLimits &limits);
    ~PostgresConnection() override;
    Dialect dialect() const override { return Dialect::PostgreSQL; }
    std::vector<Row> query(const std::string &sql, const std::vector<Value> &params) override;
    std::int64_t execute(const std::string &sql, const std::vector<Value> &params) override;
    void executeScript(const std::string &sql) override;
    void begin(bool serialized) override;
    void beginSnapshot() override;
    void commit() override;
    void rollback() override;

private:
    std::string prepared(const std::string &sql, std::size_t paramCount);
    std::vector<Row> run(const std::string &sql, const std::vector<Value> &params,
                         std::int64_t *changed);
    pg_conn *connection_ = nullptr;
    // From the SQL as the caller wrote it, with "?", to the prepared name; valid for the current
    // session only.
    std::map<std::string, std::string> statements_;
    // While true, run() does not reopen a lost connection.
    bool inTransaction_ = false;
};

class PostgresDatabase : public Database
{
public:
    PostgresDatabase(std::string url, const DatabaseLimits &limits)
        : url_(std::move(url)), limits_(limits)
    {
    }
    std::unique_ptr<Connection> connect() const override;
    std::string describe() const override { return "PostgreSQL"; }

private:
    std::string url_;
    DatabaseLimits limits_;
};
