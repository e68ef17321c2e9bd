// Several service programs on one PostgreSQL database: concurrent commits through two processes,
// a process killed and the database restarted mid-run, a password change seen by the other
// process, sign-in failures counted across processes, and moving an SQLite file into PostgreSQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "core/bookmarks/bookmark_node.h"
#include "core/bookmarks/bookmark_xml.h"
#include "service/store.h"
#include "tests/support/postgres_server.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_requests.h"

using namespace rq_test;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr int kAccounts = 50;
constexpr int kClients = 200;

std::string account_name(int i) { return "user" + std::to_string(i); }
std::string password_of(const std::string& name) { return name + "-pw"; }

parsed_reply exchange(uint16_t port, const request_fields& f) {
  return read_reply(round_trip(port, make_frame(make_request(f))));
}

request_fields update_of(const std::string& user, const std::string& pw) {
  request_fields f;
  f.username = user;
  f.password = pw;
  return f;
}

request_fields commit_of(const std::string& user, long long baseline, const std::string& tree) {
  request_fields f = update_of(user, password_of(user));
  f.op = "Commit";
  f.baseline = baseline;
  f.tree = tree;
  return f;
}

std::string hex_of(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What the clients saw: every tree they sent per account, and the commits answered OK.
struct journal_t {
  std::mutex mutex;
  std::map<std::string, std::set<std::string>> sent;                // account -> hex of trees sent
  std::map<std::string, std::map<long long, std::string>> acknowledged;  // account -> version -> hex
  std::atomic<int> acks{0};
  std::atomic<int> stale_refused{0};
  std::atomic<int> service_errors{0};
  std::atomic<int> duplicate_versions{0};

  void record_sent(const std::string& account, const std::string& tree) {
    std::lock_guard<std::mutex> lock(mutex);
    sent[account].insert(hex_of(tree));
  }
  void record_ack(const std::string& account, long long version, const std::string& tree) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!acknowledged[account].emplace(version, hex_of(tree)).second) ++duplicate_versions;  // a number used twice
    ++acks;
  }
};

// One client: commits to its account, every third time on a baseline it knows is stale.
void run_client(int client, uint16_t port, journal_t& journal, const std::function<bool()>& go_on, int max_commits,
                std::chrono::milliseconds pause) {
  const std::string account = account_name(client % kAccounts);
  long long known = 0;
  for (int i = 0; i < max_commits && go_on(); ++i) {
    const std::string tree = make_tree({"c" + std::to_string(client) + "-" + std::to_string(i)});
    const long long baseline = i % 3 == 2 && known > 0 ? known - 1 : known;
    journal.record_sent(account, tree);
    const parsed_reply r = exchange(port, commit_of(account, baseline, tree));
    if (r.readable && r.element == "Commit" && r.commit_result == "OK") {
      journal.record_ack(account, r.version, tree);
      known = r.version;
    } else if (r.readable && r.element == "Commit" && r.commit_result == "INVALID_VERSION") {
      ++journal.stale_refused;
      known = r.version;
    } else {
      if (r.readable) ++journal.service_errors;
      if (!r.readable && !go_on()) return;
    }
    if (pause.count() > 0) std::this_thread::sleep_for(pause);  // pacing of a client, not a wait for a result
  }
}

class SharedDatabase : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(shared_postgres().running()) << shared_postgres().error();
    db_ = shared_postgres().create_database();
    ASSERT_FALSE(db_.empty()) << shared_postgres().error();
  }

  void add_accounts(int count) {
    std::string error;
    auto store = RavenquillService::bookmark_store::open(db_, error);
    ASSERT_TRUE(store) << error;
    for (int i = 0; i < count; ++i) {
      RavenquillService::password_record_t r;
      ASSERT_TRUE(RavenquillService::hash_password(password_of(account_name(i)), 1000, r));
      ASSERT_EQ(store->add_user(account_name(i), r), RavenquillService::store_result::ok);
    }
  }

  std::unique_ptr<service_process> start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--keep-versions", "0", "--threads", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (std::find(extra.begin(), extra.end(), "--workers") == extra.end()) args.insert(args.end(), {"--workers", "2"});
    auto p = std::make_unique<service_process>(db_, args);
    EXPECT_TRUE(p->running());
    return p;
  }

  // The stored history, read with psql: account -> version -> hex of the tree.
  std::map<std::string, std::map<long long, std::string>> history() {
    const std::string out = shared_postgres().query(
        db_, "SELECT u.name || ' ' || v.version || ' ' || encode(v.tree, 'hex') FROM versions v "
             "JOIN users u ON u.id = v.user_id ORDER BY u.name, v.version");
    std::map<std::string, std::map<long long, std::string>> h;
    std::istringstream lines(out);
    std::string name, tree;
    long long version;
    while (lines >> name >> version >> tree) h[name][version] = tree;
    return h;
  }

  // Gap-free histories holding every acknowledged commit; every stored tree is one tree a client
  // sent to that account, whole.
  void expect_sound(journal_t& journal) {
    const auto h = history();
    EXPECT_EQ(journal.duplicate_versions.load(), 0);
    for (const auto& [account, versions] : h) {
      long long expected = 1;
      for (const auto& [version, tree] : versions) {
        EXPECT_EQ(version, expected++) << account << ": a gap in the history";
        EXPECT_TRUE(journal.sent[account].count(tree)) << account << " v" << version << " holds a tree nobody sent";
      }
    }
    for (const auto& [account, acks] : journal.acknowledged) {
      const auto it = h.find(account);
      ASSERT_NE(it, h.end()) << account << " lost all its acknowledged commits";
      for (const auto& [version, tree] : acks) {
        const auto v = it->second.find(version);
        ASSERT_NE(v, it->second.end()) << account << " lost acknowledged v" << version;
        EXPECT_EQ(v->second, tree) << account << " v" << version << " differs from what was acknowledged";
      }
    }
  }

  std::string db_;
};

