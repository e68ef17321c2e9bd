#pragma once
// The service's counters for a metrics scraper, in the Prometheus text format: requests by
// operation and status, request latency by operation, password hashes waiting and running, and
// database errors. Labels hold only fixed names (operations, status names), never a user name or
// anything else a client sends.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace RavenquillService {

class service_metrics {
public:
  // Upper bounds of the latency buckets, in seconds (the last bucket, +Inf, is implied).
  static constexpr std::array<double, 12> latency_bounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                         0.5,   1.0,  2.5,   5.0,  10.0, 30.0};

  // One answered request: its operation ("Update", "Commit", "OverWrite", or "-" when unread),
  // its status name and the time from its last byte in to its reply.
  void request_done(const std::string& operation, const std::string& status, double seconds);
  void database_error() { ++database_errors_; }
  void hash_queued() { ++hashes_queued_; }
  void hash_started() {
    --hashes_queued_;
    ++hashes_running_;
  }
  void hash_finished() {
    --hashes_running_;
    ++hashes_total_;
  }

  // Hashes waiting or running now.
  int64_t hashes_in_flight() const { return hashes_queued_.load() + hashes_running_.load(); }

  // The whole exposition, one scrape.
  std::string render() const;

private:
  struct histogram_t {
    std::array<uint64_t, latency_bounds.size()> buckets{};  // each bound's own bucket, summed when rendered
    uint64_t count = 0;
    double sum = 0;
  };

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, uint64_t> requests_;
  std::map<std::string, histogram_t> latency_;
  std::atomic<uint64_t> database_errors_{0};
  std::atomic<int64_t> hashes_queued_{0};
  std::atomic<int64_t> hashes_running_{0};
  std::atomic<uint64_t> hashes_total_{0};
};

}  // namespace RavenquillService
