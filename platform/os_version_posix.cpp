/*
 * Fills the version record from uname's release text; code and name stay empty, and uname failure
 * leaves every field empty.
 */
#include "platform/os_version.h"

#include <sys/utsname.h>

#include <cstdlib>

namespace Platform {

os_version_t os_version() {
  os_version_t v;
  struct utsname u {};
  if (::uname(&u) != 0) return v;
  // "6.1.0-13-amd64": the three leading numbers.
  unsigned long parts[3] = {0, 0, 0};
  const char* p = u.release;
  // Parsing stops at the first character that is neither a number nor a dot: "6.1-rc" gives 6.1.0.
  for (int i = 0; i < 3 && *p != '\0'; ++i) {
    char* end = nullptr;
    parts[i] = std::strtoul(p, &end, 10);
    if (end == p) break;
    p = end;
    if (*p == '.') ++p;
    else break;
  }
  v.version = std::to_wstring(parts[0]) + L"." + std::to_wstring(parts[1]) + L"." + std::to_wstring(parts[2] & 0xFFFF);
  v.full = v.name + L" (" + v.version + L")";
  return v;
}

}  // namespace Platform
