#pragma once
// One request over one wire link: the request frame goes out, one reply frame comes back, the
// link is dropped. All fields on the wire are big-endian.
//
//   request: value (4) | payload length m (4) | payload (m) | tag length n (2) | tag (n)
//   reply:   (4, not examined) | payload length m (4) | payload (m)
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

#include "core/common/memory.h"
#include "core/soap/service_error.h"

namespace Core_Wire {
class WireLinkLayer;
}

namespace Core_SOAPClient {

struct soap_servlet_t;

// The largest reply frame (header and payload) a link can hold: the wire layer stops reading at
// this many unread bytes, so a larger frame could never complete.
constexpr uint64_t max_reply_frame = 0xA00000;

// Implemented by the request operation: exactly one of the two is called per request.
class soap_wire_handler_t {
public:
  virtual ~soap_wire_handler_t() = default;
  virtual void on_wire_reply(const char* data, size_t length, uint32_t remote_ip) = 0;
  virtual void on_wire_error(const Core_Common::service_error_t& error, const boost::system::error_code& code) = 0;
};

// The abstract connection: the protocol handle of its wire link.
class soap_wire_t {
public:
  virtual ~soap_wire_t() = default;
  virtual void send_request(soap_wire_handler_t* operation, Core_Common::byte_buffer payload, uint32_t value,
                            const std::string& tag, uint8_t link_class, bool priority) = 0;
  // The operation is finished or abandoned: forget it and delete this connection.
  virtual void release() = 0;
  virtual void destroy() = 0;

  // Link events, delivered on the GUI thread.
  virtual void on_link_detached(Core_Wire::WireLinkLayer* link, const boost::system::error_code& code) = 0;
  // consumed: bytes taken, or -1 to drop the link now.
  virtual void on_link_received(Core_Wire::WireLinkLayer* link, const char* data, size_t length, int64_t& consumed) = 0;
  virtual void on_link_connected(Core_Wire::WireLinkLayer* link) = 0;
  virtual void on_link_connect_failed(Core_Wire::WireLinkLayer* link, const boost::system::error_code& code) = 0;
};

// A connection for one request: it opens a link of its own and deletes itself when the request
// is released or its link goes away, whichever comes first.
class soap_drop_t : public soap_wire_t {
public:
  explicit soap_drop_t(const soap_servlet_t& servlet);

  void send_request(soap_wire_handler_t* operation, Core_Common::byte_buffer payload, uint32_t value,
                    const std::string& tag, uint8_t link_class, bool priority) override;
  void release() override;
  void destroy() override;

  void on_link_detached(Core_Wire::WireLinkLayer* link, const boost::system::error_code& code) override;
  void on_link_received(Core_Wire::WireLinkLayer* link, const char* data, size_t length, int64_t& consumed) override;
  void on_link_connected(Core_Wire::WireLinkLayer* link) override;
  void on_link_connect_failed(Core_Wire::WireLinkLayer* link, const boost::system::error_code& code) override;

  // Live connections in the process (for tests and shut-down checks).
  static size_t live();

private:
  ~soap_drop_t() override;  // gives up a link it still has

  Core_Wire::WireLinkLayer* link_ = nullptr;
  soap_wire_handler_t* operation_ = nullptr;
  uint32_t value_ = 0;
  Core_Common::byte_buffer payload_;
  std::string tag_;
  std::string host_;
  uint16_t port_ = 0;
};

}  // namespace Core_SOAPClient
