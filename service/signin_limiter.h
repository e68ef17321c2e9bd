#pragma once
// Slows down password guessing without locking the owner out. Every request carries the password,
// so failed sign-ins are counted per (account, address) pair: past a few free failures each further
// attempt of that pair waits before its password is checked, the wait doubling with each failure up
// to a ceiling. Whoever guesses from one address slows only themselves. Only far past that does an
// account (guessed from many addresses) or an address (guessing many accounts) slow down as a whole,
// and never for an address that signed in to that account successfully before. The wait never
// turns into a refusal: a right password still signs in, and a wrong one is answered
// INVALID_PASSWORD as always. Counts are forgotten after a quiet period.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace RavenquillService {

struct limiter_config_t {
  int free_failures = 3;                                  // failures of one (account, address) pair before any wait
  int account_free_failures = 100;                        // failures of an account from all addresses together
  int address_free_failures = 30;                         // failures from one address on all accounts together
  std::chrono::milliseconds first_delay{250};             // wait after the first counted failure
  std::chrono::milliseconds max_delay{8000};              // ceiling (below the clients' idle time-outs)
  std::chrono::seconds forget_after{900};                 // a key without failures this long starts afresh
  std::chrono::seconds trust_for{30 * 24 * 3600};         // how long a successful sign-in vouches for its address
  size_t max_keys = 100000;                               // memory bound per table; the oldest keys go first
  // Off behind a balancer that hides the clients' addresses: every client would share its address,
  // so only the account is counted (as a pair with no address) and no address is trusted.
  bool count_addresses = true;
};

// Failures counted for one attempt's three keys.
struct signin_counts_t {
  int pair = 0;
  int account = 0;
  int address = 0;
};

class signin_limiter {
public:
  using clock_fn = std::function<std::chrono::steady_clock::time_point()>;

  explicit signin_limiter(limiter_config_t config = {}, clock_fn now = {});

  // How long an attempt for this account from this address waits before its password is checked.
  std::chrono::milliseconds delay_for(const std::string& account, const std::string& address);
  // A wrong password (or an unknown name): one more failure for the pair, the account and the
  // address. Returns the counts now held here.
  signin_counts_t failed(const std::string& account, const std::string& address);
  // A right password: the pair's count is dropped and the address is trusted for the account. The
  // account's and the address's counts stay, so a guesser elsewhere is not let off by the owner.
  // True when the pair was not trusted here before (its trust is news to share).
  bool succeeded(const std::string& account, const std::string& address);
  // Whether this address signed in to this account within the trust period (as seen here, or told
  // by trust() from elsewhere).
  bool trusted(const std::string& account, const std::string& address);
  int pair_failures(const std::string& account, const std::string& address);
  void trust(const std::string& account, const std::string& address);

  // The wait for counts kept elsewhere (every process on a shared database counts too).
  std::chrono::milliseconds delay_for_counts(const signin_counts_t& counts, bool trusted) const;
  // Whether these counts are past an account-wide or address-wide threshold, where trust matters.
  bool past_wide_threshold(const signin_counts_t& counts) const;

  // The keys a pair's counts are kept under, for counts shared with other processes. An account
  // name holds no control characters, so the newline keeps pairs apart.
  std::string pair_key(const std::string& account, const std::string& address) const;
  std::string account_key(const std::string& account) const { return "account:" + account; }
  std::string address_key(const std::string& address) const { return "address:" + address; }
  std::string trust_key(const std::string& account, const std::string& address) const {
    return "trusted:" + account + "\n" + address;
  }

  const limiter_config_t& config() const { return config_; }

private:
  struct entry_t {
    int failures = 0;
    std::chrono::steady_clock::time_point last;
  };
  using table_t = std::unordered_map<std::string, entry_t>;

  std::chrono::milliseconds delay_of(int failures, int free) const;
  int failures_of(table_t& table, const std::string& key, std::chrono::steady_clock::time_point now,
                  std::chrono::seconds keep);
  int count(table_t& table, const std::string& key, std::chrono::steady_clock::time_point now,
            std::chrono::seconds keep);
  void trim(table_t& table, std::chrono::steady_clock::time_point now, std::chrono::seconds keep);
  bool trusted_locked(const std::string& account, const std::string& address, std::chrono::steady_clock::time_point t);
  std::chrono::steady_clock::time_point now() const;

  limiter_config_t config_;
  clock_fn now_;
  std::mutex mutex_;
  table_t pairs_;
  table_t accounts_;
  table_t addresses_;
  table_t trusted_;  // pair keys; "failures" unused, "last" is the last successful sign-in
};

}  // namespace RavenquillService
