// The socket module alone, driven by a recording link callback, against a real TCP server; every
// test runs on both transports (the network service and the fallback polled from the pump).
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/common/message_queue.h"
#include "core/common/timer_queue.h"
#include "core/socket/socket.h"
#include "loopback_server.h"
#include "transport_kinds.h"

namespace rq_test {
namespace {

using Core_Socket::connection;

// Records every event; answers 0 to on_read_wanted while `paused`.
class recording_callback : public Core_Socket::InterfaceSocketCallback {
public:
  // Counts the close, keeps the latest code and clears the caller's link pointer through the
  // reference parameter; tests compare the count before and after a close to see exactly one close
  // per connection.
  void on_closed(connection*, Core_Wire::WireLinkLayer*& link, const boost::system::error_code& code) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++closed;
    close_code = code;
    link = nullptr;
  }
  // Records the thread the event ran on and counts it as late when a close was already recorded,
  // which lets tests show that nothing follows a close.
  void on_connected(connection*, Core_Wire::WireLinkLayer*, uint32_t, uint16_t, uint32_t remote_ip,
                    uint16_t remote_port) override {
    std::lock_guard<std::mutex> lock(mutex);
    threads.insert(std::this_thread::get_id());
    if (closed) ++events_after_close;
    ++connected;
    peer_ip = remote_ip;
    peer_port = remote_port;
  }
  // Takes no lock because `paused` and `asks_while_paused` are atomics; a count of 0 lets nothing
  // be read while paused, and -1 otherwise lets all of the pause test's data through.
  void on_read_wanted(connection*, Core_Wire::WireLinkLayer*, int64_t& count) override {
    if (paused) {
      ++asks_while_paused;
      count = 0;
    } else {
      count = -1;
    }
  }
  // The append is made under the mutex because on the service transport this runs on the service
  // thread while the test polls `received_size`.
  void on_received(connection*, Core_Wire::WireLinkLayer*, const char* data, size_t length) override {
    std::lock_guard<std::mutex> lock(mutex);
    threads.insert(std::this_thread::get_id());
    if (closed) ++events_after_close;
    if (paused) ++received_while_paused;
    received.append(data, length);
  }
  // The unlimited budget paired with `on_send_data` offering no bytes means the client side never
  // sends anything in these tests.
  void on_send_wanted(connection*, Core_Wire::WireLinkLayer*, int64_t& budget) override { budget = -1; }
  void on_send_data(connection*, Core_Wire::WireLinkLayer*, const char*& data, size_t& length) override {
    data = nullptr;
    length = 0;
  }
  void on_sent(connection*, Core_Wire::WireLinkLayer*, size_t) override {}
  // `idle` is atomic because the service transport may raise it off the test thread while
  // `wait_for` polls it.
  void on_idle(connection*, Core_Wire::WireLinkLayer*) override { ++idle; }

  // Guards `threads`, `received`, `close_code`, the int counters and the peer fields; the atomics
  // below are read without it.
  std::mutex mutex;
  std::set<std::thread::id> threads;  // where the events ran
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

// Pumps (the fallback's events come from the pump; the service's need none) until pred holds.
bool wait_for(const std::function<bool()>& pred, int timeout_ms) {
  // The predicate is checked after each pump, so a condition that already holds returns after a
  // single pump, and false comes only once the deadline passes with it still false; an
  // always-false predicate makes this a timed pump that gives late events time to arrive.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The fallback delivers its events only when this thread pumps, so skipping the pump would
    // stall every fallback test.
    Core_Common::pump();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The socket module with the message and timer queues it needs, on the test's thread as the GUI
// thread.
class socket_module_fixture {
protected:
  // Clearing the environment variables keeps the requested kind in force, since the variable wins
  // over the setting, as EnvironmentOverridesTheSetting checks.
  void start_module(Core_Socket::transport_kind kind) {
    ::unsetenv("RAVENQUILL_TRANSPORT");
    ::unsetenv("RAVENQUILL_DNS_SERVER");
    Core_Common::message_module_init();
    Core_Common::timer_module_init();
    Core_Socket::set_transport_setting(kind);
    Core_Socket::set_socket_callback(&events);
    Core_Socket::socket_module_init();
    Core_Socket::socket_module_start();
  }
  // Releases in the reverse order of start and resets every override a test may set (idle timeout,
  // resolve hook, DNS server, transport), so each test starts from the defaults.
  void stop_module() {
    Core_Socket::socket_module_stop();
    Core_Socket::socket_module_release();
    Core_Socket::set_socket_callback(nullptr);
    Core_Socket::set_idle_timeout_override_ms(0);
    Core_Socket::set_resolve_hook(nullptr);
    Core_Socket::set_dns_query_server("");
    Core_Socket::set_transport_setting(Core_Socket::transport_kind::service);
    Core_Common::timer_module_release();
    Core_Common::message_module_release();
  }

  // The socket module never looks inside the link; any distinct address serves as one.
  Core_Wire::WireLinkLayer* link() { return reinterpret_cast<Core_Wire::WireLinkLayer*>(&link_storage_); }

  recording_callback events;

private:
  // Only its address is used, through `link()`; the value itself is never read.
  long link_storage_ = 0;
};

class TransportSocket : public ::testing::TestWithParam<Core_Socket::transport_kind>, protected socket_module_fixture {
protected:
  // Fails at once if the module did not take the requested kind, so a fallback instance cannot
  // silently run on the service.
  void SetUp() override {
    start_module(GetParam());
    ASSERT_EQ(Core_Socket::transport_in_use(), GetParam());
  }
  void TearDown() override { stop_module(); }
  bool fallback() const { return GetParam() == Core_Socket::transport_kind::fallback; }
};

// Runs each TEST_P once for every value `all_transports()` yields, naming the instances with
// `transport_name`.
INSTANTIATE_TEST_SUITE_P(Transports, TransportSocket, all_transports(), transport_name);

TEST_P(TransportSocket, StartUpReportsVersionAndRunsItsThreads) {
  EXPECT_EQ(Core_Socket::winsock_version_text(), " v2.2");
  // The service runs one socket thread; the fallback only its host-name lookup thread.
  EXPECT_EQ(Core_Socket::service_thread_running(), !fallback());
  EXPECT_EQ(Core_Socket::lookup_thread_running(), fallback());
  // TearDown calls `socket_module_stop` again afterwards through `stop_module`.
  Core_Socket::socket_module_stop();
  EXPECT_FALSE(Core_Socket::service_thread_running());
  EXPECT_FALSE(Core_Socket::lookup_thread_running());
}

TEST_P(TransportSocket, PausedReaderGetsNothingUntilItAsksAgainAndLosesNoByte) {
  std::string sent;
  // About 300 KiB of comma-separated counters ("0,1,2,..."), so any lost, repeated or reordered
  // byte changes the string compared at the end.
  for (int i = 0; sent.size() < 300 * 1024; ++i) sent += std::to_string(i) + ",";
  // The server writes everything at once and then holds the connection open, so no close from its
  // side cuts the test short.
  loopback_server server([&](int fd) {
    write_all(fd, sent);
    hold_until_closed(server, fd);
  });
  // Paused before connecting so the very first read request already gets 0.
  events.paused = true;
  Core_Socket::connection_ptr c;
  ASSERT_TRUE(Core_Socket::connect(link(), c, "127.0.0.1", server.port()));
  // The service asks again within microseconds, the fallback within a second.
  ASSERT_TRUE(wait_for([&] { return events.asks_while_paused.load() >= 3; }, 5000));
  // A 100 ms timed pump gives any wrongly delivered bytes time to arrive before checking that none
  // did.
  wait_for([] { return false; }, 100);
  EXPECT_EQ(events.received_size(), 0u);
  events.paused = false;
  ASSERT_TRUE(wait_for([&] { return events.received_size() >= sent.size(); }, 5000));
  // Zero here shows that no `on_received` ran during the pause, not just that the totals match in
  // the end.
  EXPECT_EQ(events.received_while_paused.load(), 0);
  std::lock_guard<std::mutex> lock(events.mutex);
  EXPECT_TRUE(events.received == sent);
  // Peer address and port are compared with network-order values.
  EXPECT_EQ(events.peer_ip, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(events.peer_port, server.port());
  // The fallback's events run on the GUI thread (here the test's), the service's on its thread.
  ASSERT_EQ(events.threads.size(), 1u);
  EXPECT_EQ(*events.threads.begin() == std::this_thread::get_id(), fallback());
}

TEST_P(TransportSocket, IdleTimeoutFiresUnlessSetToZero) {
  // With 150 ms the idle event is expected within the 600 ms wait; the 140 ms lower bound allows
  // 10 ms of clock slack.
  Core_Socket::set_idle_timeout_override_ms(150);
  loopback_server server([&](int fd) { hold_until_closed(server, fd); });
  // The first pass keeps the override in force; the second sets this connection's timeout to 0,
  // and then no idle event may arrive within 600 ms.
  for (bool disabled : {false, true}) {
    // Reset so the first pass's idle event cannot count for the second.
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
    // Closes accumulate across passes, so the wait is relative to the count before this close.
    int closed_before = events.closed_count();
    Core_Socket::close(c, false);
    ASSERT_TRUE(wait_for([&] { return events.closed_count() == closed_before + 1; }, 2000));
    std::lock_guard<std::mutex> lock(events.mutex);
    EXPECT_FALSE(events.close_code);  // a hard close reports no error
  }
}

TEST_P(TransportSocket, HardCloseWhileResolvingReportsClosedOnce) {
  loopback_server server([&](int fd) { hold_until_closed(server, fd); });
  Core_Socket::connection_ptr c;
  // A host name, unlike the address literals used elsewhere, gives the immediate close a chance to
  // land during the lookup.
  ASSERT_TRUE(Core_Socket::connect(link(), c, "localhost", server.port()));
  Core_Socket::close(c, false);
  ASSERT_TRUE(wait_for([&] { return events.closed_count() == 1; }, 3000));
  // Another 200 ms after the first close lets a second close or a late connect or receive event
  // show up.
  wait_for([] { return false; }, 200);
  std::lock_guard<std::mutex> lock(events.mutex);
  EXPECT_EQ(events.closed, 1);
  EXPECT_EQ(events.events_after_close, 0);
  EXPECT_EQ(Core_Socket::live_connections(), 0u);
}

TEST_P(TransportSocket, ConnectAfterStopFailsAtOnce) {
  Core_Socket::socket_module_stop();
  Core_Socket::connection_ptr c;
  // Even after stop, connect returns true; the failure comes as an `on_closed` with `shut_down`
  // that is already counted when connect returns, without any pump.
  ASSERT_TRUE(Core_Socket::connect(link(), c, "127.0.0.1", 9));
  EXPECT_EQ(events.closed_count(), 1);
  EXPECT_EQ(events.close_code, boost::asio::error::shut_down);
  EXPECT_EQ(Core_Socket::live_connections(), 0u);
}

// The fallback alone: its host-name lookup thread.
class FallbackSocket : public ::testing::Test, protected socket_module_fixture {
protected:
  // Unlike TransportSocket, this does not assert which transport was taken.
  void SetUp() override { start_module(Core_Socket::transport_kind::fallback); }
  void TearDown() override { stop_module(); }
};

TEST_F(FallbackSocket, HangingLookupIsCancelledWithItsConnection) {
  std::mutex mutex;
  std::condition_variable released_cv;
  bool entered = false, released = false;
  // The hook runs on the lookup thread and blocks there; `entered` tells the test the lookup has
  // begun, so the close lands in the middle of it.
  Core_Socket::set_resolve_hook([&](const std::string&, uint16_t, std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
                                    boost::system::error_code&) {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    // Hangs until the test lets it go (or, should the test fail first, for ten seconds).
    released_cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
    // Once released, the hook supplies an endpoint, an answer that arrives after the connection is
    // gone.
    endpoints.emplace_back(boost::asio::ip::make_address_v4("127.0.0.1"), 9);
  });
  Core_Socket::connection_ptr c;
  ASSERT_TRUE(Core_Socket::connect(link(), c, "hangs.test", 9));
  ASSERT_TRUE(wait_for(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return entered;
      },
      3000));
  // Timing starts only once the hook is blocked, so it measures the close alone.
  auto started = std::chrono::steady_clock::now();
  Core_Socket::close(c, false);
  ASSERT_TRUE(wait_for([&] { return events.closed_count() == 1; }, 1000));
  // The close finishes within 500 ms while the hook stays blocked for up to ten seconds, so
  // closing does not wait for the lookup.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_EQ(Core_Socket::live_connections(), 0u);
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex so the hook's predicate wait cannot miss it.
    released = true;
  }
  released_cv.notify_all();
  // The lookup's late answer reaches nobody.
  wait_for([] { return false; }, 200);
  std::lock_guard<std::mutex> lock(events.mutex);
  EXPECT_EQ(events.closed, 1);
  // A hard close made in the middle of a lookup also reports no error.
  EXPECT_FALSE(events.close_code);
  EXPECT_EQ(events.connected, 0);
  EXPECT_EQ(events.events_after_close, 0);
}

TEST_F(FallbackSocket, LookupFailureAndRefusalEndAsClosedWithTheServicesCodes) {
  refusing_port refused;
  struct failure_case {
    const char* host;
    uint16_t port;
    boost::system::error_code code;
  };
  // Only "unknown.test" gets `host_not_found`; for any other host the hook leaves both outputs
  // untouched.
  Core_Socket::set_resolve_hook([](const std::string& host, uint16_t, std::vector<boost::asio::ip::tcp::endpoint>&,
                                   boost::system::error_code& code) {
    if (host == "unknown.test") code = boost::asio::error::host_not_found;
  });
  const failure_case cases[] = {
      {"unknown.test", 80, boost::asio::error::host_not_found},
      {"127.0.0.1", refused.port(), boost::asio::error::connection_refused},
  };
  // Closes accumulate across the cases, so this tracks the running total that the wait compares
  // against.
  int expected_closed = 0;
  for (const failure_case& f : cases) {
    Core_Socket::connection_ptr c;
    ASSERT_TRUE(Core_Socket::connect(link(), c, f.host, f.port));
    ++expected_closed;
    ASSERT_TRUE(wait_for([&] { return events.closed_count() == expected_closed; }, 3000)) << f.host;
    std::lock_guard<std::mutex> lock(events.mutex);
    EXPECT_EQ(events.close_code, f.code) << f.host;
    // No connect event may come before the failure closes the connection.
    EXPECT_EQ(events.connected, 0) << f.host;
  }
}

// A DNS server on 127.0.0.1 (UDP) that answers every query with one A record, or with "no such
// name" when `answer` is empty, and records the names asked.
class fake_dns_server {
public:
  // `address` is zero-initialised, so the port is 0 and the system picks a free one, read back
  // with `getsockname`.
  explicit fake_dns_server(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) throw std::runtime_error("bind");
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, after `fd_` and `port_` are set, because `serve` reads them.
    thread_ = std::thread([this] { serve(); });
  }
  // `serve` polls with a 20 ms timeout, so it sees `stop_` within about that long and the join
  // returns.
  ~fake_dns_server() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // The "ip:port" form passed to `set_dns_query_server` in this file.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> names() {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }

private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      unsigned char query[512];
      sockaddr_in from{};
      socklen_t from_length = sizeof(from);
      ssize_t n = ::recvfrom(fd_, query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
      // Anything shorter than the 12-byte header is ignored.
      if (n < 12) continue;
      size_t at = 12;
      std::string name;
      // Walks the length-prefixed labels up to the zero byte: "svc.test" arrives as 3 "svc" 4
      // "test" 0 and yields "svc", then "svc.test".
      while (at < static_cast<size_t>(n) && query[at]) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(query) + at + 1, query[at]);
        at += query[at] + 1u;
      }
      at += 1 + 4;  // end of the name, type, class
      {
        std::lock_guard<std::mutex> lock(mutex_);
        names_.push_back(name);
      }
      // Copies the header and the question, so the reply keeps the query's id and question.
      std::string reply(reinterpret_cast<const char*>(query), at);
      reply[2] = static_cast<char>(0x80 | (query[2] & 0x01));  // a reply; recursion as asked
      reply[3] = static_cast<char>(answer_.empty() ? 0x83 : 0x80);  // 3: no such name
      // Bytes 6–7 are the answer count, set to 1 or 0; bytes 8–11, the authority and additional
      // counts, are cleared.
      reply[6] = 0;
      reply[7] = answer_.empty() ? 0 : 1;
      reply[8] = reply[9] = reply[10] = reply[11] = 0;
      if (!answer_.empty()) {
        // A fixed answer-record prefix, followed by the four address bytes appended below.
        const unsigned char record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        in_addr a{};
        ::inet_pton(AF_INET, answer_.c_str(), &a);
        reply.append(reinterpret_cast<const char*>(record), sizeof(record));
        reply.append(reinterpret_cast<const char*>(&a), 4);
      }
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_length);
    }
  }

  std::string answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  // Atomic because the destructor sets it on another thread while `serve` reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards `names_`, which `serve` appends to on its thread and `names()` copies.
  std::mutex mutex_;
  std::vector<std::string> names_;
};

