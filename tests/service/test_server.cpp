// The service's TCP side in-process: password hashes stay off the workers, the sign-in limiter
// holds guessers back without holding up the owner, the metrics endpoint counts what happened, and
// stop() ends things in order.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "service/server.h"
#include "service/service.h"
#include "service/store.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_requests.h"

using namespace RavenquillService;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using clock_type = std::chrono::steady_clock;

namespace {

// A request sent on its own connection; the reply is read later.
class client_connection {
public:
  // from: the client's own loopback address (all of 127.0.0.0/8 reaches the server).
  explicit client_connection(uint16_t port, const std::string& from = "127.0.0.1") : socket_(io_) {
    socket_.open(asio::ip::tcp::v4());
    socket_.bind({asio::ip::make_address(from), 0});
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  }
  void send(const std::vector<char>& frame) {
    // Taken before the write: the service may read the frame and start holding it before a
    // client that is slow to run again takes the time after.
    sent_ = clock_type::now();
    asio::write(socket_, asio::buffer(frame));
  }
  // Reads until the service closes; the reply's fields and when its last byte came.
  rq_test::parsed_reply receive() {
    std::vector<char> all;
    char chunk[65536];
    boost::system::error_code ec;
    while (!ec) {
      const size_t n = socket_.read_some(asio::buffer(chunk), ec);
      all.insert(all.end(), chunk, chunk + n);
    }
    received_ = clock_type::now();
    return rq_test::read_reply(rq_test::reply_payload(all));
  }
  clock_type::duration latency() const { return received_ - sent_; }
  clock_type::time_point received() const { return received_; }

private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  clock_type::time_point sent_, received_;
};

std::vector<char> update_frame(const std::string& user, const std::string& password) {
  rq_test::request_fields f;
  f.username = user;
  f.password = password;
  return rq_test::make_frame(rq_test::make_request(f));
}

// One plain HTTP GET on loopback; the whole answer (head and body).
std::string http_get(uint16_t port, const std::string& path) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string all;
  char chunk[4096];
  boost::system::error_code ec;
  while (!ec) {
    const size_t n = socket.read_some(asio::buffer(chunk), ec);
    all.append(chunk, n);
  }
  return all;
}

// The samples of an exposition (an HTTP answer's body) by name with labels, as written
// ("name{a=\"b\"}" -> value).
std::map<std::string, double> samples(const std::string& answer) {
  std::map<std::string, double> out;
  const size_t body = answer.find("\r\n\r\n");
  std::istringstream in(body == std::string::npos ? std::string() : answer.substr(body + 4));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

class ServerTest : public ::testing::Test {
protected:
  void start(service_config_t config) {
    std::string error;
    config.database = dir_.file("server.db");
    config.port = 0;
    pool_ = store_pool::open(config.database, 4, error);
    ASSERT_TRUE(pool_) << error;
    service_ = std::make_unique<bookmark_service>(config, *pool_);
    server_ = std::make_unique<service_server>(*service_, [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(log_mutex_);
      log_ += line + "\n";
    });
    ASSERT_TRUE(server_->listen(error)) << error;
    runner_ = std::thread([this] { server_->run(); });
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (runner_.joinable()) runner_.join();
    server_.reset();
  }
  void add_user(const std::string& name, const std::string& password, int iterations) {
    password_record_t r;
    ASSERT_TRUE(hash_password(password, iterations, r));
    ASSERT_EQ(pool_->acquire()->add_user(name, r), store_result::ok);
  }
  std::string log() {
    std::lock_guard<std::mutex> lock(log_mutex_);
    return log_;
  }

  rq_test::temp_dir dir_;
  std::unique_ptr<store_pool> pool_;
  std::unique_ptr<bookmark_service> service_;
  std::unique_ptr<service_server> server_;
  std::thread runner_;
  std::mutex log_mutex_;
  std::string log_;
};

}  // namespace

