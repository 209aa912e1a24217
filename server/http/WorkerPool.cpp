/*
 * Runs queued jobs, oldest first, on a fixed set of threads that share one queue, one mutex and
 * one condition variable. post() adds a job under the lock and wakes one thread; stop() sets a
 * flag, wakes them all and joins them, by which time the jobs already queued have run.
 */
#include "http/WorkerPool.h"

#include "http/Log.h"

WorkerPool::WorkerPool(std::string name, int threads, std::size_t maxQueued)
    : name_(std::move(name)), maxQueued_(maxQueued)
{
    // threads_ is the last member declared, so the mutex, the queue and the flag exist before
    // loop() uses them.
    for (int i = 0; i < std::max(1, threads); ++i)
        threads_.emplace_back([this] { loop(); });
}

WorkerPool::~WorkerPool()
{
    stop();
}

bool WorkerPool::post(Work work, Failed failed)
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

void WorkerPool::stop()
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

void WorkerPool::loop()
{
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Empty here means the pool is stopping. With the flag set and two jobs left, both
            // still run before the threads end.
            if (queue_.empty())
                return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // Nothing leaves this thread: a job's fault goes to its failure
        // handler, and a fault of that handler to the log.
        try {
            job.work();
        } catch (...) {
            try {
                job.failed(std::current_exception());
            } catch (const std::exception &error) {
                logLine("perlane.jobs", name_ + ": a failure handler failed: " + error.what());
            } catch (...) {
                logLine("perlane.jobs", name_ + ": a failure handler failed");
            }
        }
    }
}
