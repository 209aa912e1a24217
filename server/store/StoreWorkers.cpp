#include "store/StoreWorkers.h"

#include "http/Log.h"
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
            if (queue_.empty())
                return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        std::exception_ptr error;
        try {
            if (!connection)
                connection = database_.connect();
            job.work(*connection);
        } catch (const StoreError &) {
            connection.reset();
            error = std::current_exception();
        } catch (...) {
            error = std::current_exception();
        }
        if (error)
            fail(job, error);
    }
}

void StoreWorkers::fail(Job &job, const std::exception_ptr &error)
{
    // Nothing leaves a storage thread: a fault of the failure handler itself
    // is logged, and the thread takes the next job.
    try {
        job.failed(error);
    } catch (const std::exception &fault) {
        logLine("perlane.store", std::string("a failure handler failed: ") + fault.what());
    } catch (...) {
        logLine("perlane.store", "a failure handler failed");
    }
}
