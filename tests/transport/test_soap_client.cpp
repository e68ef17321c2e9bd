// The SOAP client end to end: handler -> operation -> connection -> wire link -> socket thread ->
// a real TCP server on 127.0.0.1, and back through the message queue; on both transports.
#include <dirent.h>

#include <fstream>
#include <random>

#include "loopback_server.h"
#include "transport_fixture.h"

namespace rq_test {
namespace {

std::vector<char> bytes(const std::string& s) { return std::vector<char>(s.begin(), s.end()); }

// Bytes from a fixed seed, so a failing case repeats with the same data.
std::string random_text(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

// The request frame built by hand: value, payload length, payload, tag length, tag (big-endian).
std::string expected_frame(const std::string& payload, const std::string& tag) {
  // The frame is built with the test's own put_be32, so the comparison does not rest on the wire
  // layer's encoder.
  std::string out;
  put_be32(out, 0);
  put_be32(out, static_cast<uint32_t>(payload.size()));
  out += payload;
  // The tag length is two big-endian bytes, e.g. tag "t" gives 00 01 and an empty tag 00 00.
  out.push_back(static_cast<char>(tag.size() >> 8));
  out.push_back(static_cast<char>(tag.size()));
  out += tag;
  return out;
}

// Scans every thread of this process under /proc for one named SocketThread; when /proc cannot be
// opened it reports none.
bool socket_thread_exists() {
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    // Skips the "." and ".." entries.
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "SocketThread") found = true;
  }
  ::closedir(dir);
  return found;
}

using TransportSoap = TransportTest;
// Each TEST_P below runs once per transport from all_transports(), its name taken from
// transport_name.
INSTANTIATE_TEST_SUITE_P(Transports, TransportSoap, all_transports(), transport_name);

TEST_P(TransportSoap, RequestFrameIsByteExactAndReplyComesBack) {
  struct frame_case {
    std::string payload, tag;
  };
  const std::vector<frame_case> cases = {
      {"hello", ""},                       // empty tag: the frame ends with 00 00
      {"", "tag-only"},                    // empty payload
      {random_text(100 * 1024, 7), "t"},  // larger than one socket read
  };
  // A fresh server per case gives each case its own port and session thread.
  for (const frame_case& c : cases) {
    std::mutex mutex;
    std::string seen;
    loopback_server server([&](int fd) {
      request_frame frame;
      if (!read_request(fd, frame)) return;
      {
        std::lock_guard<std::mutex> lock(mutex);
        // seen is written on the server's session thread and read on the test thread, hence the
        // mutex on both sides.
        seen = frame.raw;
      }
      write_all(fd, reply_frame("re:" + frame.tag));
      // The session keeps the connection until the client closes it, so the reply is never cut
      // short by the server.
      wait_peer_closed(fd, 2000);
    });
    recording_handler h;
    aim(h, server.port());
    h.async_request(bytes(c.payload), c.tag);
    // Replies reach the handler only through the message queue, so the test must pump until a call
    // arrives.
    ASSERT_TRUE(pump_until([&] { return h.calls() > 0; })) << "payload size " << c.payload.size();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(seen, expected_frame(c.payload, c.tag));
    ASSERT_EQ(h.replies.size(), 1u);
    EXPECT_EQ(h.replies[0], "re:" + c.tag);
    // remote_ip is held in network byte order, hence htonl.
    EXPECT_EQ(h.remote_ip, htonl(INADDR_LOOPBACK));
    if (c.tag.empty()) {
      EXPECT_EQ(seen.substr(seen.size() - 2), std::string("\0\0", 2));
    }
  }
}

TEST_P(TransportSoap, ReplyShapesAreReportedOnceAndComplete) {
  struct reply_case {
    const char* name;
    std::string payload;
    size_t piece;          // bytes per write on the server
    std::string trailing;  // sent after the frame
  };
  const std::vector<reply_case> cases = {
      {"many small pieces", random_text(3000, 1), 7, ""},
      {"empty payload", "", 0, ""},
      {"bytes after the frame", "payload", 0, "surplus that must be dropped"},
      {"largest frame the link holds", random_text(0xA00000 - 8, 2), 0, ""},
  };
  for (const reply_case& c : cases) {
    std::atomic<bool> client_closed{false};
    loopback_server server([&](int fd) {
      request_frame frame;
      if (!read_request(fd, frame)) return;
      std::string out = reply_frame(c.payload) + c.trailing;
      // piece 0 sends the whole reply, trailing bytes included, in one write.
      if (c.piece == 0) {
        write_all(fd, out);
      } else {
        for (size_t at = 0; at < out.size(); at += c.piece) {
          write_all(fd, out.substr(at, c.piece));
          // The pause between pieces makes them arrive in separate reads, so the client assembles
          // the frame from many.
          std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
      }
      // Records whether the client closed within 5 s; checked only after the reply is in.
      client_closed = wait_peer_closed(fd, 5000);
    });
    recording_handler h;
    aim(h, server.port());
    h.async_request(bytes("q"), "");
    ASSERT_TRUE(pump_until([&] { return h.calls() > 0; }, 20000)) << c.name;
    // Pumping a little longer catches a second report of the same reply.
    pump_for(50);
    ASSERT_EQ(h.replies.size(), 1u) << c.name;
    EXPECT_TRUE(h.errors.empty()) << c.name;
    EXPECT_TRUE(h.replies[0] == c.payload) << c.name;
    // The client drops the link once the frame is complete.
    ASSERT_TRUE(pump_until([&] { return client_closed.load(); })) << c.name;
  }
}

TEST_P(TransportSoap, TransportFailuresEndWithTheirCodes) {
  // A 400 ms idle time-out lets the silent peer case end inside its 350 to 3000 ms window.
  Core_Socket::set_idle_timeout_override_ms(400);
  refusing_port refused;
  struct error_case {
    const char* name;
    std::function<void(const loopback_server&, int)> session;
    bool use_refused_port;
    int code;
    const wchar_t* message;
    int min_ms, max_ms;
  };
  // Code 3 marks a failed connect, 4 a lost link and 5 an oversized reply; the time window bounds
  // how long each takes.
  const std::vector<error_case> cases = {
      {"connection refused", nullptr, true, 3, L"", 0, 3000},
      {"closed half-way through the reply",
       [](const loopback_server&, int fd) {
         request_frame frame;
         if (!read_request(fd, frame)) return;
         std::string full = reply_frame(std::string(1000, 'x'));
         write_all(fd, full.substr(0, 500));
       },
       false, 4, L"Unexpected Disconnect", 0, 3000},
      {"silent peer cut off by the idle time-out",
       [](const loopback_server& s, int fd) { hold_until_closed(s, fd); }, false, 4, L"Unexpected Disconnect",
       350, 3000},
      {"reply announcing more than the receive limit",
       [](const loopback_server& s, int fd) {
         request_frame frame;
         if (!read_request(fd, frame)) return;
         std::string header;
         put_be32(header, 0);
         put_be32(header, 0xA00000 - 7);  // one byte more than a frame may hold
         // The client must fail on the header alone, before the announced bytes arrive, hence the
         // 300 ms limit.
         write_all(fd, header + std::string(100, 'y'));
         hold_until_closed(s, fd);
       },
       false, 5, L"Reply Too Large", 0, 300},
  };
  for (const error_case& c : cases) {
    loopback_server server([&](int fd) {
      // The session captures server by reference; it only runs on threads the server starts after
      // it is built.
      if (c.session) c.session(server, fd);
    });
    recording_handler h;
    aim(h, c.use_refused_port ? refused.port() : server.port());
    auto started = std::chrono::steady_clock::now();
    h.async_request(bytes("ping"), "");
    ASSERT_TRUE(pump_until([&] { return h.calls() > 0; })) << c.name;
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    pump_for(30);
    ASSERT_EQ(h.errors.size(), 1u) << c.name;
    EXPECT_TRUE(h.replies.empty()) << c.name;
    EXPECT_EQ(h.errors[0].code, c.code) << c.name;
    EXPECT_EQ(h.errors[0].message, c.message) << c.name;
    EXPECT_GE(elapsed, c.min_ms) << c.name;
    EXPECT_LE(elapsed, c.max_ms) << c.name;
    if (c.code == 3) {
      EXPECT_EQ(h.codes[0], boost::asio::error::connection_refused) << c.name;
    }
    if (c.code == 5) {
      EXPECT_EQ(h.codes[0].value(), EMSGSIZE) << c.name;
    }
  }
}

TEST_P(TransportSoap, NoServletFailsSynchronously) {
  recording_handler h;  // set_servlet never called
  h.async_request(bytes("x"), "");
  // The error arrives inside async_request itself, before anything is pumped.
  ASSERT_EQ(h.errors.size(), 1u);  // before any pump
  EXPECT_EQ(h.errors[0].code, 2);
  EXPECT_EQ(h.errors[0].message, L"Not Available SOAP Connection.");
  EXPECT_FALSE(h.codes[0]);
  EXPECT_FALSE(h.request_pending());
  pump_for(20);
  // Pumping afterwards adds no second call.
  EXPECT_EQ(h.calls(), 1u);
}

TEST(TransportHostText, PortIsTakenFromTheHostText) {
  struct port_case {
    const char* text;
    const char* host;
    uint16_t port;
  };
  // What is read after the colon: leading text and trailing letters are passed over, while no
  // digits, a sign, a value above 65535, a fraction or 0 give the default 8080.
  const port_case cases[] = {
      {"bookmarks.example", "bookmarks.example", 8080}, {"bookmarks.example:9000", "bookmarks.example", 9000},
      {"h: 9000x", "h", 9000},                           {"h:port=9000", "h", 9000},
      {"h:", "h", 8080},                                 {"h:abc", "h", 8080},
      {"h:-1", "h", 8080},                               {"h:70000", "h", 8080},
      {"h:90.5", "h", 8080},                             {"h:0", "h", 8080},
  };
  for (const port_case& c : cases) {
    std::string host;
    uint16_t port = 0;
    Core_SOAPClient::split_host_port(c.text, 8080, host, port);
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

TEST_P(TransportSoap, ServiceHostSettingAndEnvironmentCarryThePort) {
  loopback_server server([](int fd) {
    request_frame frame;
    if (read_request(fd, frame)) write_all(fd, reply_frame("ok"));
    wait_peer_closed(fd, 2000);
  });
  const std::string text = "localhost:" + std::to_string(server.port());
  for (bool via_environment : {false, true}) {
    if (via_environment) {
      // The setting names another host here, so a reply from the server shows the environment's
      // host and port win over it.
      Core_SOAPClient::set_service_host("unused.invalid");
      ::setenv("RAVENQUILL_SERVICE_HOST", text.c_str(), 1);
    } else {
      Core_SOAPClient::set_service_host(text);
    }
    recording_handler h;
    h.set_servlet(8080);
    ASSERT_EQ(h.soap_pool().m_soap_servlet.size(), 1u);
    EXPECT_EQ(h.soap_pool().m_soap_servlet[0].host, "localhost");
    EXPECT_EQ(h.soap_pool().m_soap_servlet[0].port, server.port());
    h.async_request(bytes("x"), "");
    ASSERT_TRUE(pump_until([&] { return h.calls() > 0; }));
    ASSERT_EQ(h.replies.size(), 1u) << (via_environment ? "environment" : "setting");
    EXPECT_EQ(h.replies[0], "ok");
  }
  // One request per pass, each on its own connection.
  EXPECT_EQ(server.accepted(), 2);
}

TEST_P(TransportSoap, NameWithTwoAddressesEndsOnTheSecondWhenTheFirstRefuses) {
  refusing_port refused;
  loopback_server server([](int fd) {
    request_frame frame;
    if (read_request(fd, frame)) write_all(fd, reply_frame("second"));
    wait_peer_closed(fd, 2000);
  });
  std::atomic<int> lookups{0};
  // The hook stands in for name lookup: two.test gives the refused port first and then the port
  // from the host text, and every other name fails with host_not_found.
  Core_Socket::set_resolve_hook([&](const std::string& host, uint16_t port,
                                    std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
                                    boost::system::error_code& code) {
    ++lookups;
    if (host != "two.test") {
      code = boost::asio::error::host_not_found;
      return;
    }
    auto loopback = boost::asio::ip::make_address_v4("127.0.0.1");
    endpoints.emplace_back(loopback, refused.port());
    endpoints.emplace_back(loopback, port);
  });
  recording_handler h;
  h.set_servlet(8080);
  h.soap_pool().set_servlet_host("two.test:" + std::to_string(server.port()), 8080);
  h.async_request(bytes("x"), "");
  ASSERT_TRUE(pump_until([&] { return h.calls() > 0; }));
  ASSERT_EQ(h.replies.size(), 1u);
  EXPECT_EQ(h.replies[0], "second");
  // One lookup only: after the refusal the client moved on to the second address without resolving
  // again.
  EXPECT_EQ(lookups.load(), 1);

  // A dotted address is connected without a lookup; an unknown name fails as a connect failure.
  recording_handler direct;
  aim(direct, server.port());
  direct.async_request(bytes("x"), "");
  ASSERT_TRUE(pump_until([&] { return direct.calls() > 0; }));
  EXPECT_EQ(direct.replies.size(), 1u);
  EXPECT_EQ(lookups.load(), 1);

  recording_handler unknown;
  unknown.set_servlet(8080);
  unknown.soap_pool().set_servlet_host("nowhere.test:1", 8080);
  unknown.async_request(bytes("x"), "");
  ASSERT_TRUE(pump_until([&] { return unknown.calls() > 0; }));
  ASSERT_EQ(unknown.errors.size(), 1u);
  EXPECT_EQ(unknown.errors[0].code, 3);
  EXPECT_EQ(unknown.codes[0], boost::asio::error::host_not_found);
  Core_Socket::set_resolve_hook(nullptr);  // it refers to this test's locals
}

// Replaces the SOAP client's protocol entry with a pass-through that runs a step right after the
// connection has posted its reply, before the pump delivers it.
class after_reply_posted : public Core_Wire::InterfaceWireCallback {
public:
  // Puts itself in place of the SOAP protocol entry and keeps the old one, which the destructor
  // restores, so the hook lasts exactly as long as the object.
  explicit after_reply_posted(std::function<void()> step)
      : inner_(Core_Wire::protocol(Core_Wire::soap_protocol_index)), step_(std::move(step)) {
    Core_Wire::set_protocol(Core_Wire::soap_protocol_index, this);
  }
  ~after_reply_posted() override { Core_Wire::set_protocol(Core_Wire::soap_protocol_index, inner_); }

  bool recognize(const char* d, size_t n, const Core_Wire::link_addresses_t& a) override {
    return inner_->recognize(d, n, a);
  }
  void attach(Core_Wire::WireLinkLayer* l, void*& h) override { inner_->attach(l, h); }
  void detached(Core_Wire::WireLinkLayer* l, void*& h, const boost::system::error_code& c) override {
    inner_->detached(l, h, c);
  }
  void link_connected(Core_Wire::WireLinkLayer* l, void* h) override { inner_->link_connected(l, h); }
  void connect_failed(Core_Wire::WireLinkLayer* l, void* h, const boost::system::error_code& c) override {
    inner_->connect_failed(l, h, c);
  }
  void link_received(Core_Wire::WireLinkLayer* l, void* h, const char* d, size_t n, size_t fresh,
                     int64_t& consumed) override {
    inner_->link_received(l, h, d, n, fresh, consumed);
    // drop_link from the inner entry is taken as the point where the reply has been posted; step_
    // is cleared before the call so the step runs once, even if it starts a new request.
    if (consumed == Core_Wire::drop_link && step_) {
      auto step = std::move(step_);
      step_ = nullptr;
      step();
    }
  }
  void send_drained(Core_Wire::WireLinkLayer* l, void* h) override { inner_->send_drained(l, h); }

private:
  Core_Wire::InterfaceWireCallback* inner_;
  std::function<void()> step_;
};

TEST_P(TransportSoap, CancelAfterTheReplyWasPostedSilencesIt) {
  loopback_server server([](int fd) {
    request_frame frame;
    if (read_request(fd, frame)) write_all(fd, reply_frame("answer to " + frame.payload));
    wait_peer_closed(fd, 2000);
  });
  recording_handler h;
  aim(h, server.port());

  // Cancel only: the posted reply never reaches the handler.
  {
    after_reply_posted hook([&] { h.cancel_request(); });
    h.async_request(bytes("first"), "");
    // Waits until the server took the connection and the request is no longer pending, then pumps
    // on so a late delivery would show.
    ASSERT_TRUE(pump_until([&] { return server.accepted() == 1 && !h.request_pending(); }));
    pump_for(100);
    EXPECT_EQ(h.calls(), 0u);
  }
  // Cancel and submit again at once: only the new reply arrives.
  {
    after_reply_posted hook([&] {
      h.cancel_request();
      h.async_request(bytes("second"), "");
    });
    // The stale reply is posted, then the hook cancels and submits again, so only the second
    // answer may arrive.
    h.async_request(bytes("stale"), "");
    ASSERT_TRUE(pump_until([&] { return h.calls() > 0; }));
    pump_for(100);
    ASSERT_EQ(h.replies.size(), 1u);
    EXPECT_EQ(h.replies[0], "answer to second");
    EXPECT_TRUE(h.errors.empty());
  }
}

TEST_P(TransportSoap, EveryRequestUsesItsOwnConnection) {
  loopback_server server([](int fd) {
    request_frame frame;
    if (read_request(fd, frame)) write_all(fd, reply_frame(frame.payload));
    wait_peer_closed(fd, 2000);
  });
  recording_handler h;
  aim(h, server.port());
  for (const char* payload : {"one", "two"}) {
    h.async_request(bytes(payload), "");
    // payload[1] tells "one" from "two": wait for one reply after the first request and two after
    // the second.
    ASSERT_TRUE(pump_until([&] { return h.replies.size() == (payload[1] == 'n' ? 1u : 2u); }));
  }
  EXPECT_EQ(h.replies, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(server.accepted(), 2);
  auto ports = server.peer_ports();
  ASSERT_EQ(ports.size(), 2u);
  // Different client ports show two separate connections.
  EXPECT_NE(ports[0], ports[1]);
}

TEST_P(TransportSoap, StoppingWithOpenConnectionsClosesEveryLink) {
  std::atomic<int> requests_in{0};
  loopback_server server([&](int fd) {
    request_frame frame;
    if (read_request(fd, frame)) ++requests_in;
    // The session holds the connection until the server stops or the client closes, so both links
    // are still open when stop_all runs.
    hold_until_closed(server, fd);
  });
  recording_handler a, b;
  aim(a, server.port());
  aim(b, server.port());
  a.async_request(bytes("a"), "");
  b.async_request(bytes("b"), "");
  ASSERT_TRUE(pump_until([&] { return requests_in.load() == 2; }));
  EXPECT_EQ(Core_Wire::wire_counters().live_links, 2);
  EXPECT_EQ(Core_Socket::live_connections(), 2u);
  // A SocketThread exists only when the fallback transport is not in use.
  EXPECT_EQ(socket_thread_exists(), !fallback());

  // Stops everything while both requests still wait for replies.
  Core_Common::stop_all();

  EXPECT_FALSE(Core_Socket::service_thread_running());
  EXPECT_FALSE(Core_Socket::lookup_thread_running());
  EXPECT_FALSE(socket_thread_exists());
  EXPECT_EQ(Core_Socket::live_connections(), 0u);
  EXPECT_EQ(Core_Wire::wire_counters().live_links, 0);
  EXPECT_EQ(Core_Wire::wire_counters().connects_under_way, 0);
  EXPECT_EQ(Core_Wire::wire_counters().established, 0);
  EXPECT_EQ(Core_SOAPClient::soap_drop_t::live(), 0u);
  // Each waiting request heard of its lost link.
  for (recording_handler* h : {&a, &b}) {
    ASSERT_EQ(h->errors.size(), 1u);
    EXPECT_EQ(h->errors[0].code, 4);
    EXPECT_EQ(h->codes[0], boost::asio::error::operation_aborted);
  }
}

}  // namespace
}  // namespace rq_test

// A broken invariant throws the one exception every layer expects, not a foreign type.
TEST(SoapPool, AMailslotPastTheListIsACrash) {
  // A pool with one host; slot 5 lies past its list.
  Core_SOAPClient::soap_pool_t pool;
  pool.set_servlet_host("127.0.0.1", 9);
  Core_Common::service_error_t error;
  try {
    pool.acquire_connection(5, error);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // The message must be exactly "crash".
    EXPECT_STREQ(e.what(), "crash");
  }
}
