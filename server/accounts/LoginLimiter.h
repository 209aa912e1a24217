#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

// Failed log-ins per account name and per client address, in memory: past
// `maxFailures` within `window`, further attempts are refused until the
// oldest failure leaves the window.
class LoginLimiter
{
public:
    using Clock = std::chrono::steady_clock;
    explicit LoginLimiter(int maxFailures = 5,
                          std::chrono::seconds window = std::chrono::minutes(15))
        : maxFailures_(maxFailures), window_(window)
    {
    }
    // Seconds to wait before another attempt, 0 when one is allowed now.
    long blockedFor(const std::string &name, const std::string &address, Clock::time_point now);
    void recordFailure(const std::string &name, const std::string &address, Clock::time_point now);
    void recordSuccess(const std::string &name);

private:
    struct Failures
    {
        int count = 0;
        Clock::time_point windowStart;
    };
    long blockedFor(const Failures *failures, Clock::time_point now) const;
    void record(std::map<std::string, Failures> &table, const std::string &key,
                Clock::time_point now);
    int maxFailures_;
    std::chrono::seconds window_;
    std::mutex mutex_;
    std::map<std::string, Failures> byName_;
    std::map<std::string, Failures> byAddress_;
};
