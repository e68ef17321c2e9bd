// HTTP client against a loopback server written here on Boost.Beast.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/clock.h"
#include "core/common/http.h"
#include "core/common/message_queue.h"
#include "core/common/timer_queue.h"

using namespace Core_Common;
using namespace Core_Common::HTTP;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

using request_t = bhttp::request<bhttp::string_body>;

// A loopback server: each connection reads one request and hands it, with the socket, to the
// handler, which writes whatever bytes the case needs. Handlers that must wait call wait_release.
class loopback_server {
public:
  using handler_t = std::function<void(const request_t&, tcp::socket&, loopback_server&)>;

  // Binding to port 0 lets the system choose a free port, read back after bind; the accept thread
  // starts last so every member it uses already exists.
  explicit loopback_server(handler_t handler) : handler_(std::move(handler)), acceptor_(io_) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  // stopping_ is set under the lock first so wait_release callers return and accept_loop ends at
  // its next wake; the socket connects to the listening port after close.
  ~loopback_server() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    boost::system::error_code ec;
    acceptor_.close(ec);
    // Wake the accept call: a last connection to ourselves.
    tcp::socket s(io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    accept_thread_.join();
    // Connection threads are joined only after the accept thread ended, so connections_ no longer
    // grows during this loop.
    for (auto& t : connections_) t.join();
  }

  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Returns a copy taken under the lock, since serve threads append concurrently.
  std::vector<request_t> requests() {
    std::lock_guard<std::mutex> g(mutex_);
    return requests_;
  }

  // Blocks until release(n) was called with n >= step or the server stops.
  void wait_release(int step) {
    std::unique_lock<std::mutex> g(mutex_);
    cv_.wait(g, [&] { return released_ >= step || stopping_; });
  }
  // Stores step as given rather than the maximum, so release(0) lowers the level again, which lets
  // one server run staged cases repeatedly.
  void release(int step) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      released_ = step;
    }
    cv_.notify_all();
  }

private:
  // The socket is shared so it outlives the loop iteration inside its connection thread; a
  // connection accepted once stopping_ is set, such as the destructor's wake-up connect, is
  // dropped without a thread.
  void accept_loop() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      std::lock_guard<std::mutex> g(mutex_);
      if (ec || stopping_) return;
      connections_.emplace_back([this, sock] { serve(*sock); });
    }
  }

  // Reads exactly one request; one that fails to parse is neither recorded nor handled. Recording
  // precedes the handler so tests can see a request while its handler blocks, and the socket
  // closes only after the handler returns, which is when the client sees end of stream.
  void serve(tcp::socket& sock) {
    beast::flat_buffer buffer;
    request_t req;
    boost::system::error_code ec;
    bhttp::read(sock, buffer, req, ec);
    if (ec) return;
    {
      std::lock_guard<std::mutex> g(mutex_);
      requests_.push_back(req);
    }
    handler_(req, sock, *this);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  handler_t handler_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread accept_thread_;
  std::vector<std::thread> connections_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<request_t> requests_;
  int released_ = 0;
  bool stopping_ = false;
};

// Write errors are ignored because the client may already have given up on the connection.
void write_text(tcp::socket& s, const std::string& text) {
  boost::system::error_code ec;
  asio::write(s, asio::buffer(text), ec);
}

// Builds a complete response whose Content-Length is the body size, e.g. reply(404, "not here")
// sends "Content-Length: 8"; each extra header must end in CRLF.
std::string reply(int status, const std::string& body, const std::string& extra_headers = std::string()) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

// Polls cond every 5 ms; returns false once the deadline, 10 s by default, has passed without cond
// holding.
template <typename Cond>
bool wait_for(Cond cond, int ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs http_perform synchronously with fresh progress, lock and an abort flag nobody sets,
// returning only the response.
http_response_t perform(const http_request_t& request) {
  http_progress_t progress;
  http_response_t response;
  std::recursive_mutex lock;
  std::atomic<bool> abort{false};
  http_perform(progress, response, request, lock, abort);
  return response;
}

http_request_t get(const std::string& url) {
  http_request_t r;
  r.url = url;
  return r;
}

// A port nothing listens on: bound once, then closed.
uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = a.local_endpoint().port();
  a.close();
  return port;
}

