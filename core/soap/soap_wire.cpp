/*
 * soap_drop_t carries one request over a wire link it opens itself: send_request stores payload
 * and tag and asks the wire layer to connect, on_link_connected writes head, payload and tail, and
 * on_link_received waits until parse_reply_frame sees a whole frame. Each final event takes
 * operation_ and clears it before calling on_wire_reply or on_wire_error, so the operation hears
 * at most once. The drop deletes itself on release, on detach, or when there is no link pool. The
 * protocol template routes the wire layer's callbacks, whose handle is the drop, to these methods;
 * install_module_ops registers it.
 */
#include "core/soap/soap_wire.h"

#include <atomic>
#include <cerrno>
#include <mutex>

#include <boost/asio/error.hpp>

#include "core/common/module_registry.h"
#include "core/soap/soap_client.h"
#include "core/wire/wire.h"
#include "core/wire_format/frame.h"

namespace Core_SOAPClient {

using boost::system::error_code;

namespace {

std::atomic<size_t> g_live_drops{0};

}  // namespace

soap_drop_t::soap_drop_t(const soap_servlet_t& servlet) : host_(servlet.host), port_(servlet.port) { ++g_live_drops; }

// Only a link still held is disconnected; on_link_detached clears link_ first, so a detached link
// is not disconnected again.
soap_drop_t::~soap_drop_t() {
  if (link_) {
    std::lock_guard<std::recursive_mutex> lock(soap_lock());
    Core_Wire::wire_disconnect(Core_Wire::link_pool(), this, link_);
  }
  --g_live_drops;
}

size_t soap_drop_t::live() { return g_live_drops.load(); }

// Everything is stored before wire_connect, since the link events read these fields.
void soap_drop_t::send_request(soap_wire_handler_t* operation, Core_Common::byte_buffer payload, uint32_t value,
                               const std::string& tag, uint8_t link_class, bool priority) {
  std::lock_guard<std::recursive_mutex> lock(soap_lock());
  operation_ = operation;
  payload_ = std::move(payload);
  value_ = value;
  // The tag length travels in two bytes.
  tag_ = tag.size() > 0xFFFF ? tag.substr(0, 0xFFFF) : tag;
  Core_Wire::WireLinkPool* pool = Core_Wire::link_pool();
  if (!pool) {
    // No wire layer (the transport is not initialised): the link cannot be opened.
    soap_wire_handler_t* op = operation_;
    operation_ = nullptr;
    if (op) op->on_wire_error({Core_Common::SERVICE_ERROR_CONNECT_FAILED, L""}, boost::asio::error::network_down);
    delete this;
    return;
  }
  Core_Wire::wire_connect(pool, this, link_, host_.c_str(), port_, link_class, priority);
}

// Swapping with an empty buffer frees the payload's memory, which clear would keep.
void soap_drop_t::release() {
  std::lock_guard<std::recursive_mutex> lock(soap_lock());
  Core_Common::byte_buffer().swap(payload_);
  operation_ = nullptr;
  delete this;
}

// Unlike release, operation_ is not cleared first.
void soap_drop_t::destroy() { delete this; }

void soap_drop_t::on_link_connected(Core_Wire::WireLinkLayer* link) {
  std::lock_guard<std::recursive_mutex> lock(soap_lock());
  // Events for any other link are ignored.
  if (link != link_) return;
  // The payload is queued in place, between the frame's head and tail.
  char head[8];
  // The head carries value_ and the payload length, four bytes each.
  Core_WireFormat::request_frame_head(value_, payload_.size(), head);
  const std::vector<char> tail = Core_WireFormat::request_frame_tail(tag_);
  Core_Wire::wire_send(link, this, head, sizeof(head));
  Core_Wire::wire_send(link, this, payload_.data(), payload_.size());
  Core_Wire::wire_send(link, this, tail.data(), tail.size());
  Core_Common::byte_buffer().swap(payload_);
}

void soap_drop_t::on_link_received(Core_Wire::WireLinkLayer* link, const char* data, size_t length,
                                   int64_t& consumed) {
  std::lock_guard<std::recursive_mutex> lock(soap_lock());
  // Zero keeps every byte in the link until the frame is complete, as on need_more.
  consumed = 0;
  size_t payload_length = 0;
  const Core_WireFormat::frame_state state =
      Core_WireFormat::parse_reply_frame(data, length, max_reply_frame, payload_length);
  if (state == Core_WireFormat::frame_state::need_more) return;
  if (state == Core_WireFormat::frame_state::too_large) {
    // The link would stop reading before the frame could complete: end the request now.
    consumed = Core_Wire::drop_link;
    soap_wire_handler_t* op = operation_;
    operation_ = nullptr;
    if (op)
      op->on_wire_error({Core_Common::SERVICE_ERROR_REPLY_TOO_LARGE, L"Reply Too Large"},
                        error_code(EMSGSIZE, boost::system::system_category()));
    return;
  }
  consumed = Core_Wire::drop_link;  // bytes after the frame go with the link
  soap_wire_handler_t* op = operation_;
  operation_ = nullptr;
  if (op) {
    // Only the peer's address is passed on; the port is unused.
    uint32_t remote_ip = 0;
    uint16_t remote_port = 0;
    Core_Wire::wire_peer(link, this, remote_ip, remote_port);
    // The payload starts after the reply header, payload_length bytes long.
    op->on_wire_reply(data + Core_WireFormat::reply_header_size, payload_length, remote_ip);
  }
}

// No delete here; the drop ends on release or detach.
void soap_drop_t::on_link_connect_failed(Core_Wire::WireLinkLayer*, const error_code& code) {
  std::lock_guard<std::recursive_mutex> lock(soap_lock());
  soap_wire_handler_t* op = operation_;
  operation_ = nullptr;
  if (op) op->on_wire_error({Core_Common::SERVICE_ERROR_CONNECT_FAILED, L""}, code);
}

void soap_drop_t::on_link_detached(Core_Wire::WireLinkLayer*, const error_code& code) {
  std::lock_guard<std::recursive_mutex> lock(soap_lock());
  // Cleared first so the destructor does not disconnect this link.
  link_ = nullptr;
  soap_wire_handler_t* op = operation_;
  operation_ = nullptr;
  if (op) op->on_wire_error({Core_Common::SERVICE_ERROR_DISCONNECTED, L"Unexpected Disconnect"}, code);
  delete this;
}

}  // namespace Core_SOAPClient

