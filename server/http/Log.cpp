/*
 * Writes diagnostics straight to standard error and gathers access lines in memory for a
 * background thread to write to standard output. Both kinds get a UTC time stamp from a per-thread
 * cache, so formatting needs no lock. The access log and its thread start at first use and end
 * with a last flush at program exit.
 */
#include "http/Log.h"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

// One write() per line, so that lines of several threads never mix.
void writeLine(int fd, const std::string &line)
{
    const char *data = line.data();
    std::size_t left = line.size();
    // write() may take only part of the data, so the loop goes on from there; on an error the rest
    // is dropped.
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written <= 0)
            return;
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

} // namespace

namespace {

// Now in UTC as text, formatted at most once a second by each thread.
struct NowText
{
    // Zero differs from the present time, so the first call always formats.
    std::time_t second = 0;
    std::string text;
};

const std::string &formattedNow(NowText &cache, const char *format)
{
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    if (now != cache.second) {
        std::tm utc{};
        gmtime_r(&now, &utc);
        char text[40];
        std::strftime(text, sizeof text, format, &utc);
        cache.text = text;
        cache.second = now;
    }
    return cache.text;
}

} // namespace

std::string isoTimeNow()
{
    thread_local NowText cache;
    return formattedNow(cache, "%Y-%m-%dT%H:%M:%SZ");
}

const std::string &httpDateNow()
{
    // A cache of its own, as the format differs from isoTimeNow(). The returned reference points
    // into the calling thread's cache, and its text changes with a later call there.
    thread_local NowText cache;
    return formattedNow(cache, "%a, %d %b %Y %H:%M:%S GMT");
}

void logLine(const std::string &category, const std::string &text)
{
    writeLine(STDERR_FILENO, isoTimeNow() + " " + category + ": " + text + "\n");
}

namespace {

// Access lines are gathered and written a few times a second by one
// thread, not with a system call per request.
class AccessLog
{
public:
    AccessLog() : thread_([this] { loop(); }) {}
    ~AccessLog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    void add(const std::string &line)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_ += line;
        if (pending_.size() > 256 * 1024)
            wake_.notify_one();
    }
    void flush()
    {
        std::string out;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Swapping under the lock leaves the slow write outside it, so add() doesn't wait for
            // output.
            out.swap(pending_);
        }
        if (!out.empty())
            writeLine(STDOUT_FILENO, out);
    }

private:
    void loop()
    {
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex_);
            const bool stop =
                wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_; });
            // flush() locks the same mutex, which would deadlock if still held here. `stop` is
            // tested only after the flush, so lines added before stopping are still written.
            lock.unlock();
            flush();
            if (stop)
                return;
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string pending_;
    bool stopping_ = false;
    // Declared last so that the mutex, condition and buffer exist before loop() starts using them.
    std::thread thread_;
};

AccessLog &accessLog()
{
    static AccessLog log;
    return log;
}

} // namespace

void accessLine(const std::string &text)
{
    accessLog().add(isoTimeNow() + " " + text + "\n");
}

void flushAccessLog()
{
    accessLog().flush();
}
