/*
 * Converts between wide text and the byte paths the file system takes, both ways through the
 * core's lenient UTF-8 codec.
 */
#include "platform/native_path.h"

#include "core/common/text.h"

namespace Platform {

// The one UTF-8 codec is the core's.
std::string wide_to_utf8_lenient(const std::wstring& s) { return Core_Common::wide_to_utf8_lenient(s); }

std::wstring utf8_to_wide_lenient(const std::string& s) { return Core_Common::utf8_to_wide_lenient(s); }

std::filesystem::path to_native(const std::wstring& path) {
  // The UTF-8 bytes become the path's native string as they are, so the locale plays no part.
  return std::filesystem::path(wide_to_utf8_lenient(path));
}

std::wstring from_native(const std::filesystem::path& path) {
  return utf8_to_wide_lenient(path.native());
}

}  // namespace Platform
