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

namespace {

// Keys of the shared failure counts: one namespace for names, one for addresses.
std::string account_key(const std::string& account) { return "account:" + account; }
std::string address_key(const std::string& address) { return "address:" + address; }

}  // namespace

void bookmark_service::count_failure(bookmark_store& store, const std::string& account, const std::string& address,
                                     int& account_failures, int& address_failures) {
  // The local count always runs, so a database that cannot count still slows guessing here.
  limiter_.failed(account, address, account_failures, address_failures);
  if (!stores_.shares_signin_failures()) return;
  std::vector<int> counts;
  const int forget = static_cast<int>(limiter_.config().forget_after.count());
  std::vector<std::string> keys{account_key(account)};
  if (limiter_.config().count_addresses) keys.push_back(address_key(address));
  if (store.failed_signin(keys, forget, counts) == store_result::ok) {
    account_failures = std::max(account_failures, counts[0]);
    if (counts.size() > 1) address_failures = std::max(address_failures, counts[1]);
  }
}

bookmark_service::auth_result bookmark_service::authenticate(bookmark_store& store, const service_request_t& request,
                                                             const std::string& address, user_record_t& user,
                                                             request_outcome_t& outcome) {
  // Every request reads the account from the database, shared by all processes; the cache only
  // spares the hash when the stored hash is still the one it was verified against.
  bool verified = false;
  const store_result found = store.find_user(request.username, user);
  if (found == store_result::error) {
    outcome.note = "database: " + log_escape(store.last_error());
    return auth_result::error;
  }
  if (found != store_result::ok) {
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
    if (stores_.shares_signin_failures() && limiter_.config().count_addresses)
      store.clear_signin_failures(address_key(address));
    return auth_result::ok;
  }
  int account_failures = 0, address_failures = 0;
  count_failure(store, request.username, address, account_failures, address_failures);
  if (std::max(account_failures, address_failures) > limiter_.config().free_failures)
    outcome.note = "signin_failures: account=" + std::to_string(account_failures) +
                   " address=" + std::to_string(address_failures);
  return auth_result::refused;
}

std::chrono::milliseconds bookmark_service::signin_delay(const service_request_t& request,
                                                         const std::string& address) {
  std::chrono::milliseconds delay = limiter_.delay_for(request.username, address);
  if (!stores_.shares_signin_failures()) return delay;
  // Failures counted by the other processes on this database count here too.
  std::vector<int> counts;
  const int forget = static_cast<int>(limiter_.config().forget_after.count());
  auto store = stores_.acquire();
  std::vector<std::string> keys{account_key(request.username)};
  if (limiter_.config().count_addresses) keys.push_back(address_key(address));
  if (store->signin_failures(keys, forget, counts) == store_result::ok)
    for (int n : counts) delay = std::max(delay, limiter_.delay_for_failures(n));
  return delay;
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
  const auth_result signed_in = authenticate(*store, request, address, user, outcome);
  if (signed_in == auth_result::error) return refuse(StatusException);
  if (signed_in == auth_result::refused) return refuse(StatusInvalidPassword);

  if (request.kind == request_kind::update) {
    version_record_t current;
    const store_result r = store->current_version(user.id, current);
    if (r == store_result::missing) return refuse(StatusNoRecord);
    if (r != store_result::ok) {
      outcome.note = "database: " + log_escape(store->last_error());
      return refuse(StatusException);
    }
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
    // One file: one writer at a time in this process; the transaction inside covers other
    // processes. A database server locks per account instead.
    std::unique_lock<std::mutex> lock(stores_.write_mutex(), std::defer_lock);
    if (stores_.serialise_writes()) lock.lock();
    r = store->commit(user.id, request.kind == request_kind::overwrite, request.baseline, request.client_type,
                      request.tree_text, date_text(std::chrono::system_clock::now()), config_.keep_versions, stored);
  }
  if (r != store_result::ok && r != store_result::conflict) {
    outcome.note = "database: " + log_escape(store->last_error());
    return refuse(StatusException);
  }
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
