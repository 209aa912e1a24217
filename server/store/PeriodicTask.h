#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class Connection;
class Database;

// Runs `work` at once and then every `interval` on a thread of its own with
// its own connection, until destroyed. A failed run is logged and the
// connection made again next time.
class PeriodicTask
{
public:
    PeriodicTask(std::string name, const Database &database, std::chrono::milliseconds interval,
                 std::function<void(Connection &)> work);
    ~PeriodicTask();
    PeriodicTask(const PeriodicTask &) = delete;
    PeriodicTask &operator=(const PeriodicTask &) = delete;

private:
    void loop();
    std::string name_;
    const Database &database_;
    std::chrono::milliseconds interval_;
    std::function<void(Connection &)> work_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};
