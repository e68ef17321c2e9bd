/*
 * Counts requests and builds latency histograms under one mutex, then renders them with atomic
 * hash and database-error counters as a Prometheus text exposition. request_done is the only
 * writer of the two maps, and render reads them under the same lock, so a scrape sees each request
 * either fully counted or not at all. The atomic counters are read without that lock, so they can
 * be a moment apart from the maps.
 */
#include "service/metrics.h"

#include <sstream>

namespace RavenquillService {

namespace {

// A label value as the text format wants it: backslash, double quote and newline escaped.
std::string label_value(const std::string& s) {
  std::string out;
  for (char c : s) {
    // Example: the value a"b is written as a\"b, so a value cannot end its own quoted label early.
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string number(double v) {
  std::ostringstream s;
  // Nine significant digits in the default float format keep bounds short: 0.005 prints as 0.005
  // and 30.0 as 30.
  s.precision(9);
  s << v;
  return s.str();
}

}  // namespace

void service_metrics::request_done(const std::string& operation, const std::string& status, double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty status is stored as "-", so no series carries an empty label value.
  ++requests_[{operation, status.empty() ? std::string("-") : status}];
  histogram_t& h = latency_[operation];
  // Each observation goes only into the first bucket whose bound it does not exceed: 0.07 s lands
  // at index 4 (0.1). A value above 30 s fills no bucket and shows only in count, which render
  // uses for +Inf.
  for (size_t i = 0; i < latency_bounds.size(); ++i)
    if (seconds <= latency_bounds[i]) {
      ++h.buckets[i];
      break;
    }
  ++h.count;
  h.sum += seconds;
}

std::string service_metrics::render() const {
  std::ostringstream out;
  std::lock_guard<std::mutex> lock(mutex_);
  out << "# HELP ravenquill_requests_total Requests answered, by operation and status.\n"
      << "# TYPE ravenquill_requests_total counter\n";
  for (const auto& [key, n] : requests_)
    out << "ravenquill_requests_total{operation=\"" << label_value(key.first) << "\",status=\""
        << label_value(key.second) << "\"} " << n << "\n";

  out << "# HELP ravenquill_request_duration_seconds Time from a request's last byte to its reply.\n"
      << "# TYPE ravenquill_request_duration_seconds histogram\n";
  for (const auto& [operation, h] : latency_) {
    const std::string op = label_value(operation);
    // Buckets are stored per bound and summed here into the cumulative counts the format expects:
    // a single 0.07 s request reads 0 for le=0.05 and 1 for le=0.1 and every later bound.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < latency_bounds.size(); ++i) {
      cumulative += h.buckets[i];
      out << "ravenquill_request_duration_seconds_bucket{operation=\"" << op << "\",le=\"" << number(latency_bounds[i])
          << "\"} " << cumulative << "\n";
    }
    out << "ravenquill_request_duration_seconds_bucket{operation=\"" << op << "\",le=\"+Inf\"} " << h.count << "\n"
        << "ravenquill_request_duration_seconds_sum{operation=\"" << op << "\"} " << number(h.sum) << "\n"
        << "ravenquill_request_duration_seconds_count{operation=\"" << op << "\"} " << h.count << "\n";
  }

  out << "# HELP ravenquill_password_hashes_queued Password hashes waiting for a hashing thread.\n"
      << "# TYPE ravenquill_password_hashes_queued gauge\n"
      << "ravenquill_password_hashes_queued " << hashes_queued_.load() << "\n"
      << "# HELP ravenquill_password_hashes_running Password hashes being computed.\n"
      << "# TYPE ravenquill_password_hashes_running gauge\n"
      << "ravenquill_password_hashes_running " << hashes_running_.load() << "\n"
      << "# HELP ravenquill_password_hashes_total Password hashes computed.\n"
      << "# TYPE ravenquill_password_hashes_total counter\n"
      << "ravenquill_password_hashes_total " << hashes_total_.load() << "\n"
      << "# HELP ravenquill_database_errors_total Requests answered with a service error because the database failed.\n"
      << "# TYPE ravenquill_database_errors_total counter\n"
      << "ravenquill_database_errors_total " << database_errors_.load() << "\n";
  return out.str();
}

}  // namespace RavenquillService
