#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

// Log-in attempts per account name and per client address, in memory. An
// attempt is counted before its password is checked, so that a flood sent
// at once is refused past the limit instead of checked. Past `perName`
// attempts for a name, or `perAddress` from an address, within `window`,
// further attempts wait until the window ends. A success forgets the name's
// count and gives the attempt back to the address.
//
// Each table has a fixed number of entries. When it is full of live entries
// a new name or address is refused for a moment: an entry is never dropped
// early, so that a flood of made-up names never resets a victim's count.
// (Filling a table takes as many password checks within one window; the
// password workers check far fewer.)
class LoginLimiter
{
public:
    using Clock = std::chrono::steady_clock;
    struct Limits
    {
        int perName = 5;
        int perAddress = 300;
        std::chrono::seconds window = std::chrono::minutes(15);
        std::size_t entries = 50000; // per table
    };

    explicit LoginLimiter(const Limits &limits) : limits_(limits) {}

    // Counts an attempt: 0 when it may go on to the password check, else
    // the seconds to wait (and nothing is counted).
    long admit(const std::string &name, const std::string &address, Clock::time_point now);
    // The password was right.
    void succeeded(const std::string &name, const std::string &address);
    // The attempt was never checked (the server was busy): given back.
    void withdraw(const std::string &name, const std::string &address);

private:
    struct Attempts
    {
        int count = 0;
        Clock::time_point windowStart;
    };
    struct Table
    {
        std::unordered_map<std::string, Attempts> entries;
        Clock::time_point sweptAt; // ended windows are swept at most once a second
    };

    long waitFor(const Table &table, const std::string &key, int limit,
                 Clock::time_point now) const;
    bool hasRoom(Table &table, const std::string &key, Clock::time_point now);
    void count(Table &table, const std::string &key, Clock::time_point now);
    static void giveBack(Table &table, const std::string &key);

    Limits limits_;
    std::mutex mutex_;
    Table byName_;
    Table byAddress_;
};
