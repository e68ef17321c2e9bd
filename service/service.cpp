#include "service/service.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "core/common/crypto.h"
#include "core/wire_format/status_codes.h"
#include "service/tree_check.h"

namespace RavenquillService {

using namespace Core_RavenquillClient;  // the status names

bookmark_service::bookmark_service(service_config_t config, store_pool& stores, credential_cache::clock_fn clock)
    : config_(std::move(config)),
      stores_(stores),
      credentials_(config_.credential_cache_size, std::chrono::seconds(config_.credential_cache_seconds),
                   std::move(clock)),
      limiter_(config_.limiter) {}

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

password_record_t bookmark_service::dummy_record(bookmark_store& store) {
  std::lock_guard<std::mutex> lock(dummy_mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (dummy_.salt.empty() || now - dummy_checked_ >= std::chrono::seconds(60)) {
    int iterations = config_.unknown_user_iterations;
    int usual = 0;
    if (store.usual_iterations(usual) == store_result::ok && usual > 0) iterations = usual;
    if (dummy_.salt.empty() || dummy_.iterations != iterations) {
      // Only the cost matters: a random salt and a hash no password gives.
      password_record_t r;
      r.iterations = iterations;
      r.salt.resize(16);
      Core_Common::random_bytes(r.salt.data(), r.salt.size());
      r.hash.assign(32, 0);
      dummy_ = std::move(r);
    }
    dummy_checked_ = now;
  }
  return dummy_;
}

bool bookmark_service::authenticate(bookmark_store& store, const service_request_t& request,
                                    const std::string& address, user_record_t& user, request_outcome_t& outcome) {
  bool verified = false;
  if (store.find_user(request.username, user) != store_result::ok) {
    // An unknown name costs as much as a wrong password, so timing does not reveal which names exist.
    const password_record_t dummy = dummy_record(store);
    outcome.hash_iterations = dummy.iterations;
    verify_password(request.password, dummy);
  } else if (credentials_.check(request.username, request.password, user.id, user.password.hash)) {
    verified = true;
  } else {
    outcome.hash_iterations = user.password.iterations;
    verified = verify_password(request.password, user.password);
    if (verified) credentials_.remember(request.username, request.password, user.id, user.password.hash);
  }
  if (verified) {
    limiter_.succeeded(address);
    return true;
  }
  int account_failures = 0, address_failures = 0;
  limiter_.failed(request.username, address, account_failures, address_failures);
  if (std::max(account_failures, address_failures) > limiter_.config().free_failures)
    outcome.note = "signin_failures: account=" + std::to_string(account_failures) +
                   " address=" + std::to_string(address_failures);
  return false;
}

std::chrono::milliseconds bookmark_service::signin_delay(const service_request_t& request,
                                                         const std::string& address) {
  return limiter_.delay_for(request.username, address);
}

service_reply_t bookmark_service::handle_request(const service_request_t& request, request_outcome_t& outcome,
                                                 const std::string& address) {
  outcome.user = request.username;
  outcome.operation = request_kind_name(request.kind);
  service_reply_t reply;
  auto refuse = [&](int32_t status) {
    reply.status = status_name(status);
    outcome.status = reply.status;
    return reply;
  };
  if (in_maintenance()) return refuse(StatusMaintenance);
  if (request.client_version < config_.min_client_version) return refuse(StatusOutOfDate);

  auto store = stores_.acquire();
  user_record_t user;
  if (!authenticate(*store, request, address, user, outcome)) return refuse(StatusInvalidPassword);

  if (request.kind == request_kind::update) {
    version_record_t current;
    const store_result r = store->current_version(user.id, current);
    if (r == store_result::missing) return refuse(StatusNoRecord);
    if (r != store_result::ok) return refuse(StatusException);
    outcome.status = status_name(StatusOk);
    outcome.version = current.version;
    if (request.baseline == current.version) return reply;
    reply.element = reply_element::update;
    reply.version = current.version;
    reply.date = std::move(current.date);
    reply.submit_client_type = std::move(current.client_type);
    reply.tree_text = std::move(current.tree);
    return reply;
  }

  if (!tree_text_is_valid(request.tree_text)) return refuse(StatusProtocolError);
  version_record_t stored;
  store_result r;
  {
    // One writer at a time in this process; the transaction inside covers other processes.
    std::lock_guard<std::mutex> lock(stores_.write_mutex());
    r = store->commit(user.id, request.kind == request_kind::overwrite, request.baseline, request.client_type,
                      request.tree_text, date_text(std::chrono::system_clock::now()), config_.keep_versions, stored);
  }
  if (r != store_result::ok && r != store_result::conflict) return refuse(StatusException);
  reply.element = reply_element::commit;
  reply.commit_result = status_name(r == store_result::ok ? StatusOk : StatusInvalidVersion);
  reply.version = stored.version;
  reply.date = std::move(stored.date);
  reply.submit_client_type = std::move(stored.client_type);
  reply.tree_text = std::move(stored.tree);
  outcome.status = reply.commit_result;
  outcome.version = reply.version;
  return reply;
}

bool bookmark_service::read_payload(std::vector<char> payload, service_request_t& request, service_reply_t& reply,
                                    request_outcome_t& outcome) {
  if (read_request_payload(std::move(payload), config_.max_plain_bytes, request) == read_failure::none) return true;
  reply = service_reply_t();
  reply.status = status_name(StatusProtocolError);
  outcome.status = reply.status;
  return false;
}

std::vector<char> bookmark_service::handle_payload(std::vector<char> payload, request_outcome_t& outcome,
                                                   const std::string& address) {
  service_request_t request;
  service_reply_t reply;
  if (read_payload(std::move(payload), request, reply, outcome)) reply = handle_request(request, outcome, address);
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
