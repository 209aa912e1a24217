/*
 * Counts what the server does and prints the totals as Prometheus text. Request counts, latency
 * and connections share one mutex, which render() holds while it reads them, so a request is
 * either in all of its figures or in none. The stored reports and the data version are atomics
 * outside that lock and may be a moment apart from the rest.
 */
#include "http/Metrics.h"

#include "http/Log.h"

#include <sstream>

void Metrics::recordRequest(const std::string &route, int status, double seconds)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = requests_.find(route);
    // A route gets its entry at its first request and keeps it, so each distinct string passed
    // here stays in memory and in the output.
    if (found == requests_.end())
        found = requests_.emplace(route, std::map<int, std::uint64_t>()).first;
    ++found->second[status];
    // Buckets are cumulative, as Prometheus expects: 0.003 s counts in 0.005 and in each larger
    // bound, seven in all; 3 s counts in none, just in the count and the sum.
    for (std::size_t i = 0; i < bucketBounds.size(); ++i)
        if (seconds <= bucketBounds[i])
            ++buckets_[i];
    ++latencyCount_;
    latencySum_ += seconds;
}

void Metrics::setConnections(const std::string &listener, std::int64_t open)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The value is the current total, not a change: the last call for a listener wins.
    connections_[listener] = open;
}

std::string Metrics::render() const
{
    std::ostringstream out;
    std::lock_guard<std::mutex> lock(mutex_);
    out << "# HELP perlane_http_requests_total Requests answered, by route and status.\n"
        << "# TYPE perlane_http_requests_total counter\n";
    for (const auto &route : requests_)
        for (const auto &status : route.second)
            out << "perlane_http_requests_total{route=\"" << route.first << "\",status=\""
                << status.first << "\"} " << status.second << "\n";
    out << "# HELP perlane_http_request_duration_seconds Time from a complete request to its "
           "answer being written.\n"
        << "# TYPE perlane_http_request_duration_seconds histogram\n";
    for (std::size_t i = 0; i < bucketBounds.size(); ++i)
        out << "perlane_http_request_duration_seconds_bucket{le=\"" << bucketBounds[i] << "\"} "
            << buckets_[i] << "\n";
    // The +Inf bucket has to equal the count, so both are printed from latencyCount_, which
    // includes answers slower than 2.5 s.
    out << "perlane_http_request_duration_seconds_bucket{le=\"+Inf\"} " << latencyCount_ << "\n"
        << "perlane_http_request_duration_seconds_sum " << latencySum_ << "\n"
        << "perlane_http_request_duration_seconds_count " << latencyCount_ << "\n";
    out << "# HELP perlane_open_connections Connections open now, by listener.\n"
        << "# TYPE perlane_open_connections gauge\n";
    for (const auto &entry : connections_)
        out << "perlane_open_connections{listener=\"" << entry.first << "\"} " << entry.second
            << "\n";
    out << "# HELP perlane_reports_stored_total Usage reports committed to the database.\n"
        << "# TYPE perlane_reports_stored_total counter\n"
        << "perlane_reports_stored_total " << reportsStored_.load() << "\n"
        << "# HELP perlane_data_version Data version of the list served to the widgets.\n"
        << "# TYPE perlane_data_version gauge\n"
        << "perlane_data_version " << dataVersion_.load() << "\n"
        << "# HELP perlane_access_log_dropped_lines_total Access-log lines dropped because "
           "standard output did not take them.\n"
        << "# TYPE perlane_access_log_dropped_lines_total counter\n"
        << "perlane_access_log_dropped_lines_total " << droppedAccessLines() << "\n";
    return out.str();
}
