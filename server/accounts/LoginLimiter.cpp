/*
 * Counts failed log-ins in two tables, by account name and by client address, and works out how
 * long a caller must wait. Each entry is a count with the time its window began; the public
 * methods take the one mutex, and the private helpers rely on it being held already.
 */
#include "accounts/LoginLimiter.h"

long LoginLimiter::blockedFor(const Failures *failures, Clock::time_point now) const
{
    if (!failures || failures->count < maxFailures_)
        return 0;
    const auto end = failures->windowStart + window_;
    if (now >= end)
        return 0;
    // Rounded up, so that a block with 0.2 seconds left gives 1 and not 0, which would mean
    // allowed. With the defaults, five failures of which the first was 2 minutes ago give 780.
    return static_cast<long>(std::chrono::ceil<std::chrono::seconds>(end - now).count());
}

long LoginLimiter::blockedFor(const std::string &name, const std::string &address,
                              Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto named = byName_.find(name);
    const auto addressed = byAddress_.find(address);
    // Ten times the per-name allowance for one address: a counter room behind
    // one address has several people, a guesser many names.
    long wait = blockedFor(named == byName_.end() ? nullptr : &named->second, now);
    if (addressed != byAddress_.end() && addressed->second.count >= maxFailures_ * 10 &&
        now < addressed->second.windowStart + window_)
        wait = std::max<long>(wait,
                              static_cast<long>(std::chrono::ceil<std::chrono::seconds>(
                                                    addressed->second.windowStart + window_ - now)
                                                    .count()));
    return wait;
}

void LoginLimiter::record(std::map<std::string, Failures> &table, const std::string &key,
                          Clock::time_point now)
{
    if (table.size() > 100000)
        table.clear(); // a flood of made-up names must not grow memory without end
    Failures &failures = table[key];
    // A window is fixed at its first failure and later ones do not extend it. A new entry has
    // count 0 and so starts its window here.
    if (failures.count == 0 || now >= failures.windowStart + window_) {
        failures.count = 0;
        failures.windowStart = now;
    }
    ++failures.count;
}

void LoginLimiter::recordFailure(const std::string &name, const std::string &address,
                                 Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    record(byName_, name, now);
    record(byAddress_, address, now);
}

void LoginLimiter::recordSuccess(const std::string &name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    byName_.erase(name);
}
