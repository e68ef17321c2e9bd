/*
 * Builds the key set from built-in defaults, each replaced by its environment variable when that
 * is set and non-empty, with the account key given in hexadecimal. The set is loaded once, on
 * first access, and set_key_settings may replace it later under a mutex.
 */
#include "core/common/key_settings.h"

#include <cstdlib>
#include <cstdio>
#include <mutex>

namespace Core_Common {

namespace {

std::mutex g_keys_mutex;

// Two digits per byte, in either case: "0aFF" gives the bytes 0x0A and 0xFF. An empty or
// odd-length string, or any non-hex character, returns false and leaves out untouched.
bool hex_to_bytes(const std::string& hex, std::string& out) {
  if (hex.empty() || hex.size() % 2 != 0) return false;
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int value = 0;
    for (size_t j = i; j < i + 2; ++j) {
      char c = hex[j];
      int digit = (c >= '0' && c <= '9') ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                           : -1;
      if (digit < 0) return false;
      value = value * 16 + digit;
    }
    bytes.push_back(static_cast<char>(value));
  }
  out.swap(bytes);
  return true;
}

}  // namespace

key_settings_t load_key_settings() {
  key_settings_t keys;
  keys.protocol_key = "Kp2#wQ9!zTb";
  keys.cache_key = "Mj8&xRq4%Ln";
  keys.account_key = std::string("\x5A\x13\xC7\x7E\x01\x9B\x42", 7);
  // An empty variable counts as unset.
  if (const char* v = std::getenv("RAVENQUILL_PROTOCOL_KEY"); v && *v) keys.protocol_key = v;
  if (const char* v = std::getenv("RAVENQUILL_CACHE_KEY"); v && *v) keys.cache_key = v;
  if (const char* v = std::getenv("RAVENQUILL_ACCOUNT_KEY"); v && *v) {
    // A binary key, so the variable carries it in hexadecimal; a malformed value keeps the default.
    if (!hex_to_bytes(v, keys.account_key))
      std::fprintf(stderr, "RAVENQUILL_ACCOUNT_KEY is not hexadecimal; using the default key\n");
  }
  return keys;
}

namespace {

key_settings_t& current() {
  // Loaded on the first call, so the environment is read only once.
  static key_settings_t keys = load_key_settings();
  return keys;
}

}  // namespace

const key_settings_t& key_settings() {
  std::lock_guard<std::mutex> lock(g_keys_mutex);
  return current();
}

void set_key_settings(const key_settings_t& keys) {
  std::lock_guard<std::mutex> lock(g_keys_mutex);
  current() = keys;
}

}  // namespace Core_Common