// A listening socket on another loopback address; connects complete through its backlog.
class listener_on {
public:
  // `address` is zero-initialised, so the port is 0 and the system picks one, read back with
  // `getsockname`.
  explicit listener_on(const char* ip) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &address.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd_, 4) != 0)
      throw std::runtime_error("listen");
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~listener_on() { ::close(fd_); }
  uint16_t port() const { return port_; }

private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST_F(FallbackSocket, NameMappedToLoopbackIsAskedAgainOfTheConfiguredDnsServer) {
  listener_on other("127.0.0.2");
  Core_Socket::set_resolve_hook([&](const std::string&, uint16_t port,
                                    std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
                                    boost::system::error_code&) {
    endpoints.emplace_back(boost::asio::ip::make_address_v4("127.0.0.1"), port);
  });
  struct dns_case {
    const char* answer;  // empty: no such name
    boost::system::error_code close_code;
  };
  // With an answer, the connection is made and then hard-closed with no error; with "no such
  // name", it closes with `host_not_found` without ever connecting.
  const dns_case cases[] = {{"127.0.0.2", {}}, {"", boost::asio::error::host_not_found}};
  int expected_closed = 0;
  for (const dns_case& d : cases) {
    fake_dns_server dns(d.answer);
    // The module is restarted around the setting, and the query thread is checked to be running
    // afterwards.
    Core_Socket::socket_module_stop();
    Core_Socket::set_dns_query_server(dns.address());
    Core_Socket::socket_module_start();
    EXPECT_TRUE(Core_Socket::dns_query_thread_running());
    Core_Socket::connection_ptr c;
    ASSERT_TRUE(Core_Socket::connect(link(), c, "svc.test", other.port()));
    if (*d.answer) {
      ASSERT_TRUE(wait_for(
          [&] {
            std::lock_guard<std::mutex> lock(events.mutex);
            return events.connected == 1;
          },
          5000));
      {
        std::lock_guard<std::mutex> lock(events.mutex);
        EXPECT_EQ(events.peer_ip, htonl(0x7f000002));  // the server's answer, not the system's
        EXPECT_EQ(events.peer_port, other.port());
      }
      Core_Socket::close(c, false);
    }
    ++expected_closed;
    ASSERT_TRUE(wait_for([&] { return events.closed_count() == expected_closed; }, 5000)) << d.answer;
    // Exactly one name per case shows the module asked the server once, for the name given to
    // connect.
    EXPECT_EQ(dns.names(), std::vector<std::string>{"svc.test"}) << d.answer;
    std::lock_guard<std::mutex> lock(events.mutex);
    EXPECT_EQ(events.close_code, d.close_code) << d.answer;
  }
}

