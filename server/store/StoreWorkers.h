#pragma once

#include "http/WorkerPool.h"

#include <exception>
#include <functional>

class Connection;
class Database;

// Threads that own one database connection each and run storage work, so
// that the I/O threads never wait on the database: a WorkerPool whose jobs
// are handed their thread's connection. A connection that failed is
// dropped and made again for the next job.
class StoreWorkers
{
public:
    using Work = std::function<void(Connection &)>;
    using Failed = WorkerPool::Failed;

    StoreWorkers(const Database &database, int threads, std::size_t maxQueued);
    StoreWorkers(const StoreWorkers &) = delete;
    StoreWorkers &operator=(const StoreWorkers &) = delete;

    // Queues `work`; `failed` gets what it (or connecting) threw. Returns
    // false, running neither, when the queue is full.
    bool post(Work work, Failed failed);
    void stop();

private:
    const Database &database_;
    WorkerPool pool_; // last: its threads end before the rest goes
};
