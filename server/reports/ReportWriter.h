#pragma once

#include "reports/UsageReport.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class Database;
class Metrics;

// Group commit: reports wait in a queue; one thread writes everything queued
// so far in one transaction and then tells each sender whether its report
// is committed. One commit per batch, not per report, so that "answer 200
// only once committed" and a high report rate both hold.
class ReportWriter
{
public:
    using Done = std::function<void(bool stored)>;

    ReportWriter(const Database &database, Metrics &metrics, std::size_t maxQueued = 20000,
                 std::size_t maxBatch = 2000);
    ~ReportWriter();
    ReportWriter(const ReportWriter &) = delete;
    ReportWriter &operator=(const ReportWriter &) = delete;

    // False (and `done` never called) when the queue is full.
    bool submit(UsageReport report, Done done);
    void stop();

private:
    struct Pending
    {
        UsageReport report;
        Done done;
    };
    void loop();
    static void tell(Pending &pending, bool stored);

    const Database &database_;
    Metrics &metrics_;
    std::size_t maxQueued_;
    std::size_t maxBatch_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Pending> queue_;
    bool stopping_ = false;
    std::thread thread_;
};
