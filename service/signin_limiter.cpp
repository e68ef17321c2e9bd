/*
 * Counts failed sign-ins in memory under three keys (the account and address pair, the account,
 * the address) and remembers which pairs signed in successfully, then turns those counts into a
 * wait before the password is checked. Every public method takes mutex_ and reads the clock once,
 * then calls the private helpers, which expect the lock held and all use that one time. Stale
 * entries are not swept on a timer: a lookup erases a key that has been quiet for its keep period,
 * and a full table is trimmed only when a new key must go in. delay_for reads the counts, failed
 * adds to them, and succeeded or trust records trust.
 */
#include "service/signin_limiter.h"

#include <algorithm>

namespace RavenquillService {

signin_limiter::signin_limiter(limiter_config_t config, clock_fn now) : config_(config), now_(std::move(now)) {}

std::chrono::steady_clock::time_point signin_limiter::now() const {
  // An empty clock_fn falls back to the steady clock, so one injected clock can move every expiry
  // and delay together.
  return now_ ? now_() : std::chrono::steady_clock::now();
}

std::string signin_limiter::pair_key(const std::string& account, const std::string& address) const {
  // With count_addresses off the address is left out, so every address of one account shares the
  // key "pair:NAME\n" and is counted as one pair.
  return "pair:" + account + "\n" + (config_.count_addresses ? address : std::string());
}

// With the defaults (free 3, first 250 ms, ceiling 8000 ms): 4 failures give counted 1, shift 0,
// 250 ms; 5 give 500 ms; 9 give 250 << 5 = 8000 ms; more stay at 8000. A non-positive first_delay
// turns every wait off.
std::chrono::milliseconds signin_limiter::delay_of(int failures, int free) const {
  const int counted = failures - free;
  if (counted <= 0 || config_.first_delay.count() <= 0) return std::chrono::milliseconds(0);
  // Doubling stops at the ceiling; the shift is capped so it cannot overflow.
  const int shift = std::min(counted - 1, 30);
  const long long ms = std::min<long long>(config_.first_delay.count() << shift, config_.max_delay.count());
  return std::chrono::milliseconds(ms);
}

// Takes the table by non-const reference because a lookup may erase: an entry whose last failure
// is at least keep old is removed and counts as 0.
int signin_limiter::failures_of(table_t& table, const std::string& key, std::chrono::steady_clock::time_point now,
                                std::chrono::seconds keep) {
  const auto it = table.find(key);
  if (it == table.end()) return 0;
  if (now - it->second.last >= keep) {
    table.erase(it);
    return 0;
  }
  return it->second.failures;
}

int signin_limiter::count(table_t& table, const std::string& key, std::chrono::steady_clock::time_point now,
                          std::chrono::seconds keep) {
  // A key that expired is erased here and comes back as 0, so it restarts at 1 below.
  const int before = failures_of(table, key, now, keep);
  // Only a new key grows the table, so trimming is needed only then; an existing key is updated in
  // place.
  if (before == 0 && table.size() >= config_.max_keys) trim(table, now, keep);
  entry_t& e = table[key];
  e.failures = before + 1;
  // Each failure moves last forward, so the quiet period is measured from the most recent failure.
  e.last = now;
  return e.failures;
}

void signin_limiter::trim(table_t& table, std::chrono::steady_clock::time_point now, std::chrono::seconds keep) {
  // First drops every expired key; only if that leaves the table still at max_keys is one more key
  // sacrificed.
  for (auto it = table.begin(); it != table.end();)
    it = now - it->second.last >= keep ? table.erase(it) : std::next(it);
  if (table.size() < config_.max_keys) return;
  // Still full of recent keys: drop the oldest one.
  auto oldest = std::min_element(table.begin(), table.end(),
                                 [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
  // Removing the single least recently updated key leaves room for the key about to be inserted;
  // the guard covers an empty table, as when max_keys is 0.
  if (oldest != table.end()) table.erase(oldest);
}

bool signin_limiter::trusted_locked(const std::string& account, const std::string& address,
                                    std::chrono::steady_clock::time_point t) {
  // Without address counting every client would share an address, so no pair is ever trusted.
  if (!config_.count_addresses) return false;
  const auto it = trusted_.find(pair_key(account, address));
  if (it == trusted_.end()) return false;
  // Trust lasts trust_for after the last successful sign-in and is erased when found expired.
  if (t - it->second.last >= config_.trust_for) {
    trusted_.erase(it);
    return false;
  }
  return true;
}

// Strictly greater: with the default 100, an account reaches the wide threshold at 101 failures.
bool signin_limiter::past_wide_threshold(const signin_counts_t& counts) const {
  return counts.account > config_.account_free_failures ||
         (config_.count_addresses && counts.address > config_.address_free_failures);
}

// The pair's own wait applies even to a trusted address; trust only skips the account-wide and
// address-wide waits, and the result is the largest of those that apply. Example: pair 4 gives 250
// ms and account 105 gives 250 << 4 = 4000 ms, so 4000 ms.
std::chrono::milliseconds signin_limiter::delay_for_counts(const signin_counts_t& counts, bool trusted) const {
  std::chrono::milliseconds delay = delay_of(counts.pair, config_.free_failures);
  if (trusted) return delay;
  delay = std::max(delay, delay_of(counts.account, config_.account_free_failures));
  if (config_.count_addresses) delay = std::max(delay, delay_of(counts.address, config_.address_free_failures));
  return delay;
}

std::chrono::milliseconds signin_limiter::delay_for(const std::string& account, const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto t = now();
  signin_counts_t counts;
  counts.pair = failures_of(pairs_, pair_key(account, address), t, config_.forget_after);
  counts.account = failures_of(accounts_, account, t, config_.forget_after);
  if (config_.count_addresses) counts.address = failures_of(addresses_, address, t, config_.forget_after);
  // Below the wide thresholds the wide waits are 0 anyway, so trust is looked up (and possibly
  // erased as expired) only when it can change the result.
  const bool trust = past_wide_threshold(counts) && trusted_locked(account, address, t);
  return delay_for_counts(counts, trust);
}

signin_counts_t signin_limiter::failed(const std::string& account, const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto t = now();
  signin_counts_t counts;
  // Each count may trim its own table independently; the returned counts already include this
  // failure.
  counts.pair = count(pairs_, pair_key(account, address), t, config_.forget_after);
  counts.account = count(accounts_, account, t, config_.forget_after);
  if (config_.count_addresses) counts.address = count(addresses_, address, t, config_.forget_after);
  return counts;
}

bool signin_limiter::succeeded(const std::string& account, const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string key = pair_key(account, address);
  // The pair count is dropped even without address counting; the account and address counts stay.
  pairs_.erase(key);
  if (!config_.count_addresses) return false;
  const auto t = now();
  // An expired trust is erased by this lookup and so counts as new, making the result true again.
  const bool known = trusted_locked(account, address, t);
  if (!known && trusted_.size() >= config_.max_keys) trim(trusted_, t, config_.trust_for);
  // Every success refreshes last, so an address that keeps signing in stays trusted.
  trusted_[key].last = t;
  return !known;
}

bool signin_limiter::trusted(const std::string& account, const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  return trusted_locked(account, address, now());
}

// Reads the pair count with the same lazy expiry as delay_for.
int signin_limiter::pair_failures(const std::string& account, const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_of(pairs_, pair_key(account, address), now(), config_.forget_after);
}

// Records trust the way succeeded does, but clears no pair count and reports nothing.
void signin_limiter::trust(const std::string& account, const std::string& address) {
  if (!config_.count_addresses) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto t = now();
  if (!trusted_locked(account, address, t) && trusted_.size() >= config_.max_keys) trim(trusted_, t, config_.trust_for);
  trusted_[pair_key(account, address)].last = t;
}

}  // namespace RavenquillService
