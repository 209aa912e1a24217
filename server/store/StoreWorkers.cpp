/*
 * A fixed set of threads takes jobs in order from one bounded queue, and each thread opens its
 * connection at its first job. The queue and the stop flag are shared under one mutex, which is
 * released while a job runs. Once stop() is called post() refuses new jobs, but those already
 * queued still run before the threads are joined.
 */
#include "store/StoreWorkers.h"

#include "store/Connection.h"
#include "store/StoreError.h"

StoreWorkers::StoreWorkers(const Database &database, int threads, std::size_t maxQueued)
    : database_(database), maxQueued_(maxQueued)
{
    for (int i = 0; i < threads; ++i)
        threads_.emplace_back([this] { loop(); });
}

StoreWorkers::~StoreWorkers()
{
    stop();
}

bool StoreWorkers::post(Work work, Failed failed)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || queue_.size() >= maxQueued_)
            return false;
        queue_.push_back(Job{std::move(work), std::move(failed)});
    }
    wake_.notify_one();
    return true;
}

void StoreWorkers::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto &thread : threads_)
        if (thread.joinable())
            thread.join();
}

void StoreWorkers::loop()
{
    std::unique_ptr<Connection> connection;
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // The wait ends with an empty queue only when stopping.
            if (queue_.empty())
                return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            if (!connection)
                connection = database_.connect();
            job.work(*connection);
        } catch (const StoreError &) {
            // Other exceptions keep the connection for the next job.
            connection.reset();
            job.failed(std::current_exception());
        } catch (...) {
            job.failed(std::current_exception());
        }
    }
}
