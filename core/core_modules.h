#pragma once
// Start-up and shut-down of the whole core, for the deliverables and tools.
#include "core/common/module_registry.h"

namespace Core_Common {

// Plugs the socket, wire, SOAP client and sync client operations into the registry, then
// registers and initialises every module for the given host.
void register_core(host_kind host);

}  // namespace Core_Common
