#pragma once
// Shared by the two transports of the socket module: the asynchronous network service
// (socket.cpp) and the fallback polled from the GUI-thread pump (fallback.cpp). Nothing outside
// core/socket includes this.
#include <cstdint>
#include <string>

#include "core/socket/socket.h"

namespace Core_Socket {

// What the wire layer's operations reach through a connection handle; each transport has its own.
class connection {
public:
  virtual ~connection() = default;
  virtual void post_send() = 0;
  virtual void post_close(bool graceful) = 0;
  virtual void post_idle_timeout(unsigned milliseconds) = 0;
};

// The wire layer's callback object ("crash" when none is set).
InterfaceSocketCallback& callback();

// The test hook that replaces name resolution; empty when the system resolver is used.
resolve_hook_t current_resolve_hook();

namespace fallback {
// Called by the module operations of socket.cpp when the fallback serves connections.
bool connect(Core_Wire::WireLinkLayer* owner, connection_ptr& out, const char* host, uint16_t port);
void init();
void start();
void stop();
void release();
size_t live_connections();
bool lookup_thread_running();
bool dns_query_thread_running();
}  // namespace fallback

}  // namespace Core_Socket
