#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

// Counters for /metrics, in Prometheus' text format: requests by route and
// status, a latency histogram, reports stored, the data version served and
// the access-log lines dropped.
class Metrics
{
public:
    void recordRequest(const std::string &route, int status, double seconds);
    void addReportsStored(std::uint64_t count) { reportsStored_ += count; }
    void setDataVersion(std::int64_t version) { dataVersion_ = version; }
    void setConnections(const std::string &listener, std::int64_t open);
    std::string render() const;

private:
    static constexpr std::array<double, 10> bucketBounds{0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                         0.025,  0.05,  0.1,    0.5,   2.5};
    mutable std::mutex mutex_;
    std::map<std::string, std::map<int, std::uint64_t>, std::less<>> requests_;
    std::array<std::uint64_t, bucketBounds.size()> buckets_{};
    std::uint64_t latencyCount_ = 0;
    double latencySum_ = 0;
    std::map<std::string, std::int64_t> connections_;
    std::atomic<std::uint64_t> reportsStored_{0};
    std::atomic<std::int64_t> dataVersion_{0};
};
