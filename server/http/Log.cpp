#include "http/Log.h"

#include "publish/TextRules.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <poll.h>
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

const std::string &isoTimeNowText()
{
    thread_local NowText cache;
    return formattedNow(cache, "%Y-%m-%dT%H:%M:%SZ");
}

} // namespace

std::string isoTimeNow()
{
    return isoTimeNowText();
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
    std::string line = TextRules::repairedUtf8(text, 4096);
    for (char &c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    writeLine(STDERR_FILENO, isoTimeNow() + " " + category + ": " + line + "\n");
}

namespace {

// Writes whole lines of `text` to `fd`, at most PIPE_BUF bytes at a time and
// only when poll() says it is writable, so that a reader that stopped reading
// never holds the writer for long. Returns the bytes left unwritten after
// `patience` without progress.
std::size_t writeWithin(int fd, const std::string &text, std::chrono::milliseconds patience)
{
    std::size_t done = 0;
    while (done < text.size()) {
        pollfd ready{fd, POLLOUT, 0};
        if (::poll(&ready, 1, static_cast<int>(patience.count())) <= 0)
            break;
        std::size_t length = std::min<std::size_t>(text.size() - done, PIPE_BUF);
        if (done + length < text.size()) {
            const auto lineEnd = text.rfind('\n', done + length - 1);
            if (lineEnd != std::string::npos && lineEnd >= done)
                length = lineEnd + 1 - done;
        }
        const ssize_t written = ::write(fd, text.data() + done, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        done += static_cast<std::size_t>(written);
    }
    return text.size() - done;
}

// Access lines are gathered and written a few times a second by one
// thread, not with a system call per request. The gathered text has a
// bound: when standard output is not read, lines are dropped and counted
// instead of growing memory.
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
    // "<time> <text>\n", appended in place: no line is put together twice.
    void add(const std::string &text)
    {
        const std::string &now = isoTimeNowText();
        const std::size_t size = now.size() + text.size() + 2;
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (pending_.size() + size > limit_) {
                ++dropped_;
                return;
            }
            pending_ += now;
            pending_ += ' ';
            pending_ += text;
            pending_ += '\n';
            // Past a quarter of the bound, the writer is woken once.
            wake = pending_.size() > limit_ / 4 && !wakeSent_;
            wakeSent_ = wakeSent_ || wake;
        }
        if (wake)
            wake_.notify_one();
    }
    void flush()
    {
        std::lock_guard<std::mutex> writing(writeMutex_);
        {
            // The two buffers trade places and keep their room: gathering
            // never grows a buffer again once it has held a busy second.
            std::lock_guard<std::mutex> lock(mutex_);
            writing_.swap(pending_);
            wakeSent_ = false;
        }
        if (writing_.empty())
            return;
        const std::size_t left = writeWithin(STDOUT_FILENO, writing_, std::chrono::seconds(1));
        if (left > 0)
            dropped_ += static_cast<std::uint64_t>(
                std::count(writing_.end() - static_cast<long>(left), writing_.end(), '\n'));
        writing_.clear();
    }
    void setLimit(std::size_t bytes)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        limit_ = bytes;
    }
    std::uint64_t dropped() const { return dropped_.load(); }

private:
    void loop()
    {
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex_);
            // A few times a second, or at once when add() wakes it.
            wake_.wait_for(lock, std::chrono::milliseconds(200),
                           [this] { return stopping_ || wakeSent_; });
            const bool stop = stopping_;
            lock.unlock();
            try {
                flush();
            } catch (...) {
                // Out of memory while swapping buffers: the lines are lost, the thread stays.
            }
            if (stop)
                return;
        }
    }
    std::mutex mutex_;
    std::mutex writeMutex_; // one writer at a time: the thread, or the final flush
    std::condition_variable wake_;
    std::string pending_;
    std::string writing_; // under writeMutex_
    bool wakeSent_ = false;
    std::size_t limit_ = 1024 * 1024;
    std::atomic<std::uint64_t> dropped_{0};
    bool stopping_ = false;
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
    accessLog().add(text);
}

void flushAccessLog()
{
    accessLog().flush();
}

void setAccessLogLimit(std::size_t bytes)
{
    accessLog().setLimit(bytes);
}

std::uint64_t droppedAccessLines()
{
    return accessLog().dropped();
}