// The timer module is initialised before the message module and released after it; HTTP_Async
// answers reach these tests only while the queue is pumped.
class HttpAsyncTest : public ::testing::Test {
protected:
  void SetUp() override {
    timer_module_init();
    message_module_init();
  }
  void TearDown() override {
    message_module_release();
    timer_module_release();
  }
  // Pumps the queue until cond holds or the deadline passes.
  template <typename Cond>
  bool pump_until(Cond cond, int ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pump();
      wait_for_messages(10);
    }
    return true;
  }
};

}  // namespace

TEST(HttpObjectName, PathAndQueryAsSent) {
  const struct {
    const char* url;
    const char* object;
  } cases[] = {
      {"http://example.test", "/"},
      {"http://example.test:81", "/"},
      {"http://example.test/a/b", "/a/b"},
      {"http://example.test/a?x=1&y=%20", "/a?x=1&y=%20"},
      {"http://example.test?q=1", "/?q=1"},
      {"http://example.test/a#frag", "/a"},
      {"not an address", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(object_name(c.url), c.object) << c.url;
}

TEST(HttpPerform, RequestAsSentAndResponseAsRead) {
  loopback_server server([](const request_t& req, tcp::socket& s, loopback_server&) {
    // The success body echoes the request body and three headers, so one response checks what the
    // client sent.
    if (req.target() == "/missing") return write_text(s, reply(404, "not here"));
    write_text(s, reply(200, "echo:" + req.body() + "|" + std::string(req["X-Test"]) + "|" +
                                 std::string(req[bhttp::field::content_type]) + "|" +
                                 std::string(req[bhttp::field::user_agent])));
  });
  // No path asks for "/"; a query travels with the path; a fragment stays home.
  EXPECT_EQ(perform(get("http://127.0.0.1:" + std::to_string(server.port()))).status, 200);
  EXPECT_EQ(perform(get(server.url("/client/update/?lang=en_US&ver=1.65#top"))).status, 200);

  http_request_t post = get(server.url("/post"));
  post.verb = "POST";
  post.headers = {{"X-Test", "yes"}};
  post.content_type = "text/plain";
  post.agent = "Ravenquill test";
  post.body = "payload";
  const http_response_t r = perform(post);
  EXPECT_FALSE(r.error) << r.error_text;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "echo:payload|yes|text/plain|Ravenquill test");
  // The reported content_length equals the Content-Length header that reply computed from the
  // body.
  EXPECT_EQ(r.content_length, r.body.size());

  // A status other than 200 is not an error of the client: status and body are kept.
  const http_response_t missing = perform(get(server.url("/missing")));
  EXPECT_FALSE(missing.error);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "not here");

  const auto seen = server.requests();
  // Four requests: bare host, path with query, the POST, and the missing path; the fragment of the
  // second never reached the server.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target(), "/");
  EXPECT_EQ(seen[1].target(), "/client/update/?lang=en_US&ver=1.65");
  EXPECT_EQ(seen[2].method(), bhttp::verb::post);
}

