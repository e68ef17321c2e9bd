/*
 * A handler's async_request takes a connection from its pool under soap_lock, creates an operation
 * that records itself in the handler's shared state, and hands a copy of the payload to the
 * connection. The connection reports to the operation's on_wire_reply or on_wire_error, which
 * posts the result to the message queue under the operation's key. The queued call invokes the
 * handler and then finish. finish is also reached through cancel_request and the handler's
 * destructor; it releases the connection, clears the handler's slot, removes queued reports and
 * queues the operation's own deletion.
 */
#include "core/soap/soap_client.h"

#include "core/common/crash.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/common/message_queue.h"

namespace Core_SOAPClient {

namespace {

// Constructions minus destructions of operations; live() reads it.
std::atomic<size_t> g_live_operations{0};

// Function-local statics are built on first use, so any caller sees them ready.
std::mutex& host_mutex() {
  static std::mutex m;
  return m;
}
std::string& host_setting() {
  static std::string host = default_service_host;
  return host;
}

// Owner key of the queued calls that delete finished operations.
const char g_reaper_key = 0;

}  // namespace

std::recursive_mutex& soap_lock() {
  static std::recursive_mutex m;
  return m;
}

// The environment is read on every call, so an empty variable falls back to the stored setting.
std::string service_host() {
  const char* env = std::getenv("RAVENQUILL_SERVICE_HOST");
  if (env && *env) return env;
  std::lock_guard<std::mutex> lock(host_mutex());
  return host_setting();
}

void set_service_host(const std::string& host_text) {
  std::lock_guard<std::mutex> lock(host_mutex());
  host_setting() = host_text;
}

// Examples: "name:9000" gives "name" and 9000; "name: 80" skips the space and gives 80; "name:9x"
// gives 9; "name:-1", "name:70000" and "name:" keep default_port. Without a colon, the whole text
// is the host.
void split_host_port(const std::string& host_text, uint16_t default_port, std::string& host, uint16_t& port) {
  size_t colon = host_text.find(':');
  host = host_text.substr(0, colon);
  port = default_port;
  if (colon == std::string::npos) return;
  size_t begin = host_text.find_first_of("-0123456789.", colon + 1);
  if (begin == std::string::npos) return;
  size_t end = host_text.find_first_not_of("0123456789.", begin + 1);
  std::string number = host_text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  // Only a plain decimal port counts; anything else keeps the default rather than wrapping.
  if (number.empty() || number.size() > 5 || number.find_first_not_of("0123456789") != std::string::npos) return;
  // At most five digits, so strtoul cannot overflow here.
  unsigned long value = std::strtoul(number.c_str(), nullptr, 10);
  if (value == 0 || value > 65535) return;
  port = static_cast<uint16_t>(value);
}

// --- pool -------------------------------------------------------------------------------------

void soap_pool_t::set_servlet(uint16_t port) { set_servlet_host(service_host(), port); }

// The list always holds exactly one servlet afterwards, so mailslot 0 always reaches it.
void soap_pool_t::set_servlet_host(const std::string& host_text, uint16_t port) {
  soap_servlet_t servlet;
  split_host_port(host_text, port, servlet.host, servlet.port);
  servlet.pool = this;
  std::lock_guard<std::recursive_mutex> lock(soap_lock());
  m_soap_servlet.assign(1, servlet);
}

// Locked because set_servlet_host can replace the list.
std::string soap_pool_t::servlet_address() const {
  std::lock_guard<std::recursive_mutex> lock(soap_lock());
  if (m_soap_servlet.empty()) return std::string();
  return m_soap_servlet.front().host + ":" + std::to_string(m_soap_servlet.front().port);
}

soap_wire_t* soap_pool_t::acquire_connection(size_t mailslot_id, Core_Common::service_error_t& error) {
  std::lock_guard<std::recursive_mutex> lock(soap_lock());
  if (m_soap_servlet.empty()) {
    error.code = Core_Common::SERVICE_ERROR_NO_SERVLET;
    error.message = L"Not Available SOAP Connection.";
    return nullptr;
  }
  if (mailslot_id >= m_soap_servlet.size()) {
    // A programming error, reported like every broken invariant (a foreign exception type would
    // slip past the handlers that expect "crash").
    Core_Common::set_crash_text(L"mailslot_id >= m_soap_servlet.size()");
    Core_Common::crash();
  }
  // The caller owns the new connection until release; it may also delete itself on detach.
  return new soap_drop_t(m_soap_servlet[mailslot_id]);
}

// --- handler ----------------------------------------------------------------------------------

InterfaceSOAPClientHandler::InterfaceSOAPClientHandler() { state_.handler = this; }

// The operation points at state_ inside this object; finish detaches it so no queued report
// reaches a destroyed handler.
InterfaceSOAPClientHandler::~InterfaceSOAPClientHandler() { cancel_request(); }

void InterfaceSOAPClientHandler::set_link_values(uint8_t link_class, bool priority) {
  state_.link_class = link_class;
  state_.priority = priority;
}

// The error is preset so that a handler without a pool gets the no-servlet error synchronously,
// under soap_lock.
void InterfaceSOAPClientHandler::async_request(const std::vector<char>& payload, const std::string& tag) {
  std::lock_guard<std::recursive_mutex> lock(soap_lock());
  Core_Common::service_error_t error;
  error.code = Core_Common::SERVICE_ERROR_NO_SERVLET;
  error.message = L"Not Available SOAP Connection.";
  soap_wire_t* connection = state_.pool ? state_.pool->acquire_connection(0, error) : nullptr;
  if (!connection) {
    on_soap_error(error, boost::system::error_code(0, boost::system::system_category()));
    return;
  }
  // Registered before send_request, which may report an error and delete the connection before
  // returning.
  auto* operation = new soap_async_operater_t(&state_, connection);
  // Overwrites any previous operation without finishing it.
  state_.operation = operation;
  // Sized, then copied in one block: a range copy into a vector with a custom allocator goes
  // byte by byte. The bytes are written once, by the copy.
  Core_Common::byte_buffer copy(payload.size(), Core_Common::page_allocator<char>(true));
  if (!payload.empty()) std::memcpy(copy.data(), payload.data(), payload.size());
  connection->send_request(operation, std::move(copy), 0, tag, state_.link_class, state_.priority);
}

// After finish, state_.operation is null, so a second call does nothing.
void InterfaceSOAPClientHandler::cancel_request() {
  if (state_.operation) state_.operation->finish();
}

InterfaceSOAPClientSimpleHandler::InterfaceSOAPClientSimpleHandler() { set_soap_pool(&pool_); }

// Stores the pool again and resets the link values to class 0 without priority.
void InterfaceSOAPClientSimpleHandler::set_servlet(uint16_t port) {
  pool_.set_servlet(port);
  set_soap_pool(&pool_);
  set_link_values(0, false);
}

// --- operation --------------------------------------------------------------------------------

soap_async_operater_t::soap_async_operater_t(soap_handler_state_t* state, soap_wire_t* connection)
    : state_(state), connection_(connection) {
  ++g_live_operations;
}

soap_async_operater_t::~soap_async_operater_t() { --g_live_operations; }

size_t soap_async_operater_t::live() { return g_live_operations.load(); }

// The connection has already dropped this operation and ends itself, so finish must not release
// it.
void soap_async_operater_t::on_wire_reply(const char* data, size_t length, uint32_t remote_ip) {
  connection_ = nullptr;
  auto received = std::make_shared<Core_Common::soap_client_received_t>();
  received->remote_ip = remote_ip;
  received->payload.assign(data, data + length);
  // The lambda holds a raw this; finish removes every message under key() before deleting, so it
  // never runs late.
  Core_Common::post_message(key(), "soap_async_operater_t::on_reply_gui",
                            [this, received] { on_reply_gui(*received); });
}

void soap_async_operater_t::on_wire_error(const Core_Common::service_error_t& error,
                                          const boost::system::error_code& code) {
  connection_ = nullptr;
  Core_Common::post_message(key(), "soap_async_operater_t::on_error_gui",
                            [this, error, code] { on_error_gui(error, code); });
}

// finish runs even if the callback already cancelled; finished_ makes the second call a no-op.
void soap_async_operater_t::on_reply_gui(Core_Common::soap_client_received_t& received) {
  if (state_ && state_->handler) state_->handler->on_soap_received(received);
  finish();
}

void soap_async_operater_t::on_error_gui(const Core_Common::service_error_t& error,
                                         const boost::system::error_code& code) {
  if (state_ && state_->handler) state_->handler->on_soap_error(error, code);
  finish();
}

// The guard makes repeated calls harmless, as when cancel_request follows a reported reply.
void soap_async_operater_t::finish() {
  if (finished_) return;
  finished_ = true;
  {
    std::lock_guard<std::recursive_mutex> lock(soap_lock());
    soap_wire_t* connection = connection_;
    connection_ = nullptr;
    if (connection) connection->release();
  }
  if (state_) {
    // Only this operation's own slot: a newer request stored there stays cancellable.
    if (state_->operation == this) state_->operation = nullptr;
    state_ = nullptr;
  }
  // The key is copied now because this may be deleted once the reaper call is queued.
  const void* my_key = key();
  Core_Common::remove_messages(my_key);
  // Deleted from the queue, after whatever call is running now; if the queue is gone (or is
  // destroyed unrun) the call's destruction deletes the operation instead.
  std::shared_ptr<soap_async_operater_t> self(this);
  // Queued under &g_reaper_key rather than my_key, so the remove_messages calls on my_key never
  // drop it; its second removal catches reports queued in between.
  Core_Common::post_message(&g_reaper_key, "soap_async_operater_t::finish", [self, my_key] {
    Core_Common::remove_messages(my_key);
  });
  // Nothing may touch this object from here on: it may already be deleted.
}

}  // namespace Core_SOAPClient
