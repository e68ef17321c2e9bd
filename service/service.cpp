#include "service/service.h"

#include <sys/stat.h>

#include <ctime>

#include "service/tree_check.h"

namespace RavenquillService {

bookmark_service::bookmark_service(service_config_t config, store_pool& stores, credential_cache::clock_fn clock)
    : config_(std::move(config)),
      stores_(stores),
      credentials_(config_.credential_cache_size, std::chrono::seconds(config_.credential_cache_seconds),
                   std::move(clock)) {}

bool bookmark_service::in_maintenance() const {
  if (config_.maintenance) return true;
  struct stat st;
  return !config_.maintenance_file.empty() && ::stat(config_.maintenance_file.c_str(), &st) == 0;
}

std::string bookmark_service::date_text(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

bool bookmark_service::authenticate(bookmark_store& store, const service_request_t& request, user_record_t& user) {
  const store_result found = store.find_user(request.username, user);
  if (found != store_result::ok) {
    // An unknown name costs as much as a wrong password, so timing does not reveal which names exist.
    std::call_once(dummy_once_, [this] { hash_password("", config_.unknown_user_iterations, dummy_); });
    verify_password(request.password, dummy_);
    return false;
  }
  if (credentials_.check(request.username, request.password, user.id, user.password.hash)) return true;
  if (!verify_password(request.password, user.password)) return false;
  credentials_.remember(request.username, request.password, user.id, user.password.hash);
  return true;
}

service_reply_t bookmark_service::handle_request(const service_request_t& request, request_outcome_t& outcome) {
  outcome.user = request.username;
  outcome.operation = request_kind_name(request.kind);
  service_reply_t reply;
  auto refuse = [&](const char* status) {
    reply.status = status;
    outcome.status = status;
    return reply;
  };
  if (in_maintenance()) return refuse("MAINTENANCE");
  if (request.client_version < config_.min_client_version) return refuse("OUT_OF_DATE");

  auto store = stores_.acquire();
  user_record_t user;
  if (!authenticate(*store, request, user)) return refuse("INVALID_PASSWORD");

  if (request.kind == request_kind::update) {
    version_record_t current;
    const store_result r = store->current_version(user.id, current);
    if (r == store_result::missing) return refuse("NO_RECORD");
    if (r != store_result::ok) return refuse("EXCEPTION");
    outcome.status = "OK";
    outcome.version = current.version;
    if (request.baseline == current.version) return reply;
    reply.element = reply_element::update;
    reply.version = current.version;
    reply.date = std::move(current.date);
    reply.submit_client_type = std::move(current.client_type);
    reply.tree_text = std::move(current.tree);
    return reply;
  }

  if (!tree_text_is_valid(request.tree_text)) return refuse("PROTOCOL_ERROR");
  version_record_t stored;
  store_result r;
  {
    // One writer at a time in this process; the transaction inside covers other processes.
    std::lock_guard<std::mutex> lock(stores_.write_mutex());
    r = store->commit(user.id, request.kind == request_kind::overwrite, request.baseline, request.client_type,
                      request.tree_text, date_text(std::chrono::system_clock::now()), config_.keep_versions, stored);
  }
  if (r != store_result::ok && r != store_result::conflict) return refuse("EXCEPTION");
  reply.element = reply_element::commit;
  reply.commit_result = r == store_result::ok ? "OK" : "INVALID_VERSION";
  reply.version = stored.version;
  reply.date = std::move(stored.date);
  reply.submit_client_type = std::move(stored.client_type);
  reply.tree_text = std::move(stored.tree);
  outcome.status = reply.commit_result;
  outcome.version = reply.version;
  return reply;
}

std::vector<char> bookmark_service::handle_payload(std::vector<char> payload, request_outcome_t& outcome) {
  service_request_t request;
  const read_failure failure = read_request_payload(std::move(payload), config_.max_plain_bytes, request);
  service_reply_t reply;
  if (failure != read_failure::none) {
    reply.status = "PROTOCOL_ERROR";
    outcome.status = reply.status;
  } else {
    reply = handle_request(request, outcome);
  }
  return build_reply_payload(reply);
}

std::string log_escape(const std::string& s) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\' || c == ' ') {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace RavenquillService
