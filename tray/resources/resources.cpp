/*
 * Scans the generated table in order and compares type and name without regard to case; the first
 * match decides, so an empty one yields null.
 */
#include "tray/resources/resources.h"

#include <strings.h>

namespace Tray_Resources {

const resource_t* find_resource(const std::string& type, const std::string& name) {
  size_t count = 0;
  const resource_t* table = resource_table(count);
  for (size_t i = 0; i < count; ++i) {
    if (::strcasecmp(table[i].type, type.c_str()) == 0 && ::strcasecmp(table[i].name, name.c_str()) == 0)
      return table[i].size > 0 ? &table[i] : nullptr;
  }
  return nullptr;
}

}  // namespace Tray_Resources
