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

TEST(SigninLimiter, DelayGrowsPerPairUpToTheCeilingAndHoldsOnlyThatPair) {
  test_clock clock;
  signin_limiter limiter(small_config(), clock.fn());
  // The wait after 1, 2, 3, ... failures: two are free, then it doubles up to the ceiling.
  const std::chrono::milliseconds expected[] = {0ms, 0ms, 100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms};
  for (size_t i = 0; i < std::size(expected); ++i) {
    const signin_counts_t counts = limiter.failed("alice", "10.0.0.1");
    EXPECT_EQ(counts.pair, int(i + 1));
    EXPECT_EQ(counts.account, int(i + 1));
    EXPECT_EQ(counts.address, int(i + 1));
    EXPECT_EQ(limiter.delay_for("alice", "10.0.0.1"), expected[i]) << i;
    // Below the wide thresholds the account from elsewhere and the address's other accounts wait not.
    EXPECT_EQ(limiter.delay_for("alice", "10.0.0.2"), 0ms) << i;
    EXPECT_EQ(limiter.delay_for("bob", "10.0.0.1"), 0ms) << i;
  }
}

// The wide thresholds: an account guessed from many addresses, an address guessing many accounts,
// and the trust an earlier sign-in gives.
TEST(SigninLimiter, WideSlowDownsComeFarPastThePairsAndSpareTrustedAddresses) {
  limiter_config_t config = small_config();
  config.account_free_failures = 6;
  config.address_free_failures = 5;
  config.max_keys = 1000;
  struct case_t {
    const char* what;
    std::vector<std::pair<std::string, std::string>> failures;  // (account, address), one failure each
    std::vector<std::pair<std::string, std::string>> signed_in;  // successes before the failures
    std::string account, address;                                // the attempt whose wait is asked
    std::chrono::milliseconds wait;
  };
  auto from_many = [](const std::string& account, int n) {
    std::vector<std::pair<std::string, std::string>> v;
    for (int i = 0; i < n; ++i) v.emplace_back(account, "10.1.0." + std::to_string(i));
    return v;
  };
  auto on_many = [](const std::string& address, int n) {
    std::vector<std::pair<std::string, std::string>> v;
    for (int i = 0; i < n; ++i) v.emplace_back("user" + std::to_string(i), address);
    return v;
  };
  const case_t cases[] = {
      {"account at its threshold", from_many("alice", 6), {}, "alice", "10.9.9.9", 0ms},
      {"account past its threshold", from_many("alice", 7), {}, "alice", "10.9.9.9", 100ms},
      {"account past it, address trusted", from_many("alice", 9), {{"alice", "10.9.9.9"}}, "alice", "10.9.9.9", 0ms},
      {"trust is per account", from_many("alice", 9), {{"bob", "10.9.9.9"}}, "alice", "10.9.9.9", 400ms},
      {"address at its threshold", on_many("10.2.0.1", 5), {}, "carol", "10.2.0.1", 0ms},
      {"address past its threshold", on_many("10.2.0.1", 7), {}, "carol", "10.2.0.1", 200ms},
      {"address past it, trusted for this account", on_many("10.2.0.1", 7), {{"carol", "10.2.0.1"}}, "carol",
       "10.2.0.1", 0ms},
      {"trust does not lift a pair's own wait",
       {{"dave", "10.3.0.1"}, {"dave", "10.3.0.1"}, {"dave", "10.3.0.1"}},
       {{"dave", "10.3.0.1"}},
       "dave",
       "10.3.0.1",
       100ms},
  };
  for (const case_t& c : cases) {
    test_clock clock;
    signin_limiter limiter(config, clock.fn());
    for (const auto& [account, address] : c.signed_in) EXPECT_TRUE(limiter.succeeded(account, address)) << c.what;
    for (const auto& [account, address] : c.failures) limiter.failed(account, address);
    EXPECT_EQ(limiter.delay_for(c.account, c.address), c.wait) << c.what;
  }
}

TEST(SigninLimiter, BehindABalancerOnlyAccountsCount) {
  test_clock clock;
  limiter_config_t config = small_config();
  config.count_addresses = false;  // every client arrives from the balancer's address
  signin_limiter limiter(config, clock.fn());
  signin_counts_t counts;
  for (int i = 0; i < 4; ++i) counts = limiter.failed("alice", "127.0.0.1");
  EXPECT_EQ(counts.pair, 4);
  EXPECT_EQ(counts.address, 0);
  EXPECT_EQ(limiter.delay_for("alice", "127.0.0.1"), 200ms);
  EXPECT_EQ(limiter.delay_for("alice", "127.0.0.2"), 200ms);  // the address means nothing here
  EXPECT_EQ(limiter.delay_for("bob", "127.0.0.1"), 0ms);      // other users through the balancer are not held
  EXPECT_FALSE(limiter.succeeded("alice", "127.0.0.1"));      // nor is the balancer's address trusted
  EXPECT_FALSE(limiter.trusted("alice", "127.0.0.1"));
}

