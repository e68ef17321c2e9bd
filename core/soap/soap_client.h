#pragma once
// The SOAP client: a user object sends one request payload to the service host and gets the reply
// payload back, asynchronously, on the GUI thread (through the message queue).
//
// Usage: derive from InterfaceSOAPClientSimpleHandler, implement on_soap_received and
// on_soap_error, call set_servlet once (host from the service-host setting, port 8080 unless the
// host text says "host:port"), then async_request. Every request ends in exactly one callback,
// unless cancel_request ran first (then none). Cancel before submitting a new request.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "core/soap/service_error.h"
#include "core/soap/soap_wire.h"

namespace Core_SOAPClient {

// Tag type of the module "Core_SOAPClient::InterfaceSOAPClient".
class InterfaceSOAPClient;

// Plugs the (empty) module operations into the registry and the SOAP client into the wire
// layer's protocol table (entry 18).
void install_module_ops();

// The process-wide recursive lock that serialises the pool, request submission and connections.
std::recursive_mutex& soap_lock();

// The service host text: RAVENQUILL_SERVICE_HOST when set and not empty, else the value given to
// set_service_host, else "127.0.0.1". It may carry a port: "name:9000".
constexpr uint16_t default_service_port = 8080;
constexpr const char* default_service_host = "127.0.0.1";
std::string service_host();
void set_service_host(const std::string& host_text);

// Splits "host[:port]". The port is taken from the first character of "-0123456789." after the
// colon up to the next character outside "0123456789."; when that is not a number from 1 to
// 65535 (or there is no colon), default_port is used.
void split_host_port(const std::string& host_text, uint16_t default_port, std::string& host, uint16_t& port);

struct soap_pool_t;

struct soap_servlet_t {
  std::string host;
  uint16_t port = 0;
  soap_pool_t* pool = nullptr;
};

struct soap_pool_t {
  std::vector<soap_servlet_t> m_soap_servlet;

  // Replaces the servlet list by one servlet from the service-host setting.
  void set_servlet(uint16_t port);
  // The same with an explicit host text.
  void set_servlet_host(const std::string& host_text, uint16_t port);
  // "host:port" of the servlet requests go to; empty without one. The cache files carry it: the
  // service is part of an account's identity.
  std::string servlet_address() const;

  // A new connection for servlet mailslot_id, or null with error set (code 2 when there is no
  // servlet). A mailslot_id past the list is a programming error: "crash" (std::runtime_error).
  soap_wire_t* acquire_connection(size_t mailslot_id, Core_Common::service_error_t& error);
};

class InterfaceSOAPClientHandler;
class soap_async_operater_t;

struct soap_handler_state_t {
  soap_pool_t* pool = nullptr;
  soap_async_operater_t* operation = nullptr;  // the outstanding request, or null
  InterfaceSOAPClientHandler* handler = nullptr;
  uint8_t link_class = 0;
  bool priority = false;
};

class InterfaceSOAPClientHandler {
public:
  InterfaceSOAPClientHandler();
  virtual ~InterfaceSOAPClientHandler();  // cancels an outstanding request
  InterfaceSOAPClientHandler(const InterfaceSOAPClientHandler&) = delete;
  InterfaceSOAPClientHandler& operator=(const InterfaceSOAPClientHandler&) = delete;

  // GUI thread, from the message queue. The result is ignored.
  virtual bool on_soap_received(Core_Common::soap_client_received_t& received) = 0;
  // GUI thread, from the message queue; code 2 comes synchronously from async_request.
  virtual void on_soap_error(const Core_Common::service_error_t& error, const boost::system::error_code& code) = 0;

  // Sends one request on a connection of its own. A previous outstanding request is overwritten,
  // not cancelled: call cancel_request first.
  void async_request(const std::vector<char>& payload, const std::string& tag);
  // Abandons the outstanding request; neither callback runs for it.
  void cancel_request();
  bool request_pending() const { return state_.operation != nullptr; }

  void set_soap_pool(soap_pool_t* pool) { state_.pool = pool; }
  void set_link_values(uint8_t link_class, bool priority);

private:
  friend class soap_async_operater_t;
  soap_handler_state_t state_;
};

// A handler that owns its servlet pool.
class InterfaceSOAPClientSimpleHandler : public InterfaceSOAPClientHandler {
public:
  InterfaceSOAPClientSimpleHandler();
  soap_pool_t& soap_pool() { return pool_; }
  // The module-start sequence of a user: set_servlet on the pool (service-host setting), store
  // the pool, link class and priority 0.
  void set_servlet(uint16_t port = default_service_port);

private:
  soap_pool_t pool_;
};

// The outstanding request of a handler: turns the connection's report into one handler call on
// the GUI thread.
class soap_async_operater_t : public soap_wire_handler_t {
public:
  soap_async_operater_t(soap_handler_state_t* state, soap_wire_t* connection);
  ~soap_async_operater_t() override;

  void on_wire_reply(const char* data, size_t length, uint32_t remote_ip) override;
  void on_wire_error(const Core_Common::service_error_t& error, const boost::system::error_code& code) override;

  // Releases the connection, clears the handler's slot, removes queued reports and deletes this
  // operation from a queued call.
  void finish();

  soap_wire_t* connection() const { return connection_; }
  const void* key() const { return this; }

  static size_t live();

private:
  void on_reply_gui(Core_Common::soap_client_received_t& received);
  void on_error_gui(const Core_Common::service_error_t& error, const boost::system::error_code& code);

  soap_handler_state_t* state_;
  soap_wire_t* connection_;
  bool finished_ = false;
};

}  // namespace Core_SOAPClient
