// Failed sign-ins: the limiter's counting on a test clock, and the service's use of it and of the
// unknown-user hash cost.
#include <gtest/gtest.h>

#include "service/service.h"
#include "service/signin_limiter.h"
#include "service/store.h"
#include "tests/support/postgres_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_requests.h"

using namespace RavenquillService;
using namespace std::chrono_literals;

namespace {

struct test_clock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + 1000h;
  signin_limiter::clock_fn fn() {
    return [this] { return now; };
  }
};

limiter_config_t small_config() {
  limiter_config_t c;
  c.free_failures = 2;
  c.first_delay = 100ms;
  c.max_delay = 1000ms;
  c.forget_after = 60s;
  c.max_keys = 4;
  return c;
}

}  // namespace

TEST(SigninLimiter, DelayGrowsPerAccountAndPerAddressUpToTheCeiling) {
  test_clock clock;
  signin_limiter limiter(small_config(), clock.fn());
  // The wait after 1, 2, 3, ... failures: two are free, then it doubles up to the ceiling.
  const std::chrono::milliseconds expected[] = {0ms, 0ms, 100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms};
  int account = 0, address = 0;
  for (size_t i = 0; i < std::size(expected); ++i) {
    limiter.failed("alice", "10.0.0.1", account, address);
    EXPECT_EQ(account, int(i + 1));
    EXPECT_EQ(address, int(i + 1));
    EXPECT_EQ(limiter.delay_for("alice", "10.0.0.1"), expected[i]) << i;
    // The account is slowed down from every address, the address for every account.
    EXPECT_EQ(limiter.delay_for("alice", "10.0.0.2"), expected[i]) << i;
    EXPECT_EQ(limiter.delay_for("bob", "10.0.0.1"), expected[i]) << i;
  }
  EXPECT_EQ(limiter.delay_for("bob", "10.0.0.2"), 0ms);
}

TEST(SigninLimiter, BehindABalancerOnlyAccountsCount) {
  test_clock clock;
  limiter_config_t config = small_config();
  config.count_addresses = false;  // every client arrives from the balancer's address
  signin_limiter limiter(config, clock.fn());
  int account = 0, address = 0;
  for (int i = 0; i < 4; ++i) limiter.failed("alice", "127.0.0.1", account, address);
  EXPECT_EQ(account, 4);
  EXPECT_EQ(address, 0);
  EXPECT_EQ(limiter.delay_for("alice", "127.0.0.1"), 200ms);
  EXPECT_EQ(limiter.delay_for("bob", "127.0.0.1"), 0ms);  // other users through the balancer are not held
}

TEST(SigninLimiter, SuccessClearsTheAddressNotTheAccount) {
  test_clock clock;
  signin_limiter limiter(small_config(), clock.fn());
  int account = 0, address = 0;
  for (int i = 0; i < 4; ++i) limiter.failed("alice", "10.0.0.1", account, address);
  limiter.succeeded("10.0.0.1");
  EXPECT_EQ(limiter.delay_for("bob", "10.0.0.1"), 0ms);
  EXPECT_EQ(limiter.delay_for("alice", "10.0.0.9"), 200ms);
}

TEST(SigninLimiter, FailuresAreForgottenAfterAQuietPeriodAndTheTableStaysBounded) {
  test_clock clock;
  signin_limiter limiter(small_config(), clock.fn());
  int account = 0, address = 0;
  for (int i = 0; i < 3; ++i) limiter.failed("alice", "10.0.0.1", account, address);
  EXPECT_EQ(limiter.delay_for("alice", "x"), 100ms);
  clock.now += 59s;
  EXPECT_EQ(limiter.delay_for("alice", "x"), 100ms);
  clock.now += 1s;
  EXPECT_EQ(limiter.delay_for("alice", "x"), 0ms);
  limiter.failed("alice", "10.0.0.1", account, address);
  EXPECT_EQ(account, 1);

  // More names than the table holds: the oldest is dropped, the newest are kept.
  for (int i = 0; i < 10; ++i) {
    clock.now += 1s;
    for (int k = 0; k < 3; ++k) limiter.failed("user" + std::to_string(i), "a" + std::to_string(i), account, address);
  }
  EXPECT_EQ(limiter.delay_for("user9", "-"), 100ms);
  EXPECT_EQ(limiter.delay_for("user0", "-"), 0ms);
}

