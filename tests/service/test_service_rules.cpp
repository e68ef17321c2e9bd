// The service's rules, driven in-process through its payload handler against a real database: an
// SQLite file and a PostgreSQL server, the same tests on each.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "service/service.h"
#include "service/store.h"
#include "tests/support/postgres_server.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_requests.h"

using namespace RavenquillService;
using rq_test::make_request;
using rq_test::make_tree;
using rq_test::read_reply;
using rq_test::parsed_reply;
using rq_test::request_fields;

// Fixture run once per backend name, "sqlite" or "postgresql": each test gets its own database
// under dir_, a pool of four store connections and a bookmark_service over that pool, with the
// accounts alice and bob already added.
class ServiceRules : public ::testing::TestWithParam<std::string> {
protected:
  void SetUp() override {
    database_ = rq_test::database_for(GetParam(), dir_);
    // database_for gives an empty string when no database could be made; the assertion then ends
    // SetUp with the shared server's error.
    ASSERT_FALSE(database_.empty()) << rq_test::shared_postgres().error();
    open_service(service_config_t());
  }

  // Can be called again mid-test with a new config on the same database. The service is dropped
  // before the pool it was built on, so it never outlives that pool, and any database set in the
  // caller's config is replaced by this test's database.
  void open_service(service_config_t config) {
    service_.reset();
    pool_.reset();
    std::string error;
    config.database = database_;
    pool_ = store_pool::open(config.database, 4, error);
    ASSERT_TRUE(pool_) << error;
    service_.reset(new bookmark_service(config, *pool_));
    add_user("alice", "alice-pw");
    add_user("bob", "bob-pw");
  }

  void add_user(const std::string& name, const std::string& password) {
    password_record_t r;
    ASSERT_TRUE(hash_password(password, 1000, r));
    const store_result added = pool_->acquire()->add_user(name, r);
    // exists is accepted because open_service runs again on a database that already holds both
    // accounts.
    ASSERT_TRUE(added == store_result::ok || added == store_result::exists);
  }

  // Goes straight to handle_payload with an unframed request, so no socket is involved. When no
  // outcome is passed in, a local one takes it and is thrown away.
  parsed_reply send(const request_fields& f, request_outcome_t* outcome = nullptr) {
    request_outcome_t local;
    return read_reply(service_->handle_payload(make_request(f), outcome ? *outcome : local));
  }

  static request_fields update(const std::string& user, const std::string& pw, long long baseline = 0) {
    request_fields f;
    f.username = user;
    f.password = pw;
    f.baseline = baseline;
    return f;
  }
  // Defaults give a plain commit: no overwrite, client type "IE". Tests that check
  // submit_client_type pass "FIREFOX" explicitly to tell the two commits apart.
  static request_fields commit(const std::string& user, const std::string& pw, long long baseline,
                               const std::string& tree, bool overwrite = false, const std::string& type = "IE") {
    request_fields f = update(user, pw, baseline);
    f.op = "Commit";
    f.tree = tree;
    f.overwrite = overwrite;
    f.client_type = type;
    return f;
  }

  rq_test::temp_dir dir_;
  std::string database_;
  std::unique_ptr<store_pool> pool_;
  std::unique_ptr<bookmark_service> service_;
};

