#pragma once
// The whole core started on the test's thread (which becomes the GUI thread), a handler that
// records what reaches it, and a pump loop with a deadline.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/common/message_queue.h"
#include "core/common/module_registry.h"
#include "core/core_modules.h"
#include "core/soap/soap_client.h"
#include "core/socket/socket.h"
#include "core/wire/wire.h"
#include "transport_kinds.h"

namespace rq_test {

using Core_Common::service_error_t;

class recording_handler : public Core_SOAPClient::InterfaceSOAPClientSimpleHandler {
public:
  bool on_soap_received(Core_Common::soap_client_received_t& received) override {
    replies.emplace_back(received.payload.begin(), received.payload.end());
    remote_ip = received.remote_ip;
    if (after_reply) after_reply();
    return true;
  }
  void on_soap_error(const service_error_t& error, const boost::system::error_code& code) override {
    errors.push_back(error);
    codes.push_back(code);
  }
  size_t calls() const { return replies.size() + errors.size(); }

  std::vector<std::string> replies;
  std::vector<service_error_t> errors;
  std::vector<boost::system::error_code> codes;
  uint32_t remote_ip = 0;
  std::function<void()> after_reply;
};

// Runs the pump until pred holds or the time is up; true when pred held.
inline bool pump_until(const std::function<bool()>& pred, int timeout_ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    Core_Common::pump();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

inline void pump_for(int ms) {
  pump_until([] { return false; }, ms);
}

// The core on the transport named by the parameter.
class TransportTest : public ::testing::TestWithParam<Core_Socket::transport_kind> {
protected:
  void SetUp() override {
    ::unsetenv("RAVENQUILL_SERVICE_HOST");
    ::unsetenv("RAVENQUILL_TRANSPORT");
    Core_SOAPClient::set_service_host("127.0.0.1");
    Core_Socket::set_transport_setting(GetParam());
    Core_Common::register_core(Core_Common::host_kind::tray);
    Core_Common::start_all();
    ASSERT_EQ(Core_Socket::transport_in_use(), GetParam());
  }

  void TearDown() override {
    Core_Common::stop_all();
    Core_Common::release_all();
    Core_Socket::set_idle_timeout_override_ms(0);
    Core_Socket::set_resolve_hook(nullptr);
    Core_Socket::set_transport_setting(Core_Socket::transport_kind::service);
    ::unsetenv("RAVENQUILL_SERVICE_HOST");
    // Nothing of a request outlives the core.
    EXPECT_EQ(Core_SOAPClient::soap_drop_t::live(), 0u);
    EXPECT_EQ(Core_SOAPClient::soap_async_operater_t::live(), 0u);
  }

  bool fallback() const { return GetParam() == Core_Socket::transport_kind::fallback; }

  // A handler pointed at 127.0.0.1:port.
  void aim(recording_handler& h, uint16_t port) {
    h.set_servlet(8080);
    h.soap_pool().set_servlet_host("127.0.0.1:" + std::to_string(port), 8080);
  }
};

}  // namespace rq_test