// Waits for a condition with a deadline.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = clock_type::now() + limit;
  while (!done()) {
    if (clock_type::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// One sample of a service process's metrics (its port from its log), -1 when it cannot be read.
double metric_of(const service_process& p, const std::string& sample) {
  const std::string out = p.output();
  const size_t at = out.find("metrics on 127.0.0.1:");
  if (at == std::string::npos) return -1;
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  bool closed = false;
  const std::vector<char> answer = tcp_exchange(static_cast<uint16_t>(std::stoi(out.substr(at + 21))),
                                                std::vector<char>(request.begin(), request.end()), 10s, closed);
  std::istringstream lines(std::string(answer.begin(), answer.end()));
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind(sample + " ", 0) == 0) return std::stod(line.substr(sample.size() + 1));
  return -1;
}

}  // namespace

TEST_F(SharedDatabase, SchemaIsMadeOnceWhenProcessesStartTogetherAndANewerOneIsRefused) {
  std::vector<std::thread> openers;
  std::atomic<int> opened{0};
  std::mutex errors_mutex;
  std::string errors;
  for (int i = 0; i < 6; ++i) {
    openers.emplace_back([&] {
      std::string error;
      if (RavenquillService::bookmark_store::open(db_, error)) {
        ++opened;
      } else {
        std::lock_guard<std::mutex> lock(errors_mutex);
        errors += error + "\n";
      }
    });
  }
  for (auto& t : openers) t.join();
  EXPECT_EQ(opened.load(), 6) << errors;
  EXPECT_EQ(shared_postgres().query(db_, "SELECT count(*) || ' ' || max(version) FROM ravenquill_schema"), "1 1");

  // A database a newer program has upgraded is not used by this one.
  ASSERT_EQ(shared_postgres().query(db_, "UPDATE ravenquill_schema SET version = 99"), "UPDATE 1");
  std::string error;
  EXPECT_FALSE(RavenquillService::bookmark_store::open(db_, error));
  EXPECT_NE(error.find("newer"), std::string::npos) << error;
}

TEST_F(SharedDatabase, TwoProcessesTwoHundredClientsStaleBaselines) {
  add_accounts(kAccounts);
  // More connections than processors, so commits of one account meet in the database.
  auto a = start({"--workers", "6"}), b = start({"--workers", "6"});
  ASSERT_TRUE(a->running() && b->running());
  journal_t journal;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back(run_client, c, c % 2 ? b->port() : a->port(), std::ref(journal), [] { return true; }, 5, 0ms);
  for (auto& t : clients) t.join();

  EXPECT_EQ(journal.service_errors.load(), 0);
  EXPECT_GT(journal.stale_refused.load(), 0) << "no stale baseline was refused";
  EXPECT_GE(journal.acks.load(), kAccounts);
  // With no failure, what is stored is exactly what was acknowledged.
  size_t stored = 0;
  for (const auto& [account, versions] : history()) stored += versions.size();
  EXPECT_EQ(stored, static_cast<size_t>(journal.acks.load()));
  expect_sound(journal);
  // Both processes answered: each logged commits.
  EXPECT_NE(a->output().find("Commit"), std::string::npos);
  EXPECT_NE(b->output().find("Commit"), std::string::npos);
}

