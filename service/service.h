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
  int threads = 0;  // 0: one per processor, at least 2
  // Cost of the hash run for an unknown user name: that of the accounts' hashes, so the answer
  // takes as long as for a wrong password.
  int unknown_user_iterations = default_pbkdf2_iterations;
};

// What one request did, for the request log (never any secret).
struct request_outcome_t {
  std::string user;
  std::string operation = "-";
  std::string status;
  int64_t version = 0;
};

class bookmark_service {
public:
  bookmark_service(service_config_t config, store_pool& stores,
                   credential_cache::clock_fn clock = credential_cache::clock_fn());

  std::vector<char> handle_payload(std::vector<char> payload, request_outcome_t& outcome);
  service_reply_t handle_request(const service_request_t& request, request_outcome_t& outcome);

  bool in_maintenance() const;
  const service_config_t& config() const { return config_; }

  // The date text stored with a version: UTC "YYYY-MM-DD HH:MM:SS".
  static std::string date_text(std::chrono::system_clock::time_point t);

private:
  bool authenticate(bookmark_store& store, const service_request_t& request, user_record_t& user);

  service_config_t config_;
  store_pool& stores_;
  credential_cache credentials_;
  std::once_flag dummy_once_;
  password_record_t dummy_;  // verified against for unknown users, so both refusals cost the same
};

// Escapes a user-supplied text for a single log line (controls, quotes and backslashes).
std::string log_escape(const std::string& s);

}  // namespace RavenquillService
