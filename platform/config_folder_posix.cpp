/*
 * Resolves the user's home folder and the program's settings folder from absolute environment
 * paths, falling back to the password database for the home folder. It creates the settings folder
 * with private permissions on demand.
 */
#include "platform/config_folder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/native_path.h"

namespace Platform {

namespace {
std::string absolute_env(const char* name) {
  const char* v = std::getenv(name);
  // An unset or relative value counts as absent, so a value such as "cfg" is ignored.
  if (v == nullptr || v[0] != '/') return std::string();
  return v;
}
}  // namespace

std::wstring home_folder() {
  std::string home = absolute_env("HOME");
  if (home.empty()) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system sets no limit, and a 16384-byte buffer is used then.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // A password entry whose home directory is not absolute is rejected, which leaves home empty.
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
      home = found->pw_dir;
    }
  }
  return utf8_to_wide_lenient(home);
}

std::wstring config_folder() {
  std::string base = absolute_env("XDG_CONFIG_HOME");
  std::filesystem::path dir;
  if (!base.empty()) {
    dir = std::filesystem::path(base);
  } else {
    std::wstring home = home_folder();
    if (home.empty()) return std::wstring();
    dir = to_native(home) / ".config";
  }
  return from_native(dir / "Ravenquill");
}

std::wstring ensure_config_folder() {
  std::wstring folder = config_folder();
  if (folder.empty()) return folder;
  std::filesystem::path dir = to_native(folder);
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    // Parents get default permissions, and their errors are ignored because the mkdir and the
    // recheck below decide the result.
    std::filesystem::create_directories(dir.parent_path(), ec);
    // Only the final folder gets mode 0700. EEXIST covers another process creating it first, and
    // the recheck rejects an existing non-directory.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::wstring();
    if (!std::filesystem::is_directory(dir, ec)) return std::wstring();
  }
  return folder;
}

}  // namespace Platform