// On both databases: PostgreSQL counts the failures in the database as well.
class ServiceSignin : public ::testing::TestWithParam<std::string> {
protected:
  void SetUp() override {
    database_ = rq_test::database_for(GetParam(), dir_, "signin.db");
    ASSERT_FALSE(database_.empty()) << rq_test::shared_postgres().error();
  }
  void open(service_config_t config) {
    std::string error;
    config.database = database_;
    pool_ = store_pool::open(config.database, 2, error);
    ASSERT_TRUE(pool_) << error;
    service_ = std::make_unique<bookmark_service>(config, *pool_);
  }
  void add_user(const std::string& name, int iterations) {
    password_record_t r;
    ASSERT_TRUE(hash_password(name + "-pw", iterations, r));
    ASSERT_EQ(pool_->acquire()->add_user(name, r), store_result::ok);
  }
  rq_test::parsed_reply update(const std::string& user, const std::string& pw, const std::string& address,
                               request_outcome_t& outcome) {
    rq_test::request_fields f;
    f.username = user;
    f.password = pw;
    return rq_test::read_reply(service_->handle_payload(rq_test::make_request(f), outcome, address));
  }

  rq_test::temp_dir dir_;
  std::string database_;
  std::unique_ptr<store_pool> pool_;
  std::unique_ptr<bookmark_service> service_;
};

TEST_P(ServiceSignin, UnknownNameCostsWhatMostAccountsCost) {
  service_config_t config;
  config.unknown_user_iterations = 3000;  // used while there are no accounts
  ASSERT_NO_FATAL_FAILURE(open(config));
  request_outcome_t none;
  EXPECT_EQ(update("ghost", "x", "-", none).status, "INVALID_PASSWORD");
  EXPECT_EQ(none.hash_iterations, 3000);

  ASSERT_NO_FATAL_FAILURE(add_user("a", 1200));
  ASSERT_NO_FATAL_FAILURE(add_user("b", 1200));
  ASSERT_NO_FATAL_FAILURE(add_user("c", 1500));
  ASSERT_NO_FATAL_FAILURE(open(config));  // a service started now looks the cost up afresh
  request_outcome_t unknown, wrong;
  EXPECT_EQ(update("ghost", "x", "-", unknown).status, "INVALID_PASSWORD");
  EXPECT_EQ(update("a", "x", "-", wrong).status, "INVALID_PASSWORD");
  EXPECT_EQ(unknown.hash_iterations, 1200);
  EXPECT_EQ(wrong.hash_iterations, 1200);
}

TEST_P(ServiceSignin, GuessesCountAgainstAccountAndAddressButTheRightPasswordStillWorks) {
  service_config_t config;
  config.limiter.free_failures = 2;
  config.limiter.first_delay = 100ms;
  ASSERT_NO_FATAL_FAILURE(open(config));
  ASSERT_NO_FATAL_FAILURE(add_user("alice", 1000));
  ASSERT_NO_FATAL_FAILURE(add_user("bob", 1000));

  for (int i = 0; i < 4; ++i) {
    request_outcome_t outcome;
    EXPECT_EQ(update("alice", "guess", "192.0.2.66", outcome).status, "INVALID_PASSWORD");
    EXPECT_EQ(outcome.note.empty(), i < 2) << i;
  }
  service_request_t alice_elsewhere, bob_from_guesser;
  alice_elsewhere.username = "alice";
  bob_from_guesser.username = "bob";
  EXPECT_EQ(service_->signin_delay(alice_elsewhere, "198.51.100.1"), 200ms);
  EXPECT_EQ(service_->signin_delay(bob_from_guesser, "192.0.2.66"), 200ms);

  // The owner from another address: still signed in (the server waits the delay first).
  request_outcome_t owner;
  EXPECT_EQ(update("alice", "alice-pw", "198.51.100.1", owner).status, "NO_RECORD");
  // An unknown name is counted like a wrong password.
  request_outcome_t ghost;
  EXPECT_EQ(update("ghost", "x", "203.0.113.5", ghost).status, "INVALID_PASSWORD");
  service_request_t ghost_request;
  ghost_request.username = "ghost";
  EXPECT_EQ(service_->signin_delay(ghost_request, "-"), 0ms);
}

INSTANTIATE_TEST_SUITE_P(Backends, ServiceSignin, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });
