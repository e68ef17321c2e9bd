#pragma once
// Recently verified credentials, so the slow password hash runs once per user per expiry rather
// than on every request. Entries are keyed by an HMAC of name and password under a secret made at
// start-up: the cache never holds a clear password, and a stolen key list reveals nothing without
// the secret. An entry remembers which stored hash it was verified against, so a changed password
// (a new salt and hash in the store) or a removed and re-added user no longer matches. An entry
// lives while it is used (each hit extends it by the expiry) up to a longest age: a running client
// syncing every few minutes pays the hash about once a day, an idle one's entry goes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace RavenquillService {

class credential_cache {
public:
  using clock_fn = std::function<std::chrono::steady_clock::time_point()>;

  credential_cache(size_t capacity, std::chrono::seconds ttl, clock_fn now = {},
                   std::chrono::seconds max_age = std::chrono::hours(24));

  // True when this name and password were verified against the same stored record (user id and
  // stored hash) no longer ago than the longest age, and last used within the expiry.
  bool check(const std::string& name, const std::string& password, int64_t user_id,
             const std::vector<unsigned char>& stored_hash);
  void remember(const std::string& name, const std::string& password, int64_t user_id,
                const std::vector<unsigned char>& stored_hash);
  void clear();
  size_t size() const;

private:
  struct entry_t {
    std::string key;
    int64_t user_id;
    std::vector<unsigned char> stored_hash;
    std::chrono::steady_clock::time_point expires;
    std::chrono::steady_clock::time_point too_old;  // verified at + longest age
  };

  std::string make_key(const std::string& name, const std::string& password) const;
  std::chrono::steady_clock::time_point now() const;

  size_t capacity_;
  std::chrono::seconds ttl_;
  std::chrono::seconds max_age_;
  clock_fn now_;
  std::vector<unsigned char> secret_;
  mutable std::mutex mutex_;
  std::list<entry_t> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<entry_t>::iterator> index_;
};

}  // namespace RavenquillService
