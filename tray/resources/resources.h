#pragma once
// The program's pictures, embedded at build time and found by resource type and name; both are
// compared without regard to ASCII letter case. No GUI: callers decode the PNG bytes themselves.
#include <cstddef>
#include <string>

namespace Tray_Resources {

struct resource_t {
  const char* type;
  const char* name;
  const unsigned char* data;
  size_t size;
};

// Every embedded picture (generated source).
const resource_t* resource_table(size_t& count);

// The resource of that type and name; null when there is none or it is empty.
const resource_t* find_resource(const std::string& type, const std::string& name);

}  // namespace Tray_Resources
