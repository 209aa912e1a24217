/*
 * Declares the PostgreSQL back end: PostgresDatabase keeps the URL and makes a new, independent
 * PostgresConnection for each connect(), and each connection has its own libpq handle and
 * statement cache.
 */
#pragma once

#include "store/Connection.h"

#include <map>

// Declared here so that users of this header do not need libpq's own.
struct pg_conn;

// PostgreSQL through libpq: "?" placeholders become $1, $2 ...; statements
// are prepared once per connection; blobs travel as binary bytea.
class PostgresConnection : public Connection
{
public:
    explicit PostgresConnection(const std::string &url);
    ~PostgresConnection() override;
    Dialect dialect() const override { return Dialect::PostgreSQL; }
    std::vector<Row> query(const std::string &sql, const std::vector<Value> &params) override;
    std::int64_t execute(const std::string &sql, const std::vector<Value> &params) override;
    void executeScript(const std::string &sql) override;
    void begin(bool serialized) override;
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
    explicit PostgresDatabase(std::string url) : url_(std::move(url)) {}
    std::unique_ptr<Connection> connect() const override;
    std::string describe() const override { return "PostgreSQL"; }

private:
    std::string url_;
};
