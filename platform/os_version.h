#pragma once
// The operating-system version record. The classification codes name Windows versions only, so on
// this platform the code is always 0 and the name empty; the version text still tells the kernel.
#include <cstdint>
#include <string>

namespace Platform {

struct os_version_t {
  int32_t code = 0;
  std::wstring name;
  std::wstring version;  // major "." minor "." build (low 16 bits)
  std::wstring full;     // name " (" version ")"
};

os_version_t os_version();

}  // namespace Platform
