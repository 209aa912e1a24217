/*
 * Holds what both back ends share: numbers read from text cells, the scope guards for transactions
 * and snapshots, and the choice of back end. The guards begin in their constructor and keep only a
 * reference, so the connection must outlive them.
 */
#include "store/Connection.h"

#include "store/PostgresConnection.h"
#include "store/SqliteConnection.h"
#include "store/StoreError.h"

#include <cstdlib>

std::int64_t Row::integer(std::size_t column) const
{
    // NULL reads as 0, as MAX over an empty table does; use optionalInteger where the two must
    // differ.
    return optionalInteger(column).value_or(0);
}

std::optional<std::int64_t> Row::optionalInteger(std::size_t column) const
{
    if (isNull(column))
        return std::nullopt;
    const std::string &text = *cells_.at(column);
    char *end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str())
        throw StoreError("column " + std::to_string(column) + " is not a number: " + text);
    return value;
}

Transaction::Transaction(Connection &connection, bool serialized) : connection_(connection)
{
    connection_.begin(serialized);
}

Transaction::~Transaction()
{
    if (!open_)
        return;
    // The destructor may run while another exception unwinds the stack, and a second one escaping
    // would end the process.
    try {
        connection_.rollback();
    } catch (...) {
        // The connection is already broken; its owner will see it on next use.
    }
}

void Transaction::commit()
{
    connection_.commit();
    // Reached only if the commit did not throw; otherwise the destructor still rolls back.
    open_ = false;
}

Snapshot::Snapshot(Connection &connection) : connection_(connection)
{
    connection_.beginSnapshot();
}

Snapshot::~Snapshot()
{
    try {
        connection_.rollback();
    } catch (...) {
        // As for a transaction: the connection's owner sees a broken one on next use.
    }
}

std::unique_ptr<Database> Database::open(const std::string &location, const DatabaseLimits &limits)
{
    if (location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0)
        return std::make_unique<PostgresDatabase>(location, limits);
    return std::make_unique<SqliteDatabase>(location, limits);
}