TEST_F(FallbackSocket, WithoutADnsServerTheSystemsLoopbackAnswerIsUsed) {
  loopback_server server([&](int fd) { hold_until_closed(server, fd); });
  // `stop_module` resets the DNS server to "", so no query thread runs and the system's lookup
  // decides.
  EXPECT_FALSE(Core_Socket::dns_query_thread_running());
  Core_Socket::connection_ptr c;
  ASSERT_TRUE(Core_Socket::connect(link(), c, "localhost", server.port()));
  ASSERT_TRUE(wait_for(
      [&] {
        std::lock_guard<std::mutex> lock(events.mutex);
        return events.connected == 1;
      },
      5000));
  Core_Socket::close(c, false);
  ASSERT_TRUE(wait_for([&] { return events.closed_count() == 1; }, 3000));
}

// The environment variable wins over the setting, in both directions.
TEST(TransportChoice, EnvironmentOverridesTheSetting) {
  using Core_Socket::transport_kind;
  struct choice_case {
    transport_kind setting;
    const char* environment;  // null: unset
    transport_kind expected;
  };
  // A recognised value overrides the setting either way; an unrecognised one leaves the setting in
  // force.
  const choice_case cases[] = {
      {transport_kind::service, nullptr, transport_kind::service},
      {transport_kind::fallback, nullptr, transport_kind::fallback},
      {transport_kind::service, "fallback", transport_kind::fallback},
      {transport_kind::fallback, "service", transport_kind::service},
      {transport_kind::service, "something else", transport_kind::service},
  };
  for (const choice_case& c : cases) {
    if (c.environment)
      ::setenv("RAVENQUILL_TRANSPORT", c.environment, 1);
    else
      ::unsetenv("RAVENQUILL_TRANSPORT");
    Core_Socket::set_transport_setting(c.setting);
    // Init alone settles the transport, so `transport_in_use` is read without starting the module.
    Core_Socket::socket_module_init();
    EXPECT_EQ(Core_Socket::transport_in_use(), c.expected) << (c.environment ? c.environment : "unset");
    Core_Socket::socket_module_release();
  }
  ::unsetenv("RAVENQUILL_TRANSPORT");
  Core_Socket::set_transport_setting(transport_kind::service);
}

}  // namespace
}  // namespace rq_test
