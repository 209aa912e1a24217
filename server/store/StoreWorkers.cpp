#include "store/StoreWorkers.h"

#include "store/Connection.h"
#include "store/StoreError.h"

#include <memory>

namespace {

// The connection of the storage thread running this code: each thread of a
// pool belongs to that pool alone, and ends its connection when it ends.
thread_local std::unique_ptr<Connection> threadConnection;

} // namespace

StoreWorkers::StoreWorkers(const Database &database, int threads, std::size_t maxQueued)
    : database_(database), pool_("storage", threads, maxQueued)
{
}

bool StoreWorkers::post(Work work, Failed failed)
{
    return pool_.post(
        [this, work = std::move(work)] {
            try {
                if (!threadConnection)
                    threadConnection = database_.connect();
                work(*threadConnection);
            } catch (const StoreError &) {
                threadConnection.reset();
                throw;
            }
        },
        std::move(failed));
}

void StoreWorkers::stop()
{
    pool_.stop();
}
