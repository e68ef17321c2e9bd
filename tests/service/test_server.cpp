// The service's TCP side in-process: slow work stays off the I/O threads, the sign-in limiter
// holds guessers back, and stop() ends things in order.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <future>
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
  explicit client_connection(uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  }
  void send(const std::vector<char>& frame) {
    asio::write(socket_, asio::buffer(frame));
    sent_ = clock_type::now();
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

TEST_F(ServerTest, VerifiedRequestIsAnsweredWhileAnotherHashesAtFullCost) {
  service_config_t config;
  config.threads = 1;  // one I/O thread: a hash on it would hold up every other connection
  config.workers = 2;
  ASSERT_NO_FATAL_FAILURE(start(config));
  ASSERT_NO_FATAL_FAILURE(add_user("slow", "slow-pw", default_pbkdf2_iterations));
  ASSERT_NO_FATAL_FAILURE(add_user("quick", "quick-pw", 1000));

  // quick signs in once, so its credential is remembered and needs no hash any more.
  client_connection first(server_->port());
  first.send(update_frame("quick", "quick-pw"));
  ASSERT_EQ(first.receive().status, "NO_RECORD");

  client_connection slow(server_->port());
  slow.send(update_frame("slow", "slow-pw"));  // a first sign-in: the full-cost hash
  client_connection quick(server_->port());
  quick.send(update_frame("quick", "quick-pw"));
  EXPECT_EQ(quick.receive().status, "NO_RECORD");
  EXPECT_EQ(slow.receive().status, "NO_RECORD");

  EXPECT_LT(quick.latency(), 50ms) << std::chrono::duration_cast<std::chrono::milliseconds>(quick.latency()).count();
  EXPECT_LT(quick.received(), slow.received());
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

TEST_F(ServerTest, WrongPasswordsAreSlowedDownButARightOneStillSignsIn) {
  service_config_t config;
  config.limiter.free_failures = 2;
  config.limiter.first_delay = 200ms;
  config.limiter.max_delay = 400ms;
  ASSERT_NO_FATAL_FAILURE(start(config));
  ASSERT_NO_FATAL_FAILURE(add_user("alice", "alice-pw", 1000));

  std::vector<clock_type::duration> took;
  for (int i = 0; i < 5; ++i) {
    client_connection c(server_->port());
    c.send(update_frame("alice", "guess-" + std::to_string(i)));
    EXPECT_EQ(c.receive().status, "INVALID_PASSWORD") << i;
    took.push_back(c.latency());
  }
  // Two failures are free; the attempt after the third waits 200 ms, later ones 400 ms (the ceiling).
  auto ms = [](clock_type::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  EXPECT_LT(ms(took[2]), 200);
  EXPECT_GE(ms(took[3]), 200);
  EXPECT_GE(ms(took[4]), 400);
  EXPECT_LT(ms(took[4]), 2000);

  // The right password still signs in, after the wait.
  client_connection right(server_->port());
  right.send(update_frame("alice", "alice-pw"));
  EXPECT_EQ(right.receive().status, "NO_RECORD");
  EXPECT_GE(ms(right.latency()), 400);

  const std::string text = log();
  EXPECT_NE(text.find("status=INVALID_PASSWORD"), std::string::npos) << text;
  EXPECT_NE(text.find("delay_ms=400"), std::string::npos) << text;
  EXPECT_NE(text.find("signin_failures: account=3 address=3"), std::string::npos) << text;
  EXPECT_NE(text.find("address=127.0.0.1"), std::string::npos) << text;
  EXPECT_EQ(text.find("guess-"), std::string::npos) << text;
}
