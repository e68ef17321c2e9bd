/*
 * Wires the core's layers into the module registry at start-up, and for a tray host also sets the
 * wire transport's stop prelude.
 */
#include "core/core_modules.h"

#include "core/client/ravenquill_client.h"
#include "core/common/memory.h"
#include "core/soap/soap_client.h"
#include "core/socket/socket.h"
#include "core/wire/wire.h"

namespace Core_Common {

void register_core(host_kind host) {
  map_large_buffers_apart();
  // Each layer above core/common installs its module operations here.
  Core_Socket::install_module_ops();
  Core_Wire::install_module_ops();
  Core_SOAPClient::install_module_ops();
  Core_RavenquillClient::install_module_ops();
  // Set before register_and_initialise, so the prelude is already in place when the tray host's
  // modules are registered.
  if (host == host_kind::tray) set_stop_prelude(Core_Wire::transport_stop_prelude);
  register_and_initialise(host);
}

}  // namespace Core_Common