TEST_P(ServiceRules, UpdateAndCommitFollowTheVersions) {
  const std::string t1 = make_tree({"one"}), t2 = make_tree({"one", "two"}), t3 = make_tree({"three"});

  parsed_reply r = send(update("alice", "alice-pw"));
  ASSERT_TRUE(r.readable);
  EXPECT_EQ(r.status, "NO_RECORD");
  EXPECT_EQ(r.element, "");

  // First commit on an empty account with baseline 0 becomes version 1 and echoes the stored tree
  // and client type.
  r = send(commit("alice", "alice-pw", 0, t1, false, "FIREFOX"));
  EXPECT_EQ(r.status, "OK");
  EXPECT_EQ(r.element, "Commit");
  EXPECT_EQ(r.commit_result, "OK");
  EXPECT_EQ(r.version, 1);
  EXPECT_EQ(r.tree, t1);
  EXPECT_EQ(r.submit_client_type, "FIREFOX");
  EXPECT_EQ(r.date.size(), 19u) << r.date;  // "YYYY-MM-DD HH:MM:SS"

  r = send(update("alice", "alice-pw", 0));
  EXPECT_EQ(r.status, "OK");
  EXPECT_EQ(r.element, "Update");
  EXPECT_EQ(r.version, 1);
  EXPECT_EQ(r.tree, t1);
  EXPECT_EQ(r.submit_client_type, "FIREFOX");

  // Baseline 1 equals the stored version, so the reply is OK with no element and no tree: nothing
  // new to send.
  r = send(update("alice", "alice-pw", 1));  // already current
  EXPECT_EQ(r.status, "OK");
  EXPECT_EQ(r.element, "");
  EXPECT_TRUE(r.tree.empty());

  r = send(commit("alice", "alice-pw", 1, t2));
  EXPECT_EQ(r.commit_result, "OK");
  EXPECT_EQ(r.version, 2);
  EXPECT_EQ(r.submit_client_type, "IE");

  // A stale baseline stores nothing and hands back the current state.
  r = send(commit("alice", "alice-pw", 1, t3, false, "FIREFOX"));
  EXPECT_EQ(r.status, "OK");
  EXPECT_EQ(r.commit_result, "INVALID_VERSION");
  EXPECT_EQ(r.version, 2);
  EXPECT_EQ(r.tree, t2);
  EXPECT_EQ(r.submit_client_type, "IE");

  // OverWrite stores whatever the baseline.
  r = send(commit("alice", "alice-pw", 0, t3, true, "FIREFOX"));
  EXPECT_EQ(r.commit_result, "OK");
  EXPECT_EQ(r.version, 3);
  EXPECT_EQ(r.tree, t3);

  r = send(update("alice", "alice-pw", 0));
  EXPECT_EQ(r.version, 3);
  EXPECT_EQ(r.tree, t3);
  EXPECT_EQ(r.submit_client_type, "FIREFOX");
}

TEST_P(ServiceRules, FirstCommitIsVersionOneWhateverTheBaseline) {
  // Baseline 42 names a version that never existed, yet an empty account still starts at 1.
  const parsed_reply r = send(commit("alice", "alice-pw", 42, make_tree({"a"})));
  EXPECT_EQ(r.commit_result, "OK");
  EXPECT_EQ(r.version, 1);
}

TEST_P(ServiceRules, Refusals) {
  struct row {
    const char* what;
    request_fields request;
    const char* status;
  };
  request_fields old_client = update("alice", "alice-pw");
  old_client.client_version = "-1";
  // Unknown, empty, differently cased and injection-shaped names all get the same INVALID_PASSWORD
  // as a wrong password. A client_version of "-1" falls below the default minimum.
  const row rows[] = {
      {"wrong password", update("alice", "bob-pw"), "INVALID_PASSWORD"},
      {"unknown user", update("carol", "x"), "INVALID_PASSWORD"},
      {"empty user", update("", ""), "INVALID_PASSWORD"},
      {"name in other case", update("Alice", "alice-pw"), "INVALID_PASSWORD"},
      {"injection-shaped name", update("alice' OR '1'='1", "alice-pw"), "INVALID_PASSWORD"},
      {"version below the minimum", old_client, "OUT_OF_DATE"},
      {"tree that is not a tree", commit("alice", "alice-pw", 0, "<nodeset><node><guid>x</guid></node></nodeset>"),
       "PROTOCOL_ERROR"},
      {"empty tree", commit("alice", "alice-pw", 0, ""), "PROTOCOL_ERROR"},
      {"wrong password on commit", commit("alice", "nope", 0, make_tree({"a"})), "INVALID_PASSWORD"},
  };
  // Every refusal must stay readable and carry no element. The closing Update still finds
  // NO_RECORD, which shows no refused commit was stored.
  for (const row& r : rows) {
    const parsed_reply reply = send(r.request);
    ASSERT_TRUE(reply.readable) << r.what;
    EXPECT_EQ(reply.status, r.status) << r.what;
    EXPECT_EQ(reply.element, "") << r.what;
  }
  // Nothing above stored anything.
  EXPECT_EQ(send(update("alice", "alice-pw")).status, "NO_RECORD");
}