namespace Core_Wire {

// The SOAP client as a wire protocol: it only opens links, so it recognises no incoming one.
template <>
class InterfaceWireCallbackClientTemplate<Core_SOAPClient::InterfaceSOAPClient> : public InterfaceWireCallback {
public:
  bool recognize(const char*, size_t, const link_addresses_t&) override { return false; }
  void attach(WireLinkLayer*, void*&) override {}
  // The handle is cleared because the drop has deleted itself.
  void detached(WireLinkLayer* link, void*& handle, const boost::system::error_code& code) override {
    auto* wire = static_cast<Core_SOAPClient::soap_wire_t*>(handle);
    if (wire) wire->on_link_detached(link, code);  // the connection deletes itself
    handle = nullptr;
  }
  void link_connected(WireLinkLayer* link, void* handle) override {
    static_cast<Core_SOAPClient::soap_wire_t*>(handle)->on_link_connected(link);
  }
  void connect_failed(WireLinkLayer* link, void* handle, const boost::system::error_code& code) override {
    static_cast<Core_SOAPClient::soap_wire_t*>(handle)->on_link_connect_failed(link, code);
  }
  void link_received(WireLinkLayer* link, void* handle, const char* data, size_t length, size_t,
                     int64_t& consumed) override {
    static_cast<Core_SOAPClient::soap_wire_t*>(handle)->on_link_received(link, data, length, consumed);
  }
  void send_drained(WireLinkLayer*, void*) override {}
};

}  // namespace Core_Wire

namespace Core_SOAPClient {

void install_module_ops() {
  // Static, so the object outlives its registration in the protocol table.
  static Core_Wire::InterfaceWireCallbackClientTemplate<InterfaceSOAPClient> protocol;
  // The module's four operations are empty: handlers create what they need.
  Core_Common::set_module_ops(Core_Common::MODULE_SOAP, {});
  Core_Wire::set_protocol(Core_Wire::soap_protocol_index, &protocol);
}

}  // namespace Core_SOAPClient