TEST(HttpPerform, FailuresEndWithTheirErrorCode) {
  loopback_server server([](const request_t& req, tcp::socket& s, loopback_server&) {
    const std::string target(req.target());
    if (target == "/loop") return write_text(s, reply(302, "", "Location: /loop\r\n"));
    if (target == "/hop1") return write_text(s, reply(302, "", "Location: /hop2\r\n"));
    if (target == "/hop2") return write_text(s, reply(301, "", "Location: /done\r\n"));
    if (target == "/done") return write_text(s, reply(200, "arrived"));
    if (target == "/to-file") return write_text(s, reply(302, "", "Location: file:///etc/passwd\r\n"));
    if (target == "/big") return write_text(s, reply(200, std::string(5000, 'x')));
    if (target == "/big-unsized")
      return write_text(s, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(5000, 'x'));
  });
  // Two redirects are followed to the end.
  const http_response_t hops = perform(get(server.url("/hop1")));
  EXPECT_FALSE(hops.error) << hops.error_text;
  EXPECT_EQ(hops.status, 200);
  EXPECT_EQ(hops.body, "arrived");

  http_request_t capped_request;
  // A 1000-byte cap against 5000-byte bodies, once announced by Content-Length and once ended only
  // by closing the connection.
  capped_request.limits.max_body_bytes = 1000;
  const struct {
    const char* what;
    std::string url;
    int error;
  } cases[] = {
      {"redirect loop", server.url("/loop"), ELOOP},
      {"redirect to a local file", server.url("/to-file"), EPROTONOSUPPORT},
      {"body over the cap, sized", server.url("/big"), EFBIG},
      {"body over the cap, unsized", server.url("/big-unsized"), EFBIG},
      {"refused connection", "http://127.0.0.1:" + std::to_string(closed_port()) + "/", ECONNREFUSED},
      {"not http", "ftp://127.0.0.1/", EPROTONOSUPPORT},
  };
  for (const auto& c : cases) {
    // Each case copies capped_request so all share the same limits and differ only by URL.
    http_request_t r = capped_request;
    r.url = c.url;
    const http_response_t resp = perform(r);
    EXPECT_EQ(resp.error.value(), c.error) << c.what << ": " << resp.error_text;
    // Errors are errno values in the system category, so they compare directly with ELOOP, EFBIG
    // and the rest.
    EXPECT_EQ(&resp.error.category(), &boost::system::system_category()) << c.what;
    // Even when the body is refused, no more than the cap is kept.
    EXPECT_LE(resp.body.size(), 1000u) << c.what;
    EXPECT_FALSE(resp.error_text.empty()) << c.what;
  }
  int loops = 0;
  for (const auto& req : server.requests()) loops += req.target() == "/loop";
  // The client requests /loop once, then once more per redirect it follows, so N allowed redirects
  // give N + 1 requests before ELOOP.
  EXPECT_EQ(loops, 1 + capped_request.limits.max_redirects);
}

TEST(HttpPerform, StalledBodyTimesOutAndKeepsWhatArrived) {
  loopback_server server([](const request_t&, tcp::socket& s, loopback_server& srv) {
    // Sends 3 of the 100 announced body bytes, then holds the connection open without sending
    // more.
    write_text(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nabc");
    srv.wait_release(1);
  });
  http_request_t r = get(server.url("/stall"));
  // With a 1 s stall limit the call should end well inside the 8 s bound checked below.
  r.limits.stall_timeout_ms = 1000;
  const auto started = std::chrono::steady_clock::now();
  const http_response_t resp = perform(r);
  // Lets the blocked handler return now that the client has finished.
  server.release(1);
  EXPECT_EQ(resp.error.value(), ETIMEDOUT) << resp.error_text;
  EXPECT_EQ(resp.body, "abc");
  EXPECT_EQ(resp.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
}

TEST(HttpPerform, AbortFromAnotherThreadDuringASlowBody) {
  loopback_server server([](const request_t&, tcp::socket& s, loopback_server& srv) {
    write_text(s, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\nfirst");
    srv.wait_release(1);
  });
  http_progress_t progress;
  http_response_t response;
  std::recursive_mutex lock;
  std::atomic<bool> abort{false};
  // http_perform runs on a worker thread; this thread reads progress under the same recursive
  // mutex passed to it.
  std::thread worker([&] { http_perform(progress, response, get(server.url("/slow")), lock, abort); });
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard<std::recursive_mutex> g(lock);
    // received reaches 5 once "first" has arrived.
    return progress.received == 5;
  }));
  {
    std::lock_guard<std::recursive_mutex> g(lock);
    // State 2 is the body phase, and total comes from the announced Content-Length of 1000.
    EXPECT_EQ(progress.state, 2);
    EXPECT_EQ(progress.total, 1000u);
  }
  const auto asked = std::chrono::steady_clock::now();
  // The flag is set from this thread while the worker waits on the remaining 995 bytes; the worker
  // must notice within 3 s.
  abort = true;
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
  server.release(1);
  // An aborted transfer ends with ECANCELED and keeps the part of the body already received.
  EXPECT_EQ(response.error.value(), ECANCELED) << response.error_text;
  EXPECT_EQ(response.body, "first");
}