TEST_P(ServiceRules, UnreadablePayloadsAnswerProtocolError) {
  request_outcome_t outcome;
  // Covers an empty payload, one too short to hold a request, and one long enough to be decrypted
  // into nonsense. The same outcome object is reused across all three.
  const std::vector<std::vector<char>> payloads = {
      {},
      std::vector<char>(10, 'x'),
      std::vector<char>(100, 'x'),  // decrypts to garbage
  };
  for (const auto& p : payloads) {
    const parsed_reply r = read_reply(service_->handle_payload(p, outcome));
    ASSERT_TRUE(r.readable);
    EXPECT_EQ(r.status, "PROTOCOL_ERROR");
  }
}

// The bound is 1 << 20 = 1 MiB of plain text. The tree carries 4 << 20 = 4 MiB of spaces ahead of
// a real tree, yet the request stays under 64 KiB, so the refusal must come from inflating, not
// from the payload size.
TEST_P(ServiceRules, InflationIsBounded) {
  service_config_t config;
  config.max_plain_bytes = 1 << 20;
  open_service(config);
  // A tree of 4 MB of one repeated byte gzips to a few kilobytes but inflates past the bound.
  request_fields f = commit("alice", "alice-pw", 0, std::string(4 << 20, ' ') + make_tree({"a"}));
  const std::vector<char> payload = make_request(f);
  EXPECT_LT(payload.size(), 64u * 1024);
  request_outcome_t outcome;
  EXPECT_EQ(read_reply(service_->handle_payload(payload, outcome)).status, "PROTOCOL_ERROR");
  // Same fields with a small tree: the service still commits after refusing the oversized one.
  f.tree = make_tree({"a"});
  EXPECT_EQ(send(f).commit_result, "OK");
}

TEST_P(ServiceRules, MaintenanceSwitchAndFile) {
  service_config_t config;
  config.maintenance_file = dir_.file("maintenance");
  open_service(config);
  EXPECT_EQ(send(update("alice", "alice-pw")).status, "NO_RECORD");
  { std::ofstream(config.maintenance_file) << "on"; }
  EXPECT_EQ(send(update("alice", "alice-pw")).status, "MAINTENANCE");
  EXPECT_EQ(send(commit("alice", "alice-pw", 0, make_tree({"a"}))).status, "MAINTENANCE");
  std::remove(config.maintenance_file.c_str());
  EXPECT_EQ(send(update("alice", "alice-pw")).status, "NO_RECORD");

  // The config flag alone forces maintenance, with the file absent.
  config.maintenance = true;
  open_service(config);
  EXPECT_EQ(send(update("alice", "alice-pw")).status, "MAINTENANCE");
}

TEST_P(ServiceRules, MinimumClientVersion) {
  service_config_t config;
  config.min_client_version = 3;
  open_service(config);
  request_fields f = update("alice", "alice-pw");
  // Minimum 3 is inclusive: "0" and "2" are refused, while "3" and "10" pass to the account
  // lookup, which gives NO_RECORD.
  for (const auto& [version, status] : std::vector<std::pair<std::string, std::string>>{
           {"0", "OUT_OF_DATE"}, {"2", "OUT_OF_DATE"}, {"3", "NO_RECORD"}, {"10", "NO_RECORD"}}) {
    f.client_version = version;
    EXPECT_EQ(send(f).status, status) << version;
  }
}

