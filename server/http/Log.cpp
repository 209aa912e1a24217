#include "http/Log.h"

#include <chrono>
#include <ctime>
#include <unistd.h>

namespace {

// One write() per line, so that lines of several threads never mix.
void writeLine(int fd, const std::string &line)
{
    const char *data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written <= 0)
            return;
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

} // namespace

std::string isoTimeNow()
{
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

void logLine(const std::string &category, const std::string &text)
{
    writeLine(STDERR_FILENO, isoTimeNow() + " " + category + ": " + text + "\n");
}

void accessLine(const std::string &text)
{
    writeLine(STDOUT_FILENO, isoTimeNow() + " " + text + "\n");
}