TEST_F(SharedDatabase, ProcessKilledAndDatabaseRestartedMidRun) {
  add_accounts(kAccounts);
  auto a = start(), b = start({"--metrics-port", "0"});
  ASSERT_TRUE(a->running() && b->running());
  EXPECT_TRUE(wait_until([&] { return metric_of(*b, "ravenquill_database_errors_total") == 0; }, 10s));
  journal_t journal;
  std::atomic<bool> running{true}, killed{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    const bool on_a = c % 2 == 0;
    clients.emplace_back(run_client, c, on_a ? a->port() : b->port(), std::ref(journal),
                         [&, on_a] { return running.load() && !(on_a && killed.load()); }, 1000, 20ms);
  }
  auto stop_clients = [&] {
    running = false;
    for (auto& t : clients) t.join();
  };

  ASSERT_TRUE(wait_until([&] { return journal.acks.load() >= 100; }, 60s)) << journal.acks.load();
  a->kill();
  killed = true;
  int at_kill = journal.acks.load();
  // The other process's clients go on.
  EXPECT_TRUE(wait_until([&] { return journal.acks.load() >= at_kill + 50; }, 60s));

  // The database goes away: requests in between are answered with the service error.
  ASSERT_TRUE(shared_postgres().stop());
  const int errors_before = journal.service_errors.load();
  EXPECT_TRUE(wait_until([&] { return journal.service_errors.load() > errors_before; }, 30s));
  EXPECT_EQ(exchange(b->port(), update_of(account_name(1), password_of(account_name(1)))).status, "EXCEPTION");
  // Counted where a scraper sees it (the count follows the reply).
  EXPECT_TRUE(wait_until([&] { return metric_of(*b, "ravenquill_database_errors_total") >= 1; }, 10s));
  ASSERT_TRUE(shared_postgres().start());
  // ... and the service recovers without a restart of its own, from the next request on.
  EXPECT_EQ(exchange(b->port(), update_of(account_name(1), password_of(account_name(1)))).status, "OK");
  const int at_restart = journal.acks.load();
  EXPECT_TRUE(wait_until([&] { return journal.acks.load() >= at_restart + 50; }, 60s));
  EXPECT_TRUE(b->running());
  stop_clients();
  expect_sound(journal);
  EXPECT_TRUE(wait_until([&] { return b->output().find("database: ") != std::string::npos; }, 10s))
      << "the database failure is not in the log";
}

TEST_F(SharedDatabase, PasswordChangeThroughOneProcessIsSeenByTheOtherAtOnce) {
  add_accounts(1);
  auto a = start(), b = start();
  const std::string name = account_name(0), old_pw = password_of(name);
  // Both processes remember the verified password.
  ASSERT_EQ(exchange(a->port(), update_of(name, old_pw)).status, "NO_RECORD");
  ASSERT_EQ(exchange(b->port(), update_of(name, old_pw)).status, "NO_RECORD");
  ASSERT_EQ(exchange(b->port(), update_of(name, old_pw)).status, "NO_RECORD");

  ASSERT_EQ(run_user_command(db_, "passwd", name, "new-pw", {"--iterations", "1000"}), 0);
  // The very next request refuses the old password, at either process (the bound is zero).
  EXPECT_EQ(exchange(b->port(), update_of(name, old_pw)).status, "INVALID_PASSWORD");
  EXPECT_EQ(exchange(a->port(), update_of(name, old_pw)).status, "INVALID_PASSWORD");
  EXPECT_EQ(exchange(b->port(), update_of(name, "new-pw")).status, "NO_RECORD");

  ASSERT_EQ(run_user_command(db_, "remove", name, ""), 0);
  EXPECT_EQ(exchange(b->port(), update_of(name, "new-pw")).status, "INVALID_PASSWORD");
}