TEST(SigninLimiter, SuccessClearsThePairAndTrustsItsAddressUntilTheTrustRunsOut) {
  test_clock clock;
  limiter_config_t config = small_config();
  config.trust_for = 3600s;
  signin_limiter limiter(config, clock.fn());
  for (int i = 0; i < 4; ++i) limiter.failed("alice", "10.0.0.1");
  EXPECT_EQ(limiter.delay_for("alice", "10.0.0.1"), 200ms);
  EXPECT_TRUE(limiter.succeeded("alice", "10.0.0.1"));   // news: not trusted before
  EXPECT_FALSE(limiter.succeeded("alice", "10.0.0.1"));  // known now
  EXPECT_EQ(limiter.delay_for("alice", "10.0.0.1"), 0ms);
  EXPECT_EQ(limiter.pair_failures("alice", "10.0.0.1"), 0);
  // The account's and the address's counts stay.
  EXPECT_EQ(limiter.failed("alice", "10.0.0.2").account, 5);
  EXPECT_EQ(limiter.failed("bob", "10.0.0.1").address, 5);
  EXPECT_TRUE(limiter.trusted("alice", "10.0.0.1"));
  EXPECT_FALSE(limiter.trusted("bob", "10.0.0.1"));
  clock.now += 3600s;
  EXPECT_FALSE(limiter.trusted("alice", "10.0.0.1"));
  limiter.trust("alice", "10.0.0.1");  // told by another process
  EXPECT_TRUE(limiter.trusted("alice", "10.0.0.1"));
}

TEST(SigninLimiter, FailuresAreForgottenAfterAQuietPeriodAndTheTableStaysBounded) {
  test_clock clock;
  signin_limiter limiter(small_config(), clock.fn());
  for (int i = 0; i < 3; ++i) limiter.failed("alice", "10.0.0.1");
  EXPECT_EQ(limiter.delay_for("alice", "10.0.0.1"), 100ms);
  clock.now += 59s;
  EXPECT_EQ(limiter.delay_for("alice", "10.0.0.1"), 100ms);
  clock.now += 1s;
  EXPECT_EQ(limiter.delay_for("alice", "10.0.0.1"), 0ms);
  EXPECT_EQ(limiter.failed("alice", "10.0.0.1").pair, 1);

  // More pairs than the table holds: the oldest is dropped, the newest are kept.
  for (int i = 0; i < 10; ++i) {
    clock.now += 1s;
    for (int k = 0; k < 3; ++k) limiter.failed("user" + std::to_string(i), "a" + std::to_string(i));
  }
  EXPECT_EQ(limiter.delay_for("user9", "a9"), 100ms);
  EXPECT_EQ(limiter.delay_for("user0", "a0"), 0ms);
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

TEST_P(ServiceSignin, GuessesHoldTheirPairAndTheOwnerSignsInFromElsewhere) {
  service_config_t config;
  config.limiter.free_failures = 2;
  config.limiter.first_delay = 100ms;
  config.limiter.account_free_failures = 5;
  ASSERT_NO_FATAL_FAILURE(open(config));
  ASSERT_NO_FATAL_FAILURE(add_user("alice", 1000));
  ASSERT_NO_FATAL_FAILURE(add_user("bob", 1000));
  auto delay = [&](const std::string& user, const std::string& address) {
    service_request_t r;
    r.username = user;
    return service_->signin_delay(r, address);
  };

  request_outcome_t owner_before;
  EXPECT_EQ(update("alice", "alice-pw", "198.51.100.7", owner_before).status, "NO_RECORD");
  for (int i = 0; i < 4; ++i) {
    request_outcome_t outcome;
    EXPECT_EQ(update("alice", "guess", "192.0.2.66", outcome).status, "INVALID_PASSWORD");
    EXPECT_EQ(outcome.note.empty(), i < 2) << i;
  }
  EXPECT_EQ(delay("alice", "192.0.2.66"), 200ms);
  EXPECT_EQ(delay("alice", "198.51.100.1"), 0ms);
  EXPECT_EQ(delay("bob", "192.0.2.66"), 0ms);

  // The owner from another address: signed in, and not held.
  request_outcome_t owner;
  EXPECT_EQ(update("alice", "alice-pw", "198.51.100.1", owner).status, "NO_RECORD");
  // Two more failures elsewhere: past the account's threshold, a new address waits, the ones that
  // signed in before do not.
  for (const char* address : {"203.0.113.1", "203.0.113.2"}) {
    request_outcome_t outcome;
    EXPECT_EQ(update("alice", "guess", address, outcome).status, "INVALID_PASSWORD");
  }
  EXPECT_EQ(delay("alice", "203.0.113.9"), 100ms);
  EXPECT_EQ(delay("alice", "198.51.100.7"), 0ms);
  EXPECT_EQ(delay("alice", "198.51.100.1"), 0ms);

  // An unknown name is counted like a wrong password.
  request_outcome_t ghost;
  EXPECT_EQ(update("ghost", "x", "203.0.113.5", ghost).status, "INVALID_PASSWORD");
  EXPECT_EQ(delay("ghost", "-"), 0ms);
}

INSTANTIATE_TEST_SUITE_P(Backends, ServiceSignin, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });
