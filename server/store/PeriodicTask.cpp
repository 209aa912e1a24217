/*
 * Calls one function over and over on its own thread, keeping the connection from run to run while
 * they succeed. The destructor sets stopping_, wakes the thread and joins it, so it waits for a
 * run in progress to finish.
 */
#include "store/PeriodicTask.h"

#include "http/Log.h"
#include "store/Connection.h"

// thread_ is the last member declared, so the mutex, the condition variable and stopping_ exist
// before loop() starts to use them.
PeriodicTask::PeriodicTask(std::string name, const Database &database,
                           std::chrono::milliseconds interval,
                           std::function<void(Connection &)> work)
    : name_(std::move(name)), database_(database), interval_(interval), work_(std::move(work)),
      thread_([this] { loop(); })
{
}

PeriodicTask::~PeriodicTask()
{
    {
        // Set under the mutex, so the change cannot slip between the loop's test and its wait and
        // leave the wake-up unseen.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void PeriodicTask::loop()
{
    std::unique_ptr<Connection> connection;
    std::string lastError;
    for (;;) {
        try {
            if (!connection)
                connection = database_.connect();
            work_(*connection);
            // After a success, the same failure is logged again if it returns.
            lastError.clear();
        } catch (const std::exception &error) {
            connection.reset();
            // Once per distinct failure, not every interval.
            if (error.what() != lastError)
                logLine("perlane.jobs", name_ + " failed: " + error.what());
            lastError = error.what();
        } catch (...) {
            connection.reset();
            if (lastError != "unknown error")
                logLine("perlane.jobs", name_ + " failed with an unknown error");
            lastError = "unknown error";
        }
        std::unique_lock<std::mutex> lock(mutex_);
        // The interval runs from the end of one run to the start of the next.
        if (wake_.wait_for(lock, interval_, [this] { return stopping_; }))
            return;
    }
}
