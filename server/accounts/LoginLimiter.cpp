/*
 * Limits log-in attempts with two tables, one by name and one by address, whose entries hold a
 * count and the start of its window. `admit` tests both limits, then the room in both tables, and
 * only then counts, so a refused attempt changes no count. `succeeded` or `withdraw` later gives
 * back what an admitted attempt took. The public methods take the mutex; the private helpers rely
 * on it being held.
 */
#include "accounts/LoginLimiter.h"

#include <algorithm>

namespace {

// How long a new name or address waits while its table is full.
constexpr long fullTableWait = 60;

} // namespace

long LoginLimiter::waitFor(const Table &table, const std::string &key, int limit,
                           Clock::time_point now) const
{
    const auto found = table.entries.find(key);
    if (found == table.entries.end() || found->second.count < limit)
        return 0;
    const auto end = found->second.windowStart + limits_.window;
    if (now >= end)
        return 0;
    // Rounded up, so 0.2 seconds left gives 1: 0 would mean the attempt is admitted.
    return static_cast<long>(std::chrono::ceil<std::chrono::seconds>(end - now).count());
}

bool LoginLimiter::hasRoom(Table &table, const std::string &key, Clock::time_point now)
{
    auto &entries = table.entries;
    // A name or address already in the table needs no new entry, so a full table does not stop it.
    if (entries.size() < limits_.entries || entries.count(key))
        return true;
    if (now - table.sweptAt < std::chrono::seconds(1))
        return false;
    // Only entries whose window has ended make room.
    table.sweptAt = now;
    for (auto entry = entries.begin(); entry != entries.end();) {
        if (now >= entry->second.windowStart + limits_.window)
            entry = entries.erase(entry);
        else
            ++entry;
    }
    return entries.size() < limits_.entries;
}

void LoginLimiter::count(Table &table, const std::string &key, Clock::time_point now)
{
    Attempts &attempts = table.entries[key];
    // The window starts at its first attempt and does not slide with later ones. A new entry has
    // count 0 and starts its window here.
    if (attempts.count == 0 || now >= attempts.windowStart + limits_.window) {
        attempts.count = 0;
        attempts.windowStart = now;
    }
    ++attempts.count;
}

void LoginLimiter::giveBack(Table &table, const std::string &key)
{
    const auto found = table.entries.find(key);
    // An entry already gone is ignored, and one that falls to 0 is removed, which frees its place.
    if (found != table.entries.end() && --found->second.count <= 0)
        table.entries.erase(found);
}

long LoginLimiter::admit(const std::string &name, const std::string &address, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const long wait = std::max(waitFor(byName_, name, limits_.perName, now),
                               waitFor(byAddress_, address, limits_.perAddress, now));
    if (wait > 0)
        return wait;
    if (!hasRoom(byName_, name, now) || !hasRoom(byAddress_, address, now))
        return fullTableWait;
    count(byName_, name, now);
    count(byAddress_, address, now);
    return 0;
}

void LoginLimiter::succeeded(const std::string &name, const std::string &address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    byName_.entries.erase(name);
    giveBack(byAddress_, address);
}

void LoginLimiter::withdraw(const std::string &name, const std::string &address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    giveBack(byName_, name);
    giveBack(byAddress_, address);
}
