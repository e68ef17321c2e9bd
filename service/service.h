#pragma once
// The bookmark service's rules: one request payload in, one reply payload out.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/credential_cache.h"
#include "service/messages.h"
#include "service/metrics.h"
#include "service/password_hash.h"
#include "service/signin_limiter.h"
#include "service/store.h"

namespace RavenquillService {

struct service_config_t {
  std::string database;
  std::string address = "127.0.0.1";
  uint16_t port = 8080;
  size_t max_frame_bytes = 16u << 20;
  // A request's inflated envelope may not exceed this (stops a small payload inflating without end).
  size_t max_plain_bytes = 64u << 20;
  int idle_timeout_seconds = 30;
  int64_t min_client_version = 0;
  bool maintenance = false;
  std::string maintenance_file;  // when set, the service is in maintenance while this file exists
  std::string busy_file;         // when set, the service answers BUSY while this file exists
  int keep_versions = 10;
  size_t credential_cache_size = 10000;
  // How long an unused verified credential is remembered: above the clients' 300 s between Updates,
  // so a running client's entry lives on (up to a day from its hash).
  int credential_cache_seconds = 900;
  int threads = 0;  // I/O threads; 0: one per processor, at least 2
  int workers = 0;  // threads for database work and the rules; 0: one per processor, at least 2
  // Threads that run password hashes, and so the most hashes at once; 0: one fewer than the
  // processors, at least 1. Hashes wait for these threads, never for the workers, so a burst of
  // first sign-ins or guesses cannot hold up a request whose credential is remembered.
  int hash_threads = 0;
  // Loopback port of the metrics endpoint: -1 (the default) has none, 0 picks a free port.
  int metrics_port = -1;
  // Cost of the hash run for an unknown user name while there are no accounts. With accounts it is
  // the cost most of their hashes use, so the answer takes as long as for a wrong password.
  int unknown_user_iterations = default_pbkdf2_iterations;
  limiter_config_t limiter;
};

// What one request did, for the request log (never any secret).
struct request_outcome_t {
  std::string user;
  std::string operation = "-";
  std::string status;
  int64_t version = 0;
  int hash_iterations = 0;  // cost of the password check this request ran (0: none, or remembered)
  long long delay_ms = 0;   // time the sign-in limiter held the request
  std::string note;         // an extra remark for the log (the limiter's counts)
  // Whether failures of this (account, address) may be counted somewhere, so a success clears them
  // (the server's limiter step finds out; without it, assume so).
  bool pair_failures_seen = true;
};

// A request between its steps (see handle_request): what the sign-in found and what comes next.
struct signin_t {
  enum class next_t { answered, hash, finish } next = next_t::answered;
  service_reply_t reply;        // when answered: the reply
  bool known = false;           // the name is an account's
  user_record_t user;           // the account read at the start
  password_record_t against;    // the record the password is checked against (the account's or a dummy)
  bool verified = false;
};

class bookmark_service {
public:
  bookmark_service(service_config_t config, store_pool& stores,
                   credential_cache::clock_fn clock = credential_cache::clock_fn());

  // The whole request in one call, without the limiter's wait (the server waits between the steps
  // below instead). address: the client's address for the sign-in limiter.
  std::vector<char> handle_payload(std::vector<char> payload, request_outcome_t& outcome,
                                   const std::string& address = std::string());

  // Step 1: opens and reads a payload. False when it cannot be read; reply is then the answer.
  bool read_payload(std::vector<char> payload, service_request_t& request, service_reply_t& reply,
                    request_outcome_t& outcome);
  // Step 2: how long the sign-in limiter holds this request before its password is checked.
  std::chrono::milliseconds signin_delay(const service_request_t& request, const std::string& address,
                                         request_outcome_t* outcome = nullptr);
  // Step 3: the rules, in one call (the password hash on the calling thread) ...
  service_reply_t handle_request(const service_request_t& request, request_outcome_t& outcome,
                                 const std::string& address = std::string());
  // ... or in three, so the server runs the hash on threads of its own: the account's read and the
  // credential cache; the hash, when the cache did not know the password (touches nothing shared);
  // the limiter's counts and the operation.
  signin_t begin_request(const service_request_t& request, request_outcome_t& outcome);
  static void check_password(const service_request_t& request, signin_t& signin);
  service_reply_t finish_request(const service_request_t& request, signin_t& signin, request_outcome_t& outcome,
                                 const std::string& address);

  service_metrics& metrics() { return metrics_; }

  bool in_maintenance() const;
  bool too_busy() const;
  const service_config_t& config() const { return config_; }

  // The date text stored with a version: UTC "YYYY-MM-DD HH:MM:SS".
  static std::string date_text(std::chrono::system_clock::time_point t);

private:
  signin_counts_t count_failure(bookmark_store& store, const std::string& account, const std::string& address);
  void count_success(bookmark_store& store, const std::string& account, const std::string& address,
                     bool pair_failures_seen);
  void database_failed(bookmark_store& store, request_outcome_t& outcome);
  password_record_t dummy_record(bookmark_store& store);

  service_config_t config_;
  store_pool& stores_;
  credential_cache credentials_;
  signin_limiter limiter_;
  service_metrics metrics_;
  // Verified against for unknown users, so both refusals cost the same; its cost follows the
  // accounts' and is looked up again after a while (accounts are added by another process).
  std::mutex dummy_mutex_;
  password_record_t dummy_;
  std::chrono::steady_clock::time_point dummy_checked_{};
};

// Escapes a user-supplied text for a single log line (controls, quotes and backslashes).
std::string log_escape(const std::string& s);

}  // namespace RavenquillService