TEST_P(ServiceRules, UsersNeverSeeOrChangeEachOthersBookmarks) {
  const std::string alice_tree = make_tree({"alice-private"});
  ASSERT_EQ(send(commit("alice", "alice-pw", 0, alice_tree)).version, 1);

  // Bob sees no record of his own, whatever baseline he names.
  EXPECT_EQ(send(update("bob", "bob-pw", 0)).status, "NO_RECORD");
  // Even a baseline equal to Alice's version 1 reveals nothing to Bob.
  EXPECT_EQ(send(update("bob", "bob-pw", 1)).status, "NO_RECORD");
  // Bob naming Alice with his own password is refused, for reads and writes.
  EXPECT_EQ(send(update("alice", "bob-pw")).status, "INVALID_PASSWORD");
  EXPECT_EQ(send(commit("alice", "bob-pw", 1, make_tree({"evil"}), true)).status, "INVALID_PASSWORD");
  // Bob's own commits land in his account only.
  parsed_reply r = send(commit("bob", "bob-pw", 1, make_tree({"bob"}), true));
  EXPECT_EQ(r.version, 1);
  EXPECT_EQ(r.tree.find("alice-private"), std::string::npos);

  r = send(update("alice", "alice-pw", 0));
  EXPECT_EQ(r.version, 1);
  EXPECT_EQ(r.tree, alice_tree);
}

TEST_P(ServiceRules, PasswordChangeTakesEffectAtOnceDespiteTheCache) {
  // The first Update verifies and remembers the password. The change below goes through the store
  // directly, and the very next request must already refuse the old password.
  EXPECT_EQ(send(update("alice", "alice-pw")).status, "NO_RECORD");  // now cached
  password_record_t r;
  ASSERT_TRUE(hash_password("new-pw", 1000, r));
  ASSERT_EQ(pool_->acquire()->set_password("alice", r), store_result::ok);
  EXPECT_EQ(send(update("alice", "alice-pw")).status, "INVALID_PASSWORD");
  EXPECT_EQ(send(update("alice", "new-pw")).status, "NO_RECORD");

  ASSERT_EQ(pool_->acquire()->remove_user("alice"), store_result::ok);
  EXPECT_EQ(send(update("alice", "new-pw")).status, "INVALID_PASSWORD");
}

// Four threads share one service and one account. Each retries on INVALID_VERSION until it has ten
// OK commits, so 4 × 10 = 40 stored on top of the initial version 1 gives version 41. Any other
// result stops that thread and leaves the count short.
TEST_P(ServiceRules, ConcurrentCommitsOfOneUserNeverLoseAVersion) {
  ASSERT_EQ(send(commit("alice", "alice-pw", 0, make_tree({"start"}))).version, 1);
  std::atomic<int> stored{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      long long baseline = 1;
      for (int i = 0; i < 10;) {
        const parsed_reply r =
            send(commit("alice", "alice-pw", baseline, make_tree({"t" + std::to_string(t) + "-" + std::to_string(i)})));
        if (r.commit_result == "OK") {
          ++stored;
          ++i;
        } else if (r.commit_result != "INVALID_VERSION") {
          ADD_FAILURE() << r.status << " " << r.commit_result;
          return;
        }
        // Both OK and INVALID_VERSION replies carry the current version, which becomes the next
        // baseline.
        baseline = r.version;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored.load(), 40);
  EXPECT_EQ(send(update("alice", "alice-pw")).version, 41);
}

TEST_P(ServiceRules, OldVersionsArePruned) {
  service_config_t config;
  config.keep_versions = 2;
  open_service(config);
  long long v = 0;
  // Each returned version is the next baseline, so the chain runs 1 through 5. With keep_versions
  // 2 only 4 and 5 may remain.
  for (int i = 0; i < 5; ++i) v = send(commit("alice", "alice-pw", v, make_tree({std::to_string(i)}))).version;
  EXPECT_EQ(v, 5);
  // Checked with the database's own program, independently of our store.
  const std::string listed = GetParam() == "sqlite" ? "SELECT group_concat(version) FROM versions;"
                                                    : "SELECT string_agg(version::text, ',' ORDER BY version) FROM versions;";
  EXPECT_EQ(rq_test::database_query(database_, listed), "4,5");
  EXPECT_EQ(send(update("alice", "alice-pw")).version, 5);
}

// The test name suffix is the backend name, so failures show which database they ran on.
INSTANTIATE_TEST_SUITE_P(Backends, ServiceRules, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });
