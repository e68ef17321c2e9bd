#pragma once
// The module registry: one lifecycle for the process-wide core services, in a fixed order.
#include <functional>
#include <string>
#include <vector>

namespace Core_Common {
namespace InterfaceConnectorCommon {

class InterfaceModule {
public:
  explicit InterfaceModule(std::string name) : name(std::move(name)) {}
  virtual ~InterfaceModule() = default;
  virtual void init() = 0;
  virtual void release() = 0;
  virtual void start() = 0;
  virtual void stop() = 0;

  bool initialised = false;
  bool started = false;
  std::string name;
};

// The four operations of one service. Services above core/common (socket, wire, SOAP client,
// sync client) plug theirs in with set_module_ops before register_and_initialise; an operation
// left empty does nothing.
struct module_ops_t {
  std::function<void()> init, release, start, stop;
};

template <class T>
class InterfaceModuleTemplate : public InterfaceModule {
public:
  InterfaceModuleTemplate(std::string name, module_ops_t ops) : InterfaceModule(std::move(name)), ops_(std::move(ops)) {}
  void init() override { if (ops_.init) ops_.init(); }
  void release() override { if (ops_.release) ops_.release(); }
  void start() override { if (ops_.start) ops_.start(); }
  void stop() override { if (ops_.stop) ops_.stop(); }

private:
  module_ops_t ops_;
};

}  // namespace InterfaceConnectorCommon

// The module names, in registry order.
extern const char* const MODULE_SOCKET;   // "Core_Socket::InterfaceSocket"
extern const char* const MODULE_WIRE;     // "Core_Wire::InterfaceWire"
extern const char* const MODULE_LOG;      // "Core_Common::InterfaceLog"
extern const char* const MODULE_MESSAGE;  // "Core_Common::InterfaceMessage"
extern const char* const MODULE_TIMER;    // "Core_Common::InterfaceTimer"
extern const char* const MODULE_CRYPTO;   // "Core_Common::Crypto"
extern const char* const MODULE_SOAP;     // "Core_SOAPClient::InterfaceSOAPClient"
extern const char* const MODULE_CLIENT;   // "Core_RavenquillClient::InterfaceRavenquillClient"

// Which deliverable drives the registry; the transport values and shut-down differ.
enum class host_kind { tray, firefox };

// Transport configuration, read by the socket and wire layers during their init and later.
struct transport_config_t {
  int enable_wire_socket_thread = 0;
  bool tcp_async = true;
  bool udp_async = true;
  int socket_threads = 1;
  int idle_timeout_seconds = 90;  // built-in default before register_and_initialise
  int udp_send_spacing_ms = 10;
};
transport_config_t& transport_config();

// Plugs in the operations of a module whose service lives above core/common. Unknown names crash.
void set_module_ops(const char* name, InterfaceConnectorCommon::module_ops_t ops);

// Extra shut-down steps run by stop_all before the modules' own stops (tray: close listeners,
// stop socket and wire layers; Firefox: the component's own steps). Set by the layers that own them.
void set_stop_prelude(std::function<void()> fn);

// For the Firefox host: called at the end of register_and_initialise to give the log its file.
void set_after_register(std::function<void()> fn);

void register_and_initialise(host_kind host = host_kind::tray);
void start_all();
void stop_all();
void release_all();

// The current module list (null outside register_and_initialise .. release_all).
const std::vector<InterfaceConnectorCommon::InterfaceModule*>* module_list();

}  // namespace Core_Common
