#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class Connection;
class Database;

// Threads that own one database connection each and run storage work, so
// that the I/O threads never wait on the database. A connection that failed
// is dropped and made again for the next job.
class StoreWorkers
{
public:
    using Work = std::function<void(Connection &)>;
    using Failed = std::function<void(std::exception_ptr)>;

    StoreWorkers(const Database &database, int threads, std::size_t maxQueued);
    ~StoreWorkers();
    StoreWorkers(const StoreWorkers &) = delete;
    StoreWorkers &operator=(const StoreWorkers &) = delete;

    // Queues `work`; `failed` gets what it (or connecting) threw. Returns
    // false, running neither, when the queue is full.
    bool post(Work work, Failed failed);
    void stop();

private:
    struct Job
    {
        Work work;
        Failed failed;
    };
    void loop();
    static void fail(Job &job, const std::exception_ptr &error);

    const Database &database_;
    std::size_t maxQueued_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};
