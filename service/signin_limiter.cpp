#include "service/signin_limiter.h"

#include <algorithm>

namespace RavenquillService {

signin_limiter::signin_limiter(limiter_config_t config, clock_fn now) : config_(config), now_(std::move(now)) {}

std::chrono::steady_clock::time_point signin_limiter::now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

std::chrono::milliseconds signin_limiter::delay_of(int failures) const {
  const int counted = failures - config_.free_failures;
  if (counted <= 0 || config_.first_delay.count() <= 0) return std::chrono::milliseconds(0);
  // Doubling stops at the ceiling; the shift is capped so it cannot overflow.
  const int shift = std::min(counted - 1, 30);
  const long long ms = std::min<long long>(config_.first_delay.count() << shift, config_.max_delay.count());
  return std::chrono::milliseconds(ms);
}

int signin_limiter::failures_of(table_t& table, const std::string& key, std::chrono::steady_clock::time_point now) {
  const auto it = table.find(key);
  if (it == table.end()) return 0;
  if (now - it->second.last >= config_.forget_after) {
    table.erase(it);
    return 0;
  }
  return it->second.failures;
}

int signin_limiter::count(table_t& table, const std::string& key, std::chrono::steady_clock::time_point now) {
  const int before = failures_of(table, key, now);
  if (before == 0 && table.size() >= config_.max_keys) trim(table, now);
  entry_t& e = table[key];
  e.failures = before + 1;
  e.last = now;
  return e.failures;
}

void signin_limiter::trim(table_t& table, std::chrono::steady_clock::time_point now) {
  for (auto it = table.begin(); it != table.end();)
    it = now - it->second.last >= config_.forget_after ? table.erase(it) : std::next(it);
  if (table.size() < config_.max_keys) return;
  // Still full of recent keys: drop the oldest one.
  auto oldest = std::min_element(table.begin(), table.end(),
                                 [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
  if (oldest != table.end()) table.erase(oldest);
}

std::chrono::milliseconds signin_limiter::delay_for(const std::string& account, const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto t = now();
  const int by_address = config_.count_addresses ? failures_of(addresses_, address, t) : 0;
  return std::max(delay_of(failures_of(accounts_, account, t)), delay_of(by_address));
}

void signin_limiter::failed(const std::string& account, const std::string& address, int& account_failures,
                            int& address_failures) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto t = now();
  account_failures = count(accounts_, account, t);
  address_failures = config_.count_addresses ? count(addresses_, address, t) : 0;
}

void signin_limiter::succeeded(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  addresses_.erase(address);
}

}  // namespace RavenquillService
