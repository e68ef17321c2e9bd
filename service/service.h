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
  int keep_versions = 10;
  size_t credential_cache_size = 10000;
  int credential_cache_seconds = 300;
  int threads = 0;  // I/O threads; 0: one per processor, at least 2
  int workers = 0;  // threads for password hashes and database work; 0: one per processor, at least 2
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
  std::chrono::milliseconds signin_delay(const service_request_t& request, const std::string& address);
  // Step 3: the rules.
  service_reply_t handle_request(const service_request_t& request, request_outcome_t& outcome,
                                 const std::string& address = std::string());

  bool in_maintenance() const;
  const service_config_t& config() const { return config_; }

  // The date text stored with a version: UTC "YYYY-MM-DD HH:MM:SS".
  static std::string date_text(std::chrono::system_clock::time_point t);

private:
  enum class auth_result { ok, refused, error };
  auth_result authenticate(bookmark_store& store, const service_request_t& request, const std::string& address,
                           user_record_t& user, request_outcome_t& outcome);
  void count_failure(bookmark_store& store, const std::string& account, const std::string& address,
                     int& account_failures, int& address_failures);
  password_record_t dummy_record(bookmark_store& store);

  service_config_t config_;
  store_pool& stores_;
  credential_cache credentials_;
  signin_limiter limiter_;
  // Verified against for unknown users, so both refusals cost the same; its cost follows the
  // accounts' and is looked up again after a while (accounts are added by another process).
  std::mutex dummy_mutex_;
  password_record_t dummy_;
  std::chrono::steady_clock::time_point dummy_checked_{};
};

// Escapes a user-supplied text for a single log line (controls, quotes and backslashes).
std::string log_escape(const std::string& s);

}  // namespace RavenquillService
