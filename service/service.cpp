/*
 * Implements the service's rules for one request. read_payload turns a payload into a request.
 * begin_request then turns the request away for maintenance, busy or an old client, reads the
 * account and asks the credential cache. check_password runs the hash against the account's record
 * or a dummy one. finish_request counts the sign-in's failure or success and then answers an
 * Update or commits a tree. handle_request runs these steps in order on one thread, while the
 * server may run them on separate threads; between requests they share the limiter, the credential
 * cache, the metrics and the dummy record, which has its own mutex.
 */
#include "service/service.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "core/common/crypto.h"
#include "core/wire_format/status_codes.h"
#include "service/tree_check.h"

namespace RavenquillService {

using namespace Core_RavenquillClient;  // the status names

// config_ is declared before credentials_ and limiter_, so they read the moved-in config_ rather
// than the moved-from parameter; reordering those members would hand them an empty config.
bookmark_service::bookmark_service(service_config_t config, store_pool& stores, credential_cache::clock_fn clock)
    : config_(std::move(config)),
      stores_(stores),
      credentials_(config_.credential_cache_size, std::chrono::seconds(config_.credential_cache_seconds),
                   std::move(clock)),
      limiter_(config_.limiter) {}

// The file's existence is checked with stat on every call, so creating or removing it changes the
// answer from the next request on without a restart.
bool bookmark_service::in_maintenance() const {
  if (config_.maintenance) return true;
  struct stat st;
  return !config_.maintenance_file.empty() && ::stat(config_.maintenance_file.c_str(), &st) == 0;
}

// Like the maintenance file: any existing file at busy_file makes every request answer BUSY until
// it is removed.
bool bookmark_service::too_busy() const {
  struct stat st;
  return !config_.busy_file.empty() && ::stat(config_.busy_file.c_str(), &st) == 0;
}

// gmtime_r gives UTC; the formatted text is 19 characters, which fits the 32-byte buffer with its
// terminator.
std::string bookmark_service::date_text(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Rebuilt when empty, otherwise looked at again at most every 60 s; a new salt is drawn only when
// the cost changed, so between changes every caller gets a copy of the same record, returned under
// the mutex.
password_record_t bookmark_service::dummy_record(bookmark_store& store) {
  std::lock_guard<std::mutex> lock(dummy_mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (dummy_.salt.empty() || now - dummy_checked_ >= std::chrono::seconds(60)) {
    int iterations = config_.unknown_user_iterations;
    int usual = 0;
    // When the store cannot tell, or reports 0, the configured cost for unknown users is kept.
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

// The store's error text is escaped before it goes into the one-line log note.
void bookmark_service::database_failed(bookmark_store& store, request_outcome_t& outcome) {
  outcome.note = "database: " + log_escape(store.last_error());
  metrics_.database_error();
}

// Index order of shared follows keys: 0 is the pair, 1 the account and 2 the address, present only
// when addresses are counted. Each count is the larger of the local and database figure: local
// pair 2 with shared 5 gives 5. When the database write fails, the local counts are returned
// alone.
signin_counts_t bookmark_service::count_failure(bookmark_store& store, const std::string& account,
                                                const std::string& address) {
  // The local count always runs, so a database that cannot count still slows guessing here.
  signin_counts_t counts = limiter_.failed(account, address);
  if (!stores_.shares_signin_failures()) return counts;
  std::vector<int> shared;
  const int forget = static_cast<int>(limiter_.config().forget_after.count());
  std::vector<std::string> keys{limiter_.pair_key(account, address), limiter_.account_key(account)};
  if (limiter_.config().count_addresses) keys.push_back(limiter_.address_key(address));
  if (store.failed_signin(keys, forget, shared) == store_result::ok) {
    counts.pair = std::max(counts.pair, shared[0]);
    counts.account = std::max(counts.account, shared[1]);
    if (shared.size() > 2) counts.address = std::max(counts.address, shared[2]);
  }
  return counts;
}

void bookmark_service::count_success(bookmark_store& store, const std::string& account, const std::string& address,
                                     bool pair_failures_seen) {
  // succeeded reports whether this sign-in made the (account, address) newly trusted; that decides
  // the trust row below.
  const bool newly_trusted = limiter_.succeeded(account, address);
  if (!stores_.shares_signin_failures()) return;
  // Database writes only when something changed: a remembered sign-in writes nothing.
  if (pair_failures_seen) store.clear_signin_failures(limiter_.pair_key(account, address));
  if (newly_trusted) {
    // Told to every process: a row of the failure table whose time is the sign-in.
    std::vector<int> ignored;
    store.failed_signin({limiter_.trust_key(account, address)},
                        static_cast<int>(limiter_.config().trust_for.count()), ignored);
  }
}

// Returns the larger of the local delay and the delay the database's shared counts call for. If
// the shared counts cannot be read, pair_failures_seen is forced true so a later success still
// clears failures.
std::chrono::milliseconds bookmark_service::signin_delay(const service_request_t& request,
                                                         const std::string& address, request_outcome_t* outcome) {
  const std::string& account = request.username;
  std::chrono::milliseconds delay = limiter_.delay_for(account, address);
  if (outcome) outcome->pair_failures_seen = limiter_.pair_failures(account, address) > 0;
  if (!stores_.shares_signin_failures()) return delay;
  // Failures counted by the other processes on this database count here too.
  std::vector<int> counts;
  const int forget = static_cast<int>(limiter_.config().forget_after.count());
  auto store = stores_.acquire();
  std::vector<std::string> keys{limiter_.pair_key(account, address), limiter_.account_key(account)};
  if (limiter_.config().count_addresses) keys.push_back(limiter_.address_key(address));
  if (store->signin_failures(keys, forget, counts) != store_result::ok) {
    if (outcome) outcome->pair_failures_seen = true;
    return delay;
  }
  signin_counts_t shared;
  shared.pair = counts[0];
  shared.account = counts[1];
  if (counts.size() > 2) shared.address = counts[2];
  if (outcome && shared.pair > 0) outcome->pair_failures_seen = true;
  bool trusted = false;
  // Trust is looked up only past the wide threshold. A trust row found in the database is copied
  // into the local limiter, so later requests from that address skip this read.
  if (limiter_.past_wide_threshold(shared)) {
    // Only then does it matter whether another process saw this address sign in.
    trusted = limiter_.trusted(account, address);
    std::vector<int> trust;
    if (!trusted &&
        store->signin_failures({limiter_.trust_key(account, address)},
                               static_cast<int>(limiter_.config().trust_for.count()), trust) == store_result::ok &&
        trust[0] > 0) {
      trusted = true;
      limiter_.trust(account, address);
    }
  }
  return std::max(delay, limiter_.delay_for_counts(shared, trusted));
}

// Maintenance, busy and client version are checked before any database access, so those answers
// cost no store connection; answer marks the sign-in answered and puts the status into both the
// reply and the log outcome.
signin_t bookmark_service::begin_request(const service_request_t& request, request_outcome_t& outcome) {
  outcome.user = request.username;
  outcome.operation = request_kind_name(request.kind);
  signin_t signin;
  auto answer = [&](int32_t status) {
    signin.next = signin_t::next_t::answered;
    signin.reply.status = status_name(status);
    outcome.status = signin.reply.status;
    return signin;
  };
  if (in_maintenance()) return answer(StatusMaintenance);
  if (too_busy()) return answer(StatusBusy);
  if (request.client_version < config_.min_client_version) return answer(StatusOutOfDate);

  // Every request reads the account from the database, shared by all processes; the cache only
  // spares the hash when the stored hash is still the one it was verified against.
  auto store = stores_.acquire();
  const store_result found = store->find_user(request.username, signin.user);
  if (found == store_result::error) {
    database_failed(*store, outcome);
    return answer(StatusException);
  }
  // A missing user is not an error: known stays false and the request goes on to a dummy hash.
  signin.known = found == store_result::ok;
  // A cache hit skips the hash entirely; hash_iterations stays 0, which finish_request reads as
  // "nothing new to remember".
  if (signin.known &&
      credentials_.check(request.username, request.password, signin.user.id, signin.user.password.hash)) {
    signin.verified = true;
    signin.next = signin_t::next_t::finish;
    return signin;
  }
  // An unknown name costs as much as a wrong password, so timing does not reveal which names exist.
  signin.against = signin.known ? signin.user.password : dummy_record(*store);
  outcome.hash_iterations = signin.against.iterations;
  signin.next = signin_t::next_t::hash;
  return signin;
}

void bookmark_service::check_password(const service_request_t& request, signin_t& signin) {
  // The hash runs before known is tested, so an unknown name pays the full cost and still never
  // verifies.
  signin.verified = verify_password(request.password, signin.against) && signin.known;
  signin.next = signin_t::next_t::finish;
}

service_reply_t bookmark_service::finish_request(const service_request_t& request, signin_t& signin,
                                                 request_outcome_t& outcome, const std::string& address) {
  service_reply_t reply;
  auto refuse = [&](int32_t status) {
    reply.status = status_name(status);
    outcome.status = reply.status;
    return reply;
  };
  auto store = stores_.acquire();
  if (!signin.verified) {
    const signin_counts_t counts = count_failure(*store, request.username, address);
    // A note is logged only once some count passes the free failures: with free_failures 3, an
    // account count of 4 adds the note.
    if (std::max({counts.pair, counts.account, counts.address}) > limiter_.config().free_failures)
      outcome.note = "signin_failures: pair=" + std::to_string(counts.pair) +
                     " account=" + std::to_string(counts.account) + " address=" + std::to_string(counts.address);
    return refuse(StatusInvalidPassword);
  }
  // Only a password that went through a real hash is remembered; a cache hit would only rewrite
  // the same entry.
  if (outcome.hash_iterations > 0)
    credentials_.remember(request.username, request.password, signin.user.id, signin.user.password.hash);
  count_success(*store, request.username, address, outcome.pair_failures_seen);
  const user_record_t& user = signin.user;

  if (request.kind == request_kind::update) {
    // Most Updates find the client's version current: the number alone answers them, and only a
    // newer version's tree is read (and decompressed) from the database.
    int64_t newest = 0;
    // When the client's baseline equals the newest number, no tree is read and the reply carries
    // no update element.
    store_result r = store->current_version_number(user.id, newest);
    if (r == store_result::ok && newest == request.baseline) {
      outcome.status = status_name(StatusOk);
      outcome.version = newest;
      return reply;
    }
    version_record_t current;
    // A missing current version answers NoRecord; any other store failure is logged and answers
    // Exception.
    if (r == store_result::ok) r = store->current_version(user.id, current);
    if (r == store_result::missing) return refuse(StatusNoRecord);
    if (r != store_result::ok) {
      database_failed(*store, outcome);
      return refuse(StatusException);
    }
    outcome.status = status_name(StatusOk);
    outcome.version = current.version;
    // If the number moved between the two reads but now matches the baseline again, the client is
    // still told nothing new.
    if (request.baseline == current.version) return reply;
    reply.element = reply_element::update;
    reply.version = current.version;
    reply.date = std::move(current.date);
    reply.submit_client_type = std::move(current.client_type);
    reply.tree_text = std::move(current.tree);
    return reply;
  }

  // The tree is checked before the write lock is taken, so a malformed tree never holds up other
  // writers.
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
  // A conflict is a normal answer, not a database failure: the commit reply reports InvalidVersion
  // together with the version the store holds.
  if (r != store_result::ok && r != store_result::conflict) {
    database_failed(*store, outcome);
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

// Runs the same three steps as the server but without the limiter's wait; an answered sign-in
// skips both the hash and finish_request.
service_reply_t bookmark_service::handle_request(const service_request_t& request, request_outcome_t& outcome,
                                                 const std::string& address) {
  signin_t signin = begin_request(request, outcome);
  if (signin.next == signin_t::next_t::hash) check_password(request, signin);
  if (signin.next == signin_t::next_t::answered) return signin.reply;
  return finish_request(request, signin, outcome, address);
}

// On a failed read the reply is reset, so it carries only the protocol-error status and no partly
// filled fields.
bool bookmark_service::read_payload(std::vector<char> payload, service_request_t& request, service_reply_t& reply,
                                    request_outcome_t& outcome) {
  if (read_request_payload(std::move(payload), config_.max_plain_bytes, request) == read_failure::none) return true;
  reply = service_reply_t();
  reply.status = status_name(StatusProtocolError);
  outcome.status = reply.status;
  return false;
}

// A payload that cannot be read still gets a reply payload, carrying the protocol-error status.
std::vector<char> bookmark_service::handle_payload(std::vector<char> payload, request_outcome_t& outcome,
                                                   const std::string& address) {
  service_request_t request;
  service_reply_t reply;
  if (read_payload(std::move(payload), request, reply, outcome)) reply = handle_request(request, outcome, address);
  return build_reply_payload(reply);
}

// Each control byte, DEL, quote, backslash or space becomes \x and two lowercase hex digits, so a
// space becomes "\x20"; bytes from 0x80 up pass unchanged.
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
