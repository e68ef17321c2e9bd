/*
 * Implements the cache as a list ordered by use, most recent first, plus a hash map from each HMAC
 * key to its list node; both are changed together under mutex_. Keys are computed before the lock
 * is taken, so the HMAC work does not hold other threads. Times come from the injected clock when
 * one is given, else from steady_clock.
 */
#include "service/credential_cache.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace RavenquillService {

// The secret is 32 random bytes. If no random bytes can be had, the constructor throws rather than
// build a usable cache.
credential_cache::credential_cache(size_t capacity, std::chrono::seconds ttl, clock_fn now, std::chrono::seconds max_age)
    : capacity_(capacity), ttl_(ttl), max_age_(max_age), now_(std::move(now)), secret_(32, 0) {
  if (RAND_bytes(secret_.data(), static_cast<int>(secret_.size())) != 1)
    throw std::runtime_error("no random source for the credential cache");
}

std::chrono::steady_clock::time_point credential_cache::now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

// Message layout: the name's length as 4 big-endian bytes, then the name, then the password.
// Example: name "ab" gives 00 00 00 02 'a' 'b' followed by the password. HMAC-SHA256 turns this
// into a 32-byte binary key. The message buffer holds the password, so it is wiped as soon as the
// HMAC is made.
std::string credential_cache::make_key(const std::string& name, const std::string& password) const {
  // The name's length goes first so ("ab", "c") and ("a", "bc") give different keys.
  std::string message;
  const uint32_t n = static_cast<uint32_t>(name.size());
  for (int shift = 24; shift >= 0; shift -= 8) message.push_back(static_cast<char>((n >> shift) & 0xFF));
  message += name;
  message += password;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &mac_len);
  OPENSSL_cleanse(&message[0], message.size());
  return std::string(reinterpret_cast<const char*>(mac), mac_len);
}

// Any mismatch or expiry removes the entry at once, so a stale entry never answers twice. A hit
// moves the expiry to now plus ttl, but never past too_old, and moves the entry to the front.
// Example with ttl 600 s and a 24 h longest age: an entry verified at 0 and hit at 23h55m expires
// at min(24h05m, 24h) = 24h.
bool credential_cache::check(const std::string& name, const std::string& password, int64_t user_id,
                             const std::vector<unsigned char>& stored_hash) {
  if (capacity_ == 0) return false;
  const std::string key = make_key(name, password);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  entry_t& e = *it->second;
  const auto t = now();
  if (e.expires <= t || e.too_old <= t || e.user_id != user_id || e.stored_hash != stored_hash) {
    lru_.erase(it->second);
    index_.erase(it);
    return false;
  }
  e.expires = std::min(t + ttl_, e.too_old);
  lru_.splice(lru_.begin(), lru_, it->second);
  return true;
}

// An entry for the same key is replaced rather than duplicated. When ttl exceeds the longest age,
// the first expiry is capped at too_old. The least recently used entries are then dropped from the
// back until the size is within capacity. A capacity of 0 disables the cache.
void credential_cache::remember(const std::string& name, const std::string& password, int64_t user_id,
                                const std::vector<unsigned char>& stored_hash) {
  if (capacity_ == 0) return;
  std::string key = make_key(name, password);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = index_.find(key);
  if (it != index_.end()) {
    lru_.erase(it->second);
    index_.erase(it);
  }
  const auto t = now();
  lru_.push_front(entry_t{key, user_id, stored_hash, std::min(t + ttl_, t + max_age_), t + max_age_});
  index_.emplace(std::move(key), lru_.begin());
  while (lru_.size() > capacity_) {
    index_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

void credential_cache::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lru_.clear();
  index_.clear();
}

// Counts entries still held, including expired ones that no check has removed yet.
size_t credential_cache::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lru_.size();
}

}  // namespace RavenquillService
