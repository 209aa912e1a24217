#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

// At most `perMinute` requests per client address and minute, counted in
// fixed one-minute windows; the table is dropped whole when it grows past a
// bound, so a flood from many addresses cannot grow memory.
class AddressRateLimiter
{
public:
    using Clock = std::chrono::steady_clock;
    explicit AddressRateLimiter(int perMinute) : perMinute_(perMinute) {}
    bool allow(const std::string &address, Clock::time_point now);

private:
    struct Window
    {
        Clock::time_point start;
        int count = 0;
    };
    int perMinute_;
    std::mutex mutex_;
    std::unordered_map<std::string, Window> windows_;
};
