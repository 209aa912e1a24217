/*
 * Decides under one lock whether an address may make another request, judging by its count in the
 * current window.
 */
#include "reports/AddressRateLimiter.h"

bool AddressRateLimiter::allow(const std::string &address, Clock::time_point now)
{
    // Zero or a negative limit turns limiting off.
    if (perMinute_ <= 0)
        return true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (windows_.size() > 200000)
        windows_.clear();
    Window &window = windows_[address];
    if (window.count == 0 || now - window.start >= std::chrono::minutes(1)) {
        window.start = now;
        window.count = 0;
    }
    return ++window.count <= perMinute_;
}
