// The socket module alone, driven by a recording link callback, against a real TCP server.
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "core/socket/socket.h"
#include "loopback_server.h"

namespace rq_test {
namespace {

using Core_Socket::connection;

// Records every event; answers 0 to on_read_wanted while `paused`.
class recording_callback : public Core_Socket::InterfaceSocketCallback {
public:
  void on_closed(connection*, Core_Wire::WireLinkLayer*& link, const boost::system::error_code& code) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++closed;
    close_code = code;
    link = nullptr;
  }
  void on_connected(connection*, Core_Wire::WireLinkLayer*, uint32_t, uint16_t, uint32_t remote_ip,
                    uint16_t remote_port) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed) ++events_after_close;
    ++connected;
    peer_ip = remote_ip;
    peer_port = remote_port;
  }
  void on_read_wanted(connection*, Core_Wire::WireLinkLayer*, int64_t& count) override {
    if (paused) {
      ++asks_while_paused;
      count = 0;
    } else {
      count = -1;
    }
  }
  void on_received(connection*, Core_Wire::WireLinkLayer*, const char* data, size_t length) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed) ++events_after_close;
    if (paused) ++received_while_paused;
    received.append(data, length);
  }
  void on_send_wanted(connection*, Core_Wire::WireLinkLayer*, int64_t& budget) override { budget = -1; }
  void on_send_data(connection*, Core_Wire::WireLinkLayer*, const char*& data, size_t& length) override {
    data = nullptr;
    length = 0;
  }
  void on_sent(connection*, Core_Wire::WireLinkLayer*, size_t) override {}
  void on_idle(connection*, Core_Wire::WireLinkLayer*) override { ++idle; }

  std::mutex mutex;
  std::string received;
  boost::system::error_code close_code;
  int closed = 0, connected = 0, events_after_close = 0;
  uint32_t peer_ip = 0;
  uint16_t peer_port = 0;
  std::atomic<bool> paused{false};
  std::atomic<int> asks_while_paused{0}, received_while_paused{0}, idle{0};

  size_t received_size() {
    std::lock_guard<std::mutex> lock(mutex);
    return received.size();
  }
  int closed_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return closed;
  }
};

bool wait_for(const std::function<bool()>& pred, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class TransportSocket : public ::testing::Test {
protected:
  void SetUp() override {
    Core_Socket::set_socket_callback(&events);
    Core_Socket::socket_module_init();
    Core_Socket::socket_module_start();
  }
  void TearDown() override {
    Core_Socket::socket_module_stop();
    Core_Socket::socket_module_release();
    Core_Socket::set_socket_callback(nullptr);
    Core_Socket::set_idle_timeout_override_ms(0);
  }

  // The socket module never looks inside the link; any distinct address serves as one.
  Core_Wire::WireLinkLayer* link() { return reinterpret_cast<Core_Wire::WireLinkLayer*>(&link_storage_); }

  recording_callback events;

private:
  long link_storage_ = 0;
};

TEST_F(TransportSocket, StartUpReportsVersionAndRunsOneSocketThread) {
  EXPECT_EQ(Core_Socket::winsock_version_text(), " v2.2");
  EXPECT_TRUE(Core_Socket::service_thread_running());
  Core_Socket::socket_module_stop();
  EXPECT_FALSE(Core_Socket::service_thread_running());
}

TEST_F(TransportSocket, PausedReaderGetsNothingUntilItAsksAgainAndLosesNoByte) {
  std::string sent;
  for (int i = 0; sent.size() < 300 * 1024; ++i) sent += std::to_string(i) + ",";
  loopback_server server([&](int fd) {
    write_all(fd, sent);
    hold_until_closed(server, fd);
  });
  events.paused = true;
  Core_Socket::connection_ptr c;
  ASSERT_TRUE(Core_Socket::connect(link(), c, "127.0.0.1", server.port()));
  ASSERT_TRUE(wait_for([&] { return events.asks_while_paused.load() > 20; }, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(events.received_size(), 0u);
  events.paused = false;
  ASSERT_TRUE(wait_for([&] { return events.received_size() >= sent.size(); }, 5000));
  EXPECT_EQ(events.received_while_paused.load(), 0);
  std::lock_guard<std::mutex> lock(events.mutex);
  EXPECT_TRUE(events.received == sent);
  EXPECT_EQ(events.peer_ip, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(events.peer_port, server.port());
}

TEST_F(TransportSocket, IdleTimeoutFiresUnlessSetToZero) {
  Core_Socket::set_idle_timeout_override_ms(150);
  loopback_server server([&](int fd) { hold_until_closed(server, fd); });
  for (bool disabled : {false, true}) {
    events.idle = 0;
    Core_Socket::connection_ptr c;
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(Core_Socket::connect(link(), c, "127.0.0.1", server.port()));
    if (disabled) Core_Socket::set_idle_timeout(c, 0);
    bool fired = wait_for([&] { return events.idle.load() > 0; }, 600);
    EXPECT_EQ(fired, !disabled);
    if (fired) {
      auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
      EXPECT_GE(ms, 140);
    }
    int closed_before = events.closed_count();
    Core_Socket::close(c, false);
    ASSERT_TRUE(wait_for([&] { return events.closed_count() == closed_before + 1; }, 2000));
    std::lock_guard<std::mutex> lock(events.mutex);
    EXPECT_FALSE(events.close_code);  // a hard close reports no error
  }
}

TEST_F(TransportSocket, HardCloseWhileResolvingReportsClosedOnce) {
  loopback_server server([&](int fd) { hold_until_closed(server, fd); });
  Core_Socket::connection_ptr c;
  ASSERT_TRUE(Core_Socket::connect(link(), c, "localhost", server.port()));
  Core_Socket::close(c, false);
  ASSERT_TRUE(wait_for([&] { return events.closed_count() == 1; }, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard<std::mutex> lock(events.mutex);
  EXPECT_EQ(events.closed, 1);
  EXPECT_EQ(events.events_after_close, 0);
  EXPECT_EQ(Core_Socket::live_connections(), 0u);
}

TEST_F(TransportSocket, ConnectAfterStopFailsAtOnce) {
  Core_Socket::socket_module_stop();
  Core_Socket::connection_ptr c;
  ASSERT_TRUE(Core_Socket::connect(link(), c, "127.0.0.1", 9));
  EXPECT_EQ(events.closed_count(), 1);
  EXPECT_EQ(events.close_code, boost::asio::error::shut_down);
  EXPECT_EQ(Core_Socket::live_connections(), 0u);
}

}  // namespace
}  // namespace rq_test