TEST(HttpRateMeter, AveragesOverTheSecondsSinceItStarted) {
  static uint64_t now = 1000000;
  // now is static so the captureless lambda can read it; in the cases below, each 1000 added
  // counts as one second.
  set_clock_source([]() -> uint64_t { return now; });
  rate_meter_t meter;
  meter.add(100);
  EXPECT_EQ(meter.rate(), 100);  // k is at least 1
  for (int s = 1; s <= 4; ++s) {
    now += 1000;
    meter.add(1000);
  }
  EXPECT_EQ(meter.rate(), 1000);  // seconds 1..4 over k = 4
  now += 500;
  meter.add(1000);
  EXPECT_EQ(meter.rate(), 1250);  // second 4 now holds 2000
  now += 30000;                   // the whole window falls out
  meter.add(40);
  EXPECT_EQ(meter.rate(), 2);  // 40 over the cap of 20 seconds
  now += 2000;
  EXPECT_EQ(meter.rate(), 2);  // reading does not need an addition to move on
  now += 25000;
  EXPECT_EQ(meter.rate(), 0);
  set_clock_source(nullptr);
}

TEST_F(HttpAsyncTest, ProgressStatesAndOneResponseOnThePumpingThread) {
  // Answers in stages: release(1) sends the headers and "hello", release(2) sends " world"; the
  // unsized reply ends only when the connection closes.
  loopback_server server([](const request_t& req, tcp::socket& s, loopback_server& srv) {
    srv.wait_release(1);  // connecting: no answer yet
    if (req.target() == "/unsized") {
      write_text(s, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello");
      srv.wait_release(2);
      write_text(s, " world");
      return;
    }
    write_text(s, "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\nhello");
    srv.wait_release(2);
    write_text(s, " world");
  });
  for (const std::string path : {"/sized", "/unsized"}) {
    SCOPED_TRACE(path);
    // release stores the value as given, so this resets the level the previous path left at 2.
    server.release(0);
    std::vector<http_response_t> got;
    std::thread::id delivered_on;
    HTTP_Async http([&](const http_response_t& r) {
      got.push_back(r);
      delivered_on = std::this_thread::get_id();
    });
    // The state goes 0 when idle, 1 after start, 2 once the body flows, per the checks below.
    EXPECT_EQ(http.get_progress().state, 0);
    http.start_request(get(server.url(path)));
    EXPECT_EQ(http.get_progress().state, 1);
    // requests_ accumulates across both paths, so the second path waits for a second recorded
    // request.
    ASSERT_TRUE(wait_for([&] { return server.requests().size() >= (path == "/sized" ? 1u : 2u); }));
    EXPECT_EQ(http.get_progress().state, 1);
    server.release(1);
    ASSERT_TRUE(wait_for([&] { return http.get_progress().received == 5; }));
    const http_progress_t p = http.get_progress();
    EXPECT_EQ(p.state, 2);
    // Without Content-Length the total stays 0.
    EXPECT_EQ(p.total, path == "/sized" ? 11u : 0u);
    EXPECT_GT(p.rate, 0);
    server.release(2);
    ASSERT_TRUE(pump_until([&] { return !got.empty(); }));
    // The callback ran on this thread during pump, not on the thread doing the transfer.
    EXPECT_EQ(delivered_on, std::this_thread::get_id());
    EXPECT_EQ(got[0].body, "hello world");
    EXPECT_EQ(got[0].status, 200);
    EXPECT_EQ(got[0].content_length, path == "/sized" ? 11u : 0u);
    // Delivering the response returns progress to idle with received cleared.
    EXPECT_EQ(http.get_progress().state, 0);
    EXPECT_EQ(http.get_progress().received, 0u);
  }
}

TEST_F(HttpAsyncTest, StoppedOrReplacedRequestNeverAnswers) {
  loopback_server server([](const request_t& req, tcp::socket& s, loopback_server& srv) {
    if (req.target() == "/fast") return write_text(s, reply(200, "fast"));
    // Slow requests send 4 of 100 bytes, "slow", and then hold until release(1), given only at the
    // end of the test.
    write_text(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nslow");
    srv.wait_release(1);
  });
  std::vector<std::string> bodies;
  HTTP_Async http([&](const http_response_t& r) { bodies.push_back(r.body); });

  // stop_request during a slow body: returns promptly, progress back to idle, no answer.
  http.start_request(get(server.url("/slow")));
  ASSERT_TRUE(wait_for([&] { return http.get_progress().received == 4; }));
  const auto asked = std::chrono::steady_clock::now();
  http.stop_request();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
  EXPECT_EQ(http.get_progress().state, 0);

  // A new request while one runs replaces it: only the second one answers.
  http.start_request(get(server.url("/slow")));
  ASSERT_TRUE(wait_for([&] { return http.get_progress().received == 4; }));
  // The running slow request is replaced; its callback must never fire.
  http.start_request(get(server.url("/fast")));
  ASSERT_TRUE(pump_until([&] { return !bodies.empty(); }));
  // Give a wrongly delivered first answer the time to show up.
  pump_until([] { return false; }, 300);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], "fast");

  // A finished response still queued is dropped by stop_request.
  http.start_request(get(server.url("/fast")));
  // State 0 means the transfer finished; waiting for a message confirms the answer is queued
  // before stop_request, so the drop of a queued answer is what is tested.
  ASSERT_TRUE(wait_for([&] { return http.get_progress().state == 0; }));
  ASSERT_TRUE(wait_for_messages(5000));
  http.stop_request();
  pump_until([] { return false; }, 200);
  EXPECT_EQ(bodies.size(), 1u);
  // Releases the slow handlers still blocked so the server can shut down.
  server.release(1);
}

namespace {

// Runs a program (no shell); returns its pid.
pid_t start_program(const std::vector<std::string>& args) {
  // The child sends stdout and stderr to /dev/null and execs argv[0] without a PATH search, so
  // full paths are needed; it exits 127 when exec fails, and the parent gets the pid or -1 from
  // fork.
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::freopen("/dev/null", "w", stdout);
    ::freopen("/dev/null", "w", stderr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

int run_program(const std::vector<std::string>& args) {
  const pid_t pid = start_program(args);
  int status = 0;
  // Returns -1 for a failed fork or wait and for a child ended by a signal, else its exit status.
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// HTTPS against openssl's own test server: a certificate the trust store does not know is refused;
// the same server is accepted when its certificate is the trusted one.
TEST(HttpPerform, HttpsChecksThePeer) {
  char templ[] = "/tmp/rq-https-XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr);
  const std::string dir = templ;
  const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  ASSERT_EQ(run_program({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                         cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}),
            0);
  const uint16_t port = closed_port();
  // -www answers every request with a status page containing "s_server"; -naccept 10 bounds the
  // connections, which must cover readiness probes and both requests.
  const pid_t server = start_program({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                      "-cert", cert, "-key", key, "-www", "-naccept", "10"});
  ASSERT_GT(server, 0);
  // Ready once it accepts connections.
  ASSERT_TRUE(wait_for([&] {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    return !ec;
  }));
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  const http_response_t untrusted = perform(get(url));
  // An unknown certificate fails the handshake with EPROTO before any status is read.
  EXPECT_EQ(untrusted.error.value(), EPROTO) << untrusted.error_text;
  EXPECT_EQ(untrusted.status, 0);

  http_request_t trusted = get(url);
  // Naming the server's own certificate as ca_file lets the same handshake succeed.
  trusted.limits.ca_file = cert;
  const http_response_t r = perform(trusted);
  EXPECT_FALSE(r.error) << r.error_text;
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("s_server"), std::string::npos);

  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  std::filesystem::remove_all(dir);
}
