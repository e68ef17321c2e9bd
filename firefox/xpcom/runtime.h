#pragma once
// The host's side of the object model: component manager and registrar, service manager,
// category manager and observer service, and the loading of component libraries. Lives in its own
// shared library so that a component library resolves NS_GetServiceManager and the string calls
// against the host that loaded it. Single-threaded: everything runs on the host's main thread.
#include <string>
#include <utility>
#include <vector>

#include "firefox/xpcom/xpcom_interfaces.h"

namespace rqx {

// A component library loaded by path.
struct loaded_library {
  std::string path;
  void* handle = nullptr;
  nsIModule* module = nullptr;  // one reference, held until unload
};

// Starts the runtime (the managers exist from here on). Returns false when it already runs.
RQX_EXPORT bool runtime_start();
// Releases the services, the modules and their libraries (dlclose), in reverse order of creation.
RQX_EXPORT void runtime_shutdown();
RQX_EXPORT bool runtime_running();

RQX_EXPORT nsIComponentManager* component_manager();  // no reference added
RQX_EXPORT nsICategoryManager* category_manager();    // no reference added
RQX_EXPORT nsIObserverService* observer_service();    // no reference added

// dlopen, NSGetModule, then the module's register step. On failure the library is closed again
// and error says why.
RQX_EXPORT nsresult load_component(const std::string& path, loaded_library*& out, std::string& error);
// The module's unregister step; the library stays loaded.
RQX_EXPORT nsresult unregister_component(loaded_library* library);
// Releases the services the library's classes provide, its module, and closes it.
RQX_EXPORT void unload_component(loaded_library* library);

// Creates every service named in category "xpcom-startup" (entry values are contract IDs). Returns
// the first failure, after trying them all.
RQX_EXPORT nsresult create_startup_services();

// The entries of a category, ordered by entry name: (entry, value).
RQX_EXPORT std::vector<std::pair<std::string, std::string>> category_entries(const std::string& category);

// Number of live services the service manager holds.
RQX_EXPORT size_t service_count();

}  // namespace rqx
