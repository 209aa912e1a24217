#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A few threads and a bounded queue of jobs: for work that takes the
// processor for a while (decoding a picture, checking a password), so that
// it never holds the threads that answer the widgets, and under the storage
// workers (StoreWorkers). Past the bound, post() refuses and the caller
// answers that the server is busy. Nothing a job throws leaves its thread.
class WorkerPool
{
public:
    using Work = std::function<void()>;
    using Failed = std::function<void(std::exception_ptr)>;

    WorkerPool(std::string name, int threads, std::size_t maxQueued);
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // Queues `work`; `failed` gets what it threw. False, running neither,
    // when the queue is full or the pool stopped.
    bool post(Work work, Failed failed);
    void stop();

private:
    struct Job
    {
        Work work;
        Failed failed;
    };
    void loop();

    std::string name_;
    std::size_t maxQueued_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};