TEST_F(SharedDatabase, SigninFailuresCountAcrossProcesses) {
  add_accounts(1);
  const std::vector<std::string> limiter{"--signin-free-failures", "2", "--signin-first-delay-ms", "300",
                                         "--signin-max-delay-ms", "1000"};
  auto a = start(limiter), b = start(limiter);
  const std::string name = account_name(0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(exchange(a->port(), update_of(name, "guess")).status, "INVALID_PASSWORD");
  // B has seen no failure itself, yet holds the next attempt for the account (4 failures: 600 ms).
  const auto t0 = clock_type::now();
  EXPECT_EQ(exchange(b->port(), update_of(name, password_of(name))).status, "NO_RECORD");
  EXPECT_GE(clock_type::now() - t0, 550ms);
  // The request log line follows the reply.
  EXPECT_TRUE(wait_until([&] { return b->output().find("delay_ms=600") != std::string::npos; }, 10s)) << b->output();
}

TEST(MigrateToPostgresql, KeepsEveryAccountTreeVersionAndNoteAndLeavesTheFileAsItWas) {
  ASSERT_TRUE(shared_postgres().running()) << shared_postgres().error();
  temp_dir dir;
  const std::string file = dir.file("accounts.db");
  ASSERT_EQ(run_user_command(file, "add", "alice", "alice-pw", {"--iterations", "1000"}), 0);
  ASSERT_EQ(run_user_command(file, "add", "bobby", "bob-pw", {"--iterations", "1000"}), 0);
  ASSERT_EQ(run_user_command(file, "add", "carol", "carol-pw", {"--iterations", "1000"}), 0);  // no bookmarks

  // A tree with a note in the notes folder and non-ASCII text.
  Core_Bookmarks::BookmarkNode root(Core_Bookmarks::kGuidRoot, Core_Bookmarks::TypeFolder);
  Core_Bookmarks::BookmarkNode notes(Core_Bookmarks::kGuidNotes, Core_Bookmarks::TypeFolder);
  Core_Bookmarks::BookmarkNode note("{note-1}", Core_Bookmarks::TypeNote);
  note.name = L"Einkauf \u00e4\u00f6\u00fc \u4e2d\u6587";
  note.description = L"milk\nbread";
  notes.children.push_back(note);
  root.children.push_back(notes);
  std::string with_note;
  Core_Bookmarks::to_xml_text(root, with_note);
  {
    service_process sqlite(file, {"--keep-versions", "0"});
    ASSERT_TRUE(sqlite.running());
    long long v = 0;
    for (int i = 0; i < 3; ++i) {
      request_fields f = update_of("alice", "alice-pw");
      f.op = "Commit";
      f.baseline = v;
      f.tree = i == 2 ? with_note : make_tree({"a" + std::to_string(i)});
      f.client_type = i ? "IE" : "FIREFOX";
      v = exchange(sqlite.port(), f).version;
    }
    ASSERT_EQ(v, 3);
    request_fields f = update_of("bobby", "bob-pw");
    f.op = "Commit";
    f.tree = make_tree({"bobby"});
    ASSERT_EQ(exchange(sqlite.port(), f).version, 1);
  }
  const std::string before = file_bytes(file);

  const std::string target = shared_postgres().create_database();
  ASSERT_FALSE(target.empty());
  // Every field, read by each database's own program.
  const std::string from_sqlite = sqlite_query(
      file, "SELECT u.name, hex(u.salt), hex(u.hash), u.iterations, v.version, v.date, v.client_type, hex(v.tree) "
            "FROM users u LEFT JOIN versions v ON v.user_id = u.id ORDER BY u.name, v.version;");
  const std::string pg_listing =
      "SELECT u.name, upper(encode(u.salt, 'hex')), upper(encode(u.hash, 'hex')), u.iterations, v.version, v.date, "
      "v.client_type, upper(encode(v.tree, 'hex')) FROM users u LEFT JOIN versions v ON v.user_id = u.id "
      "ORDER BY u.name, v.version";

  auto run_migrate = [&](const std::string& from, const std::string& to) {
    return run_program({service_program(), "migrate", "--from", from, "--to", to});
  };
  ASSERT_EQ(run_migrate("sqlite:" + file, target), 0);
  EXPECT_EQ(shared_postgres().query(target, pg_listing), from_sqlite);
  EXPECT_EQ(std::count(from_sqlite.begin(), from_sqlite.end(), '\n'), 4);  // alice 3, bobby 1, carol none
  EXPECT_EQ(file_bytes(file), before) << "the SQLite file changed";

  // A second run finds the accounts there and changes nothing.
  EXPECT_NE(run_migrate(file, target), 0);
  EXPECT_EQ(shared_postgres().query(target, pg_listing), from_sqlite);

  // The service on the new database signs the same accounts in and hands out the same tree.
  service_process pg(target);
  ASSERT_TRUE(pg.running());
  const parsed_reply r = exchange(pg.port(), update_of("alice", "alice-pw"));
  EXPECT_EQ(r.version, 3);
  EXPECT_EQ(r.tree, with_note);
  EXPECT_EQ(exchange(pg.port(), update_of("carol", "carol-pw")).status, "NO_RECORD");
  EXPECT_EQ(exchange(pg.port(), update_of("bobby", "alice-pw")).status, "INVALID_PASSWORD");
}

TEST(SampleDeployment, HaproxyAcceptsTheConfiguration) {
  const std::string cfg = std::string(RQ_SOURCE_DIR) + "/service/deploy/haproxy.cfg";
  ASSERT_EQ(::access(cfg.c_str(), R_OK), 0) << cfg;
  EXPECT_EQ(run_program({"/usr/sbin/haproxy", "-c", "-q", "-f", cfg}), 0);
}