TEST_F(ServerTest, RememberedSignInIsAnsweredWhileFourHashAtFullCost) {
  service_config_t config;
  config.threads = 1;       // one I/O thread: a hash on it would hold up every other connection
  config.workers = 2;       // fewer workers than hashes: a hash on a worker would hold up the rest
  config.hash_threads = 1;  // the hashes queue for their own thread
  config.metrics_port = 0;
  ASSERT_NO_FATAL_FAILURE(start(config));
  for (int i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(add_user("slow" + std::to_string(i), "slow-pw", default_pbkdf2_iterations));
  ASSERT_NO_FATAL_FAILURE(add_user("quick", "quick-pw", 1000));

  // quick signs in once, so its credential is remembered and needs no hash any more.
  client_connection first(server_->port());
  first.send(update_frame("quick", "quick-pw"));
  ASSERT_EQ(first.receive().status, "NO_RECORD");

  std::vector<std::unique_ptr<client_connection>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<client_connection>(server_->port()));
    slow.back()->send(update_frame("slow" + std::to_string(i), "slow-pw"));  // first sign-ins: full-cost hashes
  }
  // While some wait for the hashing thread, only one hashes. Between two hashes none runs for a
  // moment: the reading waits for one running, and no reading may show more.
  const auto deadline = clock_type::now() + 20s;
  std::map<std::string, double> m;
  double most_running = 0;
  do {
    m = samples(http_get(server_->metrics_port(), "/metrics"));
    most_running = std::max(most_running, m["ravenquill_password_hashes_running"]);
  } while ((m["ravenquill_password_hashes_queued"] < 1 || m["ravenquill_password_hashes_running"] < 1) &&
           clock_type::now() < deadline);
  EXPECT_GE(m["ravenquill_password_hashes_queued"], 1);
  EXPECT_EQ(m["ravenquill_password_hashes_running"], 1);
  EXPECT_EQ(most_running, 1);

  client_connection quick(server_->port());
  quick.send(update_frame("quick", "quick-pw"));
  EXPECT_EQ(quick.receive().status, "NO_RECORD");
  for (auto& c : slow) EXPECT_EQ(c->receive().status, "NO_RECORD");

  EXPECT_LT(quick.latency(), 50ms) << std::chrono::duration_cast<std::chrono::milliseconds>(quick.latency()).count();
  for (auto& c : slow) EXPECT_LT(quick.received(), c->received());
  m = samples(http_get(server_->metrics_port(), "/metrics"));
  EXPECT_EQ(m["ravenquill_password_hashes_total"], 5);  // quick's first and the four; none for quick's second
  EXPECT_EQ(m["ravenquill_password_hashes_running"], 0);
  EXPECT_EQ(m["ravenquill_password_hashes_queued"], 0);
}

TEST_F(ServerTest, StopClosesTheListeningSocketBeforeRunReturns) {
  ASSERT_NO_FATAL_FAILURE(start(service_config_t()));
  const uint16_t port = server_->port();
  {
    client_connection probe(port);  // listening
  }
  server_->stop();
  runner_.join();
  // The server object still exists, but nothing listens any more.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_EQ(ec, asio::error::connection_refused) << ec.message();
  server_->stop();  // a second stop is harmless
}

TEST_F(ServerTest, WrongPasswordsSlowTheirAddressButNotTheOwner) {
  service_config_t config;
  config.limiter.free_failures = 2;
  config.limiter.first_delay = 1000ms;  // a held attempt takes at least 1 s; one let through far less
  config.limiter.max_delay = 2000ms;
  config.limiter.account_free_failures = 6;
  ASSERT_NO_FATAL_FAILURE(start(config));
  ASSERT_NO_FATAL_FAILURE(add_user("alice", "alice-pw", 1000));

  const std::string owner = "127.0.0.3", guesser = "127.0.0.2", elsewhere = "127.0.0.4", later = "127.0.0.5";
  struct step_t {
    const char* what;
    std::string from, password, status;
    bool held;
  };
  const step_t steps[] = {
      {"the owner signs in", owner, "alice-pw", "NO_RECORD", false},
      {"guess 1 (free)", guesser, "guess-1", "INVALID_PASSWORD", false},
      {"guess 2 (free)", guesser, "guess-2", "INVALID_PASSWORD", false},
      {"guess 3 (free; counted)", guesser, "guess-3", "INVALID_PASSWORD", false},
      {"guess 4 (held 1 s)", guesser, "guess-4", "INVALID_PASSWORD", true},
      {"guess 5 (held 2 s)", guesser, "guess-5", "INVALID_PASSWORD", true},
      {"the right password from another address", elsewhere, "alice-pw", "NO_RECORD", false},
      {"the right password from the guesser's address is held too", guesser, "alice-pw", "NO_RECORD", true},
      {"a wrong one from another address: 6 for the account", elsewhere, "typo", "INVALID_PASSWORD", false},
      {"7 for the account: past its own threshold", later, "typo", "INVALID_PASSWORD", false},
      {"so a new address waits", later, "alice-pw", "NO_RECORD", true},
      {"but the address that signed in before does not", owner, "alice-pw", "NO_RECORD", false},
      {"nor the one that signed in just now", elsewhere, "alice-pw", "NO_RECORD", false},
  };
  for (const step_t& step : steps) {
    client_connection c(server_->port(), step.from);
    c.send(update_frame("alice", step.password));
    EXPECT_EQ(c.receive().status, step.status) << step.what;
    if (step.held)
      EXPECT_GE(c.latency(), 1000ms) << step.what;
    else
      EXPECT_LT(c.latency(), 1000ms) << step.what;
  }

  const std::string text = log();
  EXPECT_NE(text.find("delay_ms=2000"), std::string::npos) << text;
  EXPECT_NE(text.find("signin_failures: pair=3 account=3 address=3"), std::string::npos) << text;
  EXPECT_NE(text.find("address=127.0.0.2"), std::string::npos) << text;
  EXPECT_EQ(text.find("guess-"), std::string::npos) << text;
}

TEST_F(ServerTest, MetricsCountRequestsByOperationAndStatus) {
  {
    // Off unless asked for.
    ASSERT_NO_FATAL_FAILURE(start(service_config_t()));
    EXPECT_EQ(server_->metrics_port(), 0);
    TearDown();
  }
  service_config_t config;
  config.metrics_port = 0;
  ASSERT_NO_FATAL_FAILURE(start(config));
  ASSERT_NE(server_->metrics_port(), 0);
  ASSERT_NO_FATAL_FAILURE(add_user("alice", "alice-pw", 1000));
  const struct {
    std::vector<char> frame;
    const char* status;
  } requests[] = {
      {update_frame("alice", "alice-pw"), "NO_RECORD"},
      {update_frame("alice", "alice-pw"), "NO_RECORD"},
      {update_frame("alice", "wrong"), "INVALID_PASSWORD"},
      {update_frame("nobody", "x"), "INVALID_PASSWORD"},
      {rq_test::make_frame({'n', 'o', 'i', 's', 'e'}), "PROTOCOL_ERROR"},
  };
  for (const auto& r : requests) {
    client_connection c(server_->port());
    c.send(r.frame);
    EXPECT_EQ(c.receive().status, r.status);
  }
  // The counts follow each reply's last byte: wait for all five.
  const auto deadline = clock_type::now() + 10s;
  std::string answer;
  std::map<std::string, double> m;
  do {
    answer = http_get(server_->metrics_port(), "/metrics");
    m = samples(answer);
  } while (m["ravenquill_request_duration_seconds_count{operation=\"Update\"}"] +
                   m["ravenquill_request_duration_seconds_count{operation=\"-\"}"] < 5 &&
           clock_type::now() < deadline);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << answer;

  EXPECT_EQ(m["ravenquill_requests_total{operation=\"Update\",status=\"NO_RECORD\"}"], 2);
  EXPECT_EQ(m["ravenquill_requests_total{operation=\"Update\",status=\"INVALID_PASSWORD\"}"], 2);
  EXPECT_EQ(m["ravenquill_requests_total{operation=\"-\",status=\"PROTOCOL_ERROR\"}"], 1);
  EXPECT_EQ(m["ravenquill_request_duration_seconds_count{operation=\"Update\"}"], 4);
  EXPECT_EQ(m["ravenquill_request_duration_seconds_bucket{operation=\"Update\",le=\"+Inf\"}"], 4);
  EXPECT_GT(m["ravenquill_request_duration_seconds_sum{operation=\"Update\"}"], 0);
  // Every bucket is there, and they are cumulative: never fewer in a wider one.
  double previous = 0;
  for (double bound : service_metrics::latency_bounds) {
    std::ostringstream le;
    le.precision(9);
    le << bound;
    const std::string key = "ravenquill_request_duration_seconds_bucket{operation=\"Update\",le=\"" + le.str() + "\"}";
    ASSERT_EQ(m.count(key), 1u) << key;
    EXPECT_GE(m[key], previous) << key;
    previous = m[key];
  }
  EXPECT_LE(previous, 4);
  EXPECT_EQ(m["ravenquill_password_hashes_total"], 3);  // alice's first, the wrong one, the unknown name
  EXPECT_EQ(m["ravenquill_database_errors_total"], 0);
  // No user name reaches the figures.
  EXPECT_EQ(answer.find("alice"), std::string::npos);
  EXPECT_EQ(answer.find("nobody"), std::string::npos);
  EXPECT_EQ(http_get(server_->metrics_port(), "/other").rfind("HTTP/1.1 404", 0), 0u);

  // The format as a scraper reads it.
  const std::string body = dir_.file("metrics.txt"), report = dir_.file("promtool.txt");
  std::ofstream(body) << answer.substr(answer.find("\r\n\r\n") + 4);
  const int rc = std::system(("promtool check metrics < '" + body + "' > '" + report + "' 2>&1").c_str());
  std::ifstream in(report);
  const std::string problems((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << problems;
  EXPECT_EQ(problems, "") << problems;
}
