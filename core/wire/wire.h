#pragma once
// The wire layer: turns the socket module's connections into links that a protocol owns. A link
// is a full-duplex byte stream with a receive queue and a send queue and no framing of its own.
// Every protocol event runs on the GUI thread, from the message queue, in the order the socket
// events happened; outgoing connects wait in the link pool's connect queue.
#include <cstddef>
#include <cstdint>

#include <boost/system/error_code.hpp>

#include "core/socket/socket.h"

namespace Core_Wire {

// Tag type of the module "Core_Wire::InterfaceWire".
class InterfaceWire;

class WireLinkLayer;
class WireLinkPool;

// A link stops reading while its receive queue holds more than this many bytes.
constexpr size_t receive_queue_limit = 0xA00000;
// Protocol table: entries 1 to 20 are usable, 0 means none. The SOAP client is entry 18.
constexpr int protocol_table_size = 21;
constexpr uint8_t soap_protocol_index = 18;
// Answers of link_received besides a byte count.
constexpr int64_t drop_link = -1;             // drop the link now
constexpr int64_t drop_link_after_send = -2;  // drop it once the send queue has been sent

struct link_addresses_t {
  uint32_t local_ip = 0;  // IPv4, network byte order
  uint16_t local_port = 0;
  uint32_t remote_ip = 0;
  uint16_t remote_port = 0;
};

// A protocol. Every call is on the GUI thread; `handle` is the protocol's own object for the link.
class InterfaceWireCallback {
public:
  virtual ~InterfaceWireCallback() = default;
  // Does this protocol speak on an incoming link that starts with these bytes?
  virtual bool recognize(const char* data, size_t length, const link_addresses_t& addresses) = 0;
  virtual void attach(WireLinkLayer* link, void*& handle) = 0;
  // The link is gone or the protocol gave it up; the handle is cleared afterwards.
  virtual void detached(WireLinkLayer* link, void*& handle, const boost::system::error_code& code) = 0;
  virtual void link_connected(WireLinkLayer* link, void* handle) = 0;
  virtual void connect_failed(WireLinkLayer* link, void* handle, const boost::system::error_code& code) = 0;
  // data/length: every unconsumed byte; new_bytes: how many arrived since the last offer.
  // consumed: bytes taken (0 = wait for more), drop_link or drop_link_after_send.
  virtual void link_received(WireLinkLayer* link, void* handle, const char* data, size_t length, size_t new_bytes,
                             int64_t& consumed) = 0;
  virtual void send_drained(WireLinkLayer* link, void* handle) = 0;
};

// A protocol module's implementation is a specialisation of this template.
template <class T>
class InterfaceWireCallbackClientTemplate;

void set_protocol(uint8_t index, InterfaceWireCallback* protocol);
InterfaceWireCallback* protocol(uint8_t index);

// How this layer reaches the socket module (the socket module's implementation is
// InterfaceSocketFuncTemplate<Core_Socket::InterfaceSocket>).
class InterfaceSocketFunc {
public:
  virtual ~InterfaceSocketFunc() = default;
  // allow: false only for link classes whose layer is switched off (never in this system).
  virtual bool connect(WireLinkLayer* owner, Core_Socket::connection_ptr& out, const char* host, uint16_t port,
                       bool allow) = 0;
  virtual void send(const Core_Socket::connection_ptr& c) = 0;
  virtual void close(const Core_Socket::connection_ptr& c, bool graceful) = 0;
  virtual void set_idle_timeout(const Core_Socket::connection_ptr& c, unsigned seconds) = 0;
};

template <class T>
class InterfaceSocketFuncTemplate;

template <>
class InterfaceSocketFuncTemplate<Core_Socket::InterfaceSocket> : public InterfaceSocketFunc {
public:
  bool connect(WireLinkLayer* owner, Core_Socket::connection_ptr& out, const char* host, uint16_t port,
               bool allow) override;
  void send(const Core_Socket::connection_ptr& c) override;
  void close(const Core_Socket::connection_ptr& c, bool graceful) override;
  void set_idle_timeout(const Core_Socket::connection_ptr& c, unsigned seconds) override;
};

void set_socket_func(InterfaceSocketFunc* func);

// --- for protocols (GUI thread) ---------------------------------------------------------------
// The process's link pool; null outside the module's init .. release.
WireLinkPool* link_pool();

// Opens a link for protocol entry 18 with `owner` as its handle and queues its connect (at the
// front when priority). `link` is set before anything can happen; the outcome arrives through
// link_connected or connect_failed (then detached).
void wire_connect(WireLinkPool* pool, void* owner, WireLinkLayer*& link, const char* host, uint16_t port,
                  uint8_t link_class, bool priority);
// Gives the link up: no protocol callback follows for it. The connection is closed at once; a
// link still waiting in the connect queue is freed at once. Sets `link` to null. A wrong owner
// throws a bool (a programming error).
void wire_disconnect(WireLinkPool* pool, void* owner, WireLinkLayer*& link);
// Appends to the send queue and wakes the sender. Same owner check.
void wire_send(WireLinkLayer* link, void* owner, const void* data, size_t length);
// The remote IPv4 address (network byte order) and port. Same owner check.
void wire_peer(WireLinkLayer* link, void* owner, uint32_t& remote_ip, uint16_t& remote_port);

// --- counters ---------------------------------------------------------------------------------
struct wire_counters_t {
  int64_t connects_under_way = 0;  // pending or connecting
  int64_t pending = 0;
  int64_t established = 0;
  int64_t accepted = 0;
  int64_t buffered_bytes = 0;  // in every receive and send queue
  uint64_t received_total = 0;  // traffic estimates (payload plus packet overhead)
  uint64_t sent_total = 0;
  int64_t live_links = 0;
};
wire_counters_t wire_counters();

// Bytes a transfer of n payload bytes counts as: n + (n / 1500) * 112 + 112.
uint64_t traffic_estimate(uint64_t n);

// --- module -----------------------------------------------------------------------------------
// init: the link pool and its companions; start: the 200 ms connect-queue timer (GUI thread);
// stop: kill it and close every link still waiting to connect (its protocol sees detached);
// release: links still alive get their closed handling, then everything is destroyed.
void wire_module_init();
void wire_module_start();
void wire_module_stop();
void wire_module_release();

// Plugs the module operations into the registry and connects this layer and the socket module to
// each other.
void install_module_ops();

// The tray program's shut-down steps before the modules stop: stop the socket layer (every
// connection closes), then the wire layer.
void transport_stop_prelude();

}  // namespace Core_Wire
