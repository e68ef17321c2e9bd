#pragma once
// The system's keys (protocol key, cache key, stored-account key). They are settings with the
// historical values as defaults, so a deployment can change them without rebuilding. Every user of
// a key reads it here.
#include <string>

namespace Core_Common {

struct key_settings_t {
  std::string protocol_key;  // sync requests and replies
  std::string cache_key;     // bookmark cache and notes files
  std::string account_key;   // stored password in the settings
};

// Defaults, overridden by the environment variables RAVENQUILL_PROTOCOL_KEY, RAVENQUILL_CACHE_KEY and
// RAVENQUILL_ACCOUNT_KEY when set, or by set_key_settings.
const key_settings_t& key_settings();
void set_key_settings(const key_settings_t& keys);
// The defaults with the environment overrides applied: what key_settings() starts from.
key_settings_t load_key_settings();

}  // namespace Core_Common
