#include "core/core_modules.h"

namespace Core_Common {

void register_core(host_kind host) {
  // Each layer above core/common installs its module operations here.
  register_and_initialise(host);
}

}  // namespace Core_Common
