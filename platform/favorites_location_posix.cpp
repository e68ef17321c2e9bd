/*
 * Picks the favourites folder, either from an environment override or from Favorites under the
 * user's home folder.
 */
#include "platform/favorites_location.h"

#include <cstdlib>

#include "platform/config_folder.h"
#include "platform/native_path.h"

namespace Platform {

std::wstring favorites_folder_path() {
  const char* v = std::getenv("RAVENQUILL_FAVORITES");
  // Unlike the settings paths, any non-empty value is accepted here, relative ones included.
  if (v != nullptr && v[0] != '\0') return utf8_to_wide_lenient(v);
  std::wstring home = home_folder();
  if (home.empty()) return home;
  return from_native(to_native(home) / "Favorites");
}

}  // namespace Platform
