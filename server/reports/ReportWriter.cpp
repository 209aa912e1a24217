/*
 * Queues reports from callers and stores them in batches on one background thread. submit adds to
 * the queue under the mutex and wakes the loop, which takes a batch, writes it through ReportStore
 * and then calls each report's Done with the outcome. stop refuses new reports but lets the queue
 * empty before it joins the thread.
 */
#include "reports/ReportWriter.h"

#include "http/Log.h"
#include "http/Metrics.h"
#include "reports/ReportStore.h"
#include "store/Connection.h"

#include <chrono>

// The thread starts in the initializer list and may run loop() at once, so the members the loop
// uses must be declared before thread_.
ReportWriter::ReportWriter(const Database &database, Metrics &metrics, std::size_t maxQueued,
                           std::size_t maxBatch)
    : database_(database), metrics_(metrics), maxQueued_(maxQueued), maxBatch_(maxBatch),
      thread_([this] { loop(); })
{
}

ReportWriter::~ReportWriter()
{
    stop();
}

// False means that the report was not queued and `done` will not be called. Otherwise `done` is
// called later, on the writer's thread.
bool ReportWriter::submit(UsageReport report, Done done)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || queue_.size() >= maxQueued_)
            return false;
        queue_.push_back(Pending{std::move(report), std::move(done)});
    }
    wake_.notify_one();
    return true;
}

void ReportWriter::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Lets the destructor call stop again after an explicit call.
    if (thread_.joinable())
        thread_.join();
}

void ReportWriter::loop()
{
    std::unique_ptr<Connection> connection;
    for (;;) {
        std::vector<Pending> batch;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty())
                return; // stopping, everything written
            // The batch is moved out under the lock and written without it, so submit does not
            // wait for the database. maxBatch_ must be at least 1, or the queue would never
            // shrink.
            const std::size_t count = std::min(queue_.size(), maxBatch_);
            batch.assign(std::make_move_iterator(queue_.begin()),
                         std::make_move_iterator(queue_.begin() + static_cast<long>(count)));
            queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(count));
        }
        bool stored = false;
        try {
            std::vector<UsageReport> reports;
            reports.reserve(batch.size());
            for (const Pending &pending : batch)
                reports.push_back(pending.report);
            if (!connection)
                connection = database_.connect();
            ReportStore::storeBatch(*connection, reports, std::chrono::system_clock::now());
            stored = true;
            metrics_.addReportsStored(reports.size());
        } catch (const std::exception &error) {
            // The next batch opens a new connection rather than reusing one that failed. This
            // batch is not tried again.
            connection.reset();
            logLine("perlane.reports", "a batch of " + std::to_string(batch.size()) +
                                           " reports was not stored: " + error.what());
        } catch (...) {
            connection.reset();
            logLine("perlane.reports", "a batch of " + std::to_string(batch.size()) +
                                           " reports was not stored: unknown error");
        }
        for (Pending &pending : batch)
            tell(pending, stored);
    }
}

void ReportWriter::tell(Pending &pending, bool stored)
{
    // Nothing leaves the writer's thread: it goes on with the next batch.
    try {
        pending.done(stored);
    } catch (...) {
        logLine("perlane.reports", "a report's answer could not be sent");
    }
}
