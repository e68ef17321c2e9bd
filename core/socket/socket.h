#pragma once
// The socket module: TCP client connections on one asynchronous network service driven by the
// "SocketThread". It moves bytes and never interprets them; the link that owns a connection is
// asked before every read and every write how much it wants (pull-based flow control) and is
// told every event through InterfaceSocketCallback, on the service thread, with the connection's
// lock held.
//
// When the service cannot be created, or the transport setting or RAVENQUILL_TRANSPORT=fallback
// asks for it, the fallback serves the same operations: non-blocking sockets polled from the
// GUI-thread pump, host names resolved on a lookup thread. The callbacks are the same and come in
// the same order, but on the GUI thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace Core_Wire {
class WireLinkLayer;
}

namespace Core_Socket {

// Tag type of the module "Core_Socket::InterfaceSocket".
class InterfaceSocket;

class connection;
using connection_ptr = std::shared_ptr<connection>;

// Receive buffer of a connection: the most a single read delivers.
constexpr size_t receive_buffer_size = 8192;

// Events of a connection, implemented by the wire layer. Called on the service thread with the
// connection's lock held; implementations keep them short. Addresses are IPv4 in network byte
// order, ports in host byte order.
class InterfaceSocketCallback {
public:
  virtual ~InterfaceSocketCallback() = default;
  // The link clears its handle to the connection; it may clear `link` so the connection forgets it.
  virtual void on_closed(connection* c, Core_Wire::WireLinkLayer*& link, const boost::system::error_code& code) = 0;
  virtual void on_connected(connection* c, Core_Wire::WireLinkLayer* link, uint32_t local_ip, uint16_t local_port,
                            uint32_t remote_ip, uint16_t remote_port) = 0;
  // count: -1 any amount, 0 not now (asked again shortly), else at most that many bytes.
  virtual void on_read_wanted(connection* c, Core_Wire::WireLinkLayer* link, int64_t& count) = 0;
  virtual void on_received(connection* c, Core_Wire::WireLinkLayer* link, const char* data, size_t length) = 0;
  // budget: -1 unlimited, 0 not now (asked again shortly).
  virtual void on_send_wanted(connection* c, Core_Wire::WireLinkLayer* link, int64_t& budget) = 0;
  // In: the most the connection will write. Out: the bytes to write (length 0 when there are none).
  // The bytes must stay in place until on_sent.
  virtual void on_send_data(connection* c, Core_Wire::WireLinkLayer* link, const char*& data, size_t& length) = 0;
  // bytes written; 0 after a failed write or when there was nothing to send.
  virtual void on_sent(connection* c, Core_Wire::WireLinkLayer* link, size_t bytes) = 0;
  // Nothing was read or written for the idle time-out.
  virtual void on_idle(connection* c, Core_Wire::WireLinkLayer* link) = 0;
  // The read loop has handed on every byte that was waiting (or the link paused it) and now waits:
  // the link may act once for a burst of reads rather than once per read.
  virtual void on_receive_idle(connection*, Core_Wire::WireLinkLayer*) {}
};

// The wire layer's implementation is a specialisation of this template.
template <class T>
class InterfaceSocketTCPCallbackTemplate;

// Where the socket module finds its callback object (one per process).
void set_socket_callback(InterfaceSocketCallback* callback);
InterfaceSocketCallback* socket_callback();

// --- operations for the wire layer --------------------------------------------------------
// Called from the GUI thread; they only post work onto the service thread.

// Creates a connection owned by `owner`, stores it in `out` (before any event can arrive) and
// starts resolving and connecting. A dotted IPv4 host is connected without a lookup; a name is
// resolved to IPv4 addresses, tried in order. Returns false (and leaves `out` empty) only when
// the module has neither transport (before init).
bool connect(Core_Wire::WireLinkLayer* owner, connection_ptr& out, const char* host, uint16_t port);
// The link has bytes queued: start the write loop unless it runs.
void send(const connection_ptr& c);
// graceful: shut down the sending direction (the peer sees end of stream) and re-arm the idle
// timer; else close at once (on_closed with no error).
void close(const connection_ptr& c, bool graceful);
// 0 cancels the idle timer.
void set_idle_timeout(const connection_ptr& c, unsigned seconds);
void set_idle_timeout_ms(const connection_ptr& c, unsigned milliseconds);

// --- settings -----------------------------------------------------------------------------
// Which transport serves connections. The setting is read at init; the environment variable
// RAVENQUILL_TRANSPORT ("fallback" or "service") overrides it, so tests and users can force the
// fallback on a machine where the service works.
enum class transport_kind { service, fallback };
void set_transport_setting(transport_kind kind);
// The transport chosen at the last init.
transport_kind transport_in_use();

// The idle time-out given to new connections: the override when set, else the transport
// configuration's seconds. The override (milliseconds; 0 removes it) lets tests use short times.
unsigned default_idle_timeout_ms();
void set_idle_timeout_override_ms(unsigned milliseconds);

// Replaces name resolution (a dotted IPv4 host is never looked up). For tests that need a name
// with several addresses; an empty function restores the system resolver.
using resolve_hook_t = std::function<void(const std::string& host, uint16_t port,
                                          std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
                                          boost::system::error_code& code)>;
void set_resolve_hook(resolve_hook_t hook);

// The DNS server the fallback asks again when the system resolver maps a host name to a loopback
// address (127.x.x.x): "a.b.c.d" or "a.b.c.d:port" (port 53 when left out); empty (the default)
// asks no second server. RAVENQUILL_DNS_SERVER overrides the setting. Read when the module starts.
void set_dns_query_server(const std::string& address);

// --- module ---------------------------------------------------------------------------------
// init: the socket start-up (always version 2.2 here) and the network service; an unexpected
// failure throws an int. start: starts the service thread. stop: closes every connection (each
// gets on_closed) and ends the service thread. release: destroys the service.
void socket_module_init();
void socket_module_start();
void socket_module_stop();
void socket_module_release();
// Plugs the operations above into the module registry.
void install_module_ops();

// " v2.2" after a successful init, empty before.
const std::string& winsock_version_text();

// Diagnostics for tests and shut-down checks.
size_t live_connections();
bool service_thread_running();
bool lookup_thread_running();     // the fallback's host-name lookup thread
bool dns_query_thread_running();  // the fallback's "DnsQuery" thread

}  // namespace Core_Socket
