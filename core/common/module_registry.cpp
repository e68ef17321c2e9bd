/*
 * Keeps the list of core modules and runs their lifecycle in a fixed order.
 * register_and_initialise builds eight module wrappers. The log, message, timer and crypto
 * wrappers are bound here to core functions; the other four take the operations stored earlier by
 * set_module_ops, so those calls must come first. It also sets transport defaults and then
 * initialises each module. start_all and stop_all walk the list in order, while release_all walks
 * it backwards, frees it and resets the transport config. The initialised and started flags keep
 * each step from running twice for one module.
 */
#include "core/common/module_registry.h"

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>

#include "core/common/crash.h"
#include "core/common/crypto.h"
#include "core/common/log.h"
#include "core/common/message_queue.h"
#include "core/common/text.h"
#include "core/common/timer_queue.h"

namespace Core_Common {

// These names identify the modules, and set_module_ops takes four of them as keys.
const char* const MODULE_SOCKET = "Core_Socket::InterfaceSocket";
const char* const MODULE_WIRE = "Core_Wire::InterfaceWire";
const char* const MODULE_LOG = "Core_Common::InterfaceLog";
const char* const MODULE_MESSAGE = "Core_Common::InterfaceMessage";
const char* const MODULE_TIMER = "Core_Common::InterfaceTimer";
const char* const MODULE_CRYPTO = "Core_Common::Crypto";
const char* const MODULE_SOAP = "Core_SOAPClient::InterfaceSOAPClient";
const char* const MODULE_CLIENT = "Core_RavenquillClient::InterfaceRavenquillClient";

using InterfaceConnectorCommon::InterfaceModule;
using InterfaceConnectorCommon::InterfaceModuleTemplate;
using InterfaceConnectorCommon::module_ops_t;

namespace {

// Tag types: one module class per wrapped interface.
struct socket_tag {};
struct wire_tag {};
struct log_tag {};
struct message_tag {};
struct timer_tag {};
struct crypto_tag {};
struct soap_tag {};
struct client_tag {};

// Null before the first registration and again after release_all.
std::vector<InterfaceModule*>* g_modules = nullptr;

std::map<std::string, module_ops_t>& plugged_ops() {
  static std::map<std::string, module_ops_t> ops;
  return ops;
}

std::function<void()>& stop_prelude() {
  static std::function<void()> fn;
  return fn;
}

std::function<void()>& after_register() {
  static std::function<void()> fn;
  return fn;
}

// Only these four accept operations from set_module_ops; any other name crashes there.
bool is_pluggable(const std::string& name) {
  return name == MODULE_SOCKET || name == MODULE_WIRE || name == MODULE_SOAP || name == MODULE_CLIENT;
}

// A name that was never plugged gives empty operations.
module_ops_t plugged(const char* name) {
  auto it = plugged_ops().find(name);
  return it == plugged_ops().end() ? module_ops_t{} : it->second;
}

void free_list() {
  if (!g_modules) return;
  for (InterfaceModule* m : *g_modules) delete m;
  delete g_modules;
  g_modules = nullptr;
}

// The component's log file: the host executable's path with its extension replaced by ".log".
void give_log_its_file() {
  std::error_code ec;
  // For example, /opt/app/host becomes /opt/app/host.log; if the link cannot be read, no file
  // callback is added.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return;
  exe.replace_extension(".log");
  // The log owns the callback from here on, and the callback empties any existing file at that
  // path.
  log_add_callback(new InterfaceLogCallbackFile(utf8_to_wide(exe.string()), 10485760));
}

}  // namespace

transport_config_t& transport_config() {
  static transport_config_t config;
  return config;
}

void set_module_ops(const char* name, module_ops_t ops) {
  if (!name || !is_pluggable(name)) crash();
  plugged_ops()[name] = std::move(ops);
}

void set_stop_prelude(std::function<void()> fn) { stop_prelude() = std::move(fn); }

void set_after_register(std::function<void()> fn) { after_register() = std::move(fn); }

void register_and_initialise(host_kind host) {
  // Deletes the wrappers of any earlier list first.
  free_list();
  g_modules = new std::vector<InterfaceModule*>;
  std::vector<InterfaceModule*>& list = *g_modules;
  // List order sets the lifecycle order: socket is initialised first and released last, client the
  // other way round.
  list.push_back(new InterfaceModuleTemplate<socket_tag>(MODULE_SOCKET, plugged(MODULE_SOCKET)));
  list.push_back(new InterfaceModuleTemplate<wire_tag>(MODULE_WIRE, plugged(MODULE_WIRE)));
  list.push_back(new InterfaceModuleTemplate<log_tag>(
      MODULE_LOG, module_ops_t{log_module_init, log_module_release, nullptr, log_remove_all_callbacks}));
  list.push_back(new InterfaceModuleTemplate<message_tag>(
      MODULE_MESSAGE, module_ops_t{message_module_init, message_module_release, nullptr, message_module_stop}));
  list.push_back(new InterfaceModuleTemplate<timer_tag>(
      MODULE_TIMER, module_ops_t{timer_module_init, timer_module_release, timer_module_start, nullptr}));
  list.push_back(new InterfaceModuleTemplate<crypto_tag>(
      MODULE_CRYPTO, module_ops_t{crypto_module_init, crypto_module_release, nullptr, nullptr}));
  list.push_back(new InterfaceModuleTemplate<soap_tag>(MODULE_SOAP, plugged(MODULE_SOAP)));
  list.push_back(new InterfaceModuleTemplate<client_tag>(MODULE_CLIENT, plugged(MODULE_CLIENT)));

  transport_config_t& config = transport_config();
  config.enable_wire_socket_thread = 0;
  config.tcp_async = true;
  config.udp_async = true;
  config.socket_threads = 1;
  // The idle timeout is 10 seconds under the firefox host and 60 seconds otherwise.
  config.idle_timeout_seconds = host == host_kind::firefox ? 10 : 60;
  config.udp_send_spacing_ms = 10;

  for (InterfaceModule* m : list) {
    // Skips a wrapper whose initialised flag is already set.
    if (m->initialised) continue;
    m->init();
    m->initialised = true;
  }
  // The socket and wire layers install their default callback objects in their own init.

  if (host == host_kind::firefox) {
    // A hook set by set_after_register replaces the default log file.
    if (after_register())
      after_register()();
    else
      give_log_its_file();
  }
}

void start_all() {
  if (!g_modules) return;
  for (InterfaceModule* m : *g_modules) {
    if (m->started) continue;
    m->start();
    m->started = true;
  }
}

void stop_all() {
  // Runs even when no modules are registered.
  if (stop_prelude()) stop_prelude()();
  if (!g_modules) return;
  for (InterfaceModule* m : *g_modules) {
    if (!m->started) continue;
    m->stop();
    m->started = false;
  }
}

void release_all() {
  if (!g_modules) return;
  // Reverse order, so a module is released before those it was initialised after.
  for (auto it = g_modules->rbegin(); it != g_modules->rend(); ++it) {
    InterfaceModule* m = *it;
    if (!m->initialised) continue;
    m->release();
    m->initialised = false;
  }
  free_list();
  // The values belong to the registration just ended; the next one starts from the defaults.
  transport_config() = transport_config_t();
}

const std::vector<InterfaceModule*>* module_list() { return g_modules; }

}  // namespace Core_Common
