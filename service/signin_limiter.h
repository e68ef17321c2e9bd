#pragma once
// Slows down password guessing. Every request carries the password, so failed sign-ins are
// counted per account name and per client address; past a few free failures each further attempt
// for that account or from that address waits before its password is checked, the wait doubling
// with each failure up to a ceiling. The wait never turns into a refusal: a right password still
// signs in (from another address at once, or after the wait), and a wrong one is answered
// INVALID_PASSWORD as always. Counts are forgotten after a quiet period.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace RavenquillService {

struct limiter_config_t {
  int free_failures = 3;                                  // failures before any wait
  std::chrono::milliseconds first_delay{250};             // wait after the first counted failure
  std::chrono::milliseconds max_delay{8000};              // ceiling (below the clients' idle time-outs)
  std::chrono::seconds forget_after{900};                 // a key without failures this long starts afresh
  size_t max_keys = 100000;                               // memory bound; the oldest keys go first
  // Off behind a balancer that hides the clients' addresses: every client would share its address.
  bool count_addresses = true;
};

class signin_limiter {
public:
  using clock_fn = std::function<std::chrono::steady_clock::time_point()>;

  explicit signin_limiter(limiter_config_t config = {}, clock_fn now = {});

  // How long an attempt for this account from this address waits before its password is checked.
  std::chrono::milliseconds delay_for(const std::string& account, const std::string& address);
  // A wrong password (or an unknown name). Returns the failures now counted for the account and
  // for the address.
  void failed(const std::string& account, const std::string& address, int& account_failures, int& address_failures);
  // A right password: the address is trusted again; the account's count stays, so a guesser
  // elsewhere is not let off by the owner's own sign-ins.
  void succeeded(const std::string& address);

  // The wait for an account or address with this many failures (counted elsewhere, for example by
  // every process on a shared database).
  std::chrono::milliseconds delay_for_failures(int failures) const { return delay_of(failures); }

  const limiter_config_t& config() const { return config_; }

private:
  struct entry_t {
    int failures = 0;
    std::chrono::steady_clock::time_point last;
  };
  using table_t = std::unordered_map<std::string, entry_t>;

  std::chrono::milliseconds delay_of(int failures) const;
  int failures_of(table_t& table, const std::string& key, std::chrono::steady_clock::time_point now);
  int count(table_t& table, const std::string& key, std::chrono::steady_clock::time_point now);
  void trim(table_t& table, std::chrono::steady_clock::time_point now);
  std::chrono::steady_clock::time_point now() const;

  limiter_config_t config_;
  clock_fn now_;
  std::mutex mutex_;
  table_t accounts_;
  table_t addresses_;
};

}  // namespace RavenquillService
