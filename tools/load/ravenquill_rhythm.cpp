// ravenquill-rhythm: the clients' own rhythm against PostgreSQL with two service processes behind
// HAProxy (the sample configuration in service/deploy, with free ports). A accounts each have one
// running client with a tree of 100 to 10,000 bookmarks (most accounts small: 40% 100, 30% 300,
// 20% 1,000, 8% 3,000, 2% 10,000). Each client sends an Update every period (its phase spread over
// the period, as clients started at random times would be) and, after a change (--change-percent
// of its Updates), a Commit of its tree with one bookmark renamed. One period per phase; the
// client's real period is 300 s, a shorter one compresses the rhythm by that ratio. Per phase:
// requests offered and answered per second, p50/p99 per operation, how late requests started
// (the clients fall behind when the service saturates), the CPU each part used, the password
// hashes run; at the end the database's size per account. A measurement, not a test.
#include <boost/program_options.hpp>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "service/password_hash.h"
#include "service/store.h"
#include "tests/support/postgres_server.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_requests.h"
#include "tools/load/balancer.h"

namespace po = boost::program_options;
using clock_type = std::chrono::steady_clock;
using namespace RavenquillService;
using namespace rq_load;

namespace {

// Run settings with their defaults. Periods is a comma-separated list of seconds that main splits
// into one phase per value.
struct options_t {
  int accounts = 1000;
  std::string periods = "300";  // seconds, one phase each
  int seconds = 60;             // length of each phase
  int clients = 64;             // client threads sharing the accounts
  int change_percent = 5;
  int iterations = 10000;
  int fill_threads = 2;
  std::string pg_settings = "-c fsync=on -c shared_buffers=256MB -c max_wal_size=4GB";
};

// Parallel to kWeights: the tree size of each size class, indexed by the class number that
// size_class returns.
const int kSizes[] = {100, 300, 1000, 3000, 10000};
// Percent of accounts in each class. They add up to 100, which size_class relies on to always
// return inside its loop.
const int kWeights[] = {40, 30, 20, 8, 2};

// The size class of an account: fixed by its number, spread evenly over the accounts.
int size_class(int account) {
  // A multiplicative hash maps the account number to x in 0..99. Widening to 64 bits keeps the
  // product from overflowing. For example, account 1 gives 2654435761 % 100 = 61. The cumulative
  // sums are 40, 70, 90, 98 and 100, so 61 falls in class 1 (300 bookmarks).
  const int x = static_cast<int>((static_cast<uint64_t>(account) * 2654435761u) % 100u);
  int sum = 0;
  for (int c = 0; c < 5; ++c) {
    sum += kWeights[c];
    if (x < sum) return c;
  }
  return 4;
}

// Takes the vector by value, so the caller's samples stay unsorted. The index is p·n clamped to
// n−1. For example, 200 samples at p = 0.99 pick index 198, and 4 samples at p = 0.5 pick index 2.
// An empty vector gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// CPU seconds a process used so far (user and system), 0 when it is gone.
double cpu_seconds(pid_t pid) {
  // If the process has exited, the file is empty, rfind finds no ')' and the result is 0.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name in parentheses may itself contain spaces or ')', so fields are parsed only
  // after the last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Skipping ") " makes the state the first field read.
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  std::vector<std::string> v;
  while (fields >> f) v.push_back(f);
  // After the name: state(0) ppid(1) ... utime(11) stime(12).
  if (v.size() < 13) return 0;
  // utime and stime are counted in clock ticks. Dividing by ticks per second turns them into
  // seconds.
  return (std::stod(v[11]) + std::stod(v[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Parses the same stat line as cpu_seconds and returns the ppid field. It returns 0 when the
// process is gone.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string state;
  pid_t ppid = 0;
  fields >> state >> ppid;
  return ppid;
}

// The PostgreSQL server's CPU: its main process and every process it started.
double postgres_cpu(pid_t postmaster) {
  // Only direct children of the postmaster that are alive at the time of reading are added.
  double sum = cpu_seconds(postmaster);
  DIR* d = ::opendir("/proc");
  if (!d) return sum;
  while (dirent* e = ::readdir(d)) {
    // Entries such as "self" or "." parse to 0 and are skipped by the pid > 0 test.
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid > 0 && parent_of(pid) == postmaster) sum += cpu_seconds(pid);
  }
  ::closedir(d);
  return sum;
}

// Busy and total CPU time of the whole machine (every other program on it included).
std::pair<double, double> machine_cpu() {
  // Reads the aggregate "cpu" line in ticks. Busy excludes idle and iowait, and the total includes
  // them. The pair is only meaningful as a difference between two readings.
  std::ifstream in("/proc/stat");
  std::string cpu;
  double user, nice, system, idle, iowait, irq, softirq, steal;
  in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  const double busy = user + nice + system + irq + softirq + steal;
  return {busy, busy + idle + iowait};
}

// Sends a bare HTTP/1.1 GET with a 10 s limit. It returns the raw answer, headers included, which
// metric skips because no header line starts with a metric name.
std::string http_get(uint16_t port, const std::string& path) {
  bool closed = false;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::vector<char> answer =
      rq_test::tcp_exchange(port, std::vector<char>(request.begin(), request.end()), std::chrono::seconds(10), closed);
  return std::string(answer.begin(), answer.end());
}

// A line matches only when the name is followed by a space, so longer names sharing the prefix are
// not taken. A missing metric reads as 0.
double metric(const std::string& exposition, const std::string& name) {
  std::istringstream in(exposition);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
  return 0;
}

uint16_t metrics_port_of(const rq_test::service_process& p) {
  const auto deadline = clock_type::now() + std::chrono::seconds(10);
  while (clock_type::now() < deadline) {
    const std::string out = p.output();
    const size_t at = out.find("metrics on 127.0.0.1:");
    if (at != std::string::npos && out.find('\n', at) != std::string::npos)
      return static_cast<uint16_t>(std::stoi(out.substr(at + 21)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// Size is a class index into kSizes and trees, not a bookmark count. Version is the baseline sent
// with each request, and changes numbers this account's renames. Each account is touched by only
// one client thread during a phase.
struct account_t {
  std::string name;
  std::string address;  // the client's own loopback address
  int size = 0;
  long long version = 0;
  int changes = 0;
};

// With no tree the request keeps make_request's default operation (the Update). With a tree it
// becomes a Commit on the account's current version. The password matches the one hashed for every
// account during filling.
std::vector<char> frame_of(const account_t& a, const std::string* tree) {
  rq_test::request_fields f;
  f.username = a.name;
  f.password = "pw";
  f.baseline = a.version;
  if (tree) {
    f.op = "Commit";
    f.tree = *tree;
  }
  return rq_test::make_frame(rq_test::make_request(f));
}

}  // namespace

int main(int argc, char** argv) {
  options_t o;
  po::options_description desc("ravenquill-rhythm options");
  desc.add_options()("help", "this text")("accounts", po::value<int>(&o.accounts), "accounts, one running client each")(
      "periods", po::value<std::string>(&o.periods), "seconds between a client's Updates, one phase per value (300: real)")(
      "seconds", po::value<int>(&o.seconds), "length of each phase")(
      "clients", po::value<int>(&o.clients), "client threads sharing the accounts")(
      "change-percent", po::value<int>(&o.change_percent), "Updates followed by a Commit of a change")(
      "iterations", po::value<int>(&o.iterations), "PBKDF2 iterations of the accounts' passwords")(
      "fill-threads", po::value<int>(&o.fill_threads), "connections filling the database")(
      "pg-settings", po::value<std::string>(&o.pg_settings), "PostgreSQL settings (-c name=value ...)");
  po::variables_map vm;
  po::store(po::parse_command_line(argc, argv, desc), vm);
  po::notify(vm);
  if (vm.count("help")) {
    std::cout << desc << "\n";
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // std::stoi throws on a value that is not a number, ending the run.
  std::vector<int> periods;
  {
    std::istringstream in(o.periods);
    std::string p;
    while (std::getline(in, p, ',')) periods.push_back(std::stoi(p));
  }

  std::vector<std::string> trees, changed;
  // One tree per size class, shared by every account of that class.
  for (int n : kSizes) trees.push_back(rq_test::make_large_tree(static_cast<size_t>(n) * 400, "bm"));
  std::vector<account_t> accounts(static_cast<size_t>(o.accounts));
  double raw_bytes = 0;
  for (int i = 0; i < o.accounts; ++i) {
    accounts[size_t(i)].name = "user" + std::to_string(i);
    accounts[size_t(i)].size = size_class(i);
    accounts[size_t(i)].address = "127." + std::to_string(1 + i / 62500) + "." + std::to_string(i / 250 % 250) + "." +
                                  std::to_string(i % 250 + 1);
    // Sums the trees as sent, for the per-account averages printed after filling and at the end.
    raw_bytes += static_cast<double>(trees[size_t(accounts[size_t(i)].size)].size());
  }

  rq_test::postgres_server pg(o.pg_settings);
  if (!pg.running()) {
    std::cerr << "PostgreSQL: " << pg.error() << "\n";
    return 1;
  }
  const std::string db = pg.create_database();

  // One hash for every account: the same password and salt, so filling costs one hash, while each
  // account's first sign-in still costs the service a full check.
  password_record_t record;
  hash_password("pw", o.iterations, record);
  const auto t_fill = clock_type::now();
  {
    std::atomic<size_t> next{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < o.fill_threads; ++t)
      threads.emplace_back([&] {
        std::string error;
        auto store = bookmark_store::open(db, error);
        if (!store) {
          ++failed;
          return;
        }
        // The atomic counter hands each account index to exactly one thread, and each thread uses
        // its own store connection. An account needs add_user, then find_user for its id, then a
        // first commit whose version becomes the account's baseline. Any failed step counts, and
        // any failure at all aborts the run.
        for (size_t i; (i = next++) < accounts.size();) {
          account_t& a = accounts[i];
          user_record_t user;
          version_record_t out;
          if (store->add_user(a.name, record) != store_result::ok || store->find_user(a.name, user) != store_result::ok ||
              store->commit(user.id, false, 0, "FIREFOX", trees[size_t(a.size)], "2026-01-01 00:00:00", 10, out) !=
                  store_result::ok) {
            ++failed;
            continue;
          }
          a.version = out.version;
        }
      });
    for (auto& t : threads) t.join();
    if (failed) {
      std::cerr << failed.load() << " accounts not filled\n";
      return 1;
    }
  }
  std::printf("%d accounts filled in %.0f s (%.0f MB of trees, %.0f KB an account on average)\n", o.accounts,
              std::chrono::duration<double>(clock_type::now() - t_fill).count(), raw_bytes / 1e6,
              raw_bytes / 1024 / o.accounts);

  rq_test::temp_dir dir;
  // Metrics port 0 lets each service pick a port, which metrics_port_of then reads from its
  // output.
  const std::vector<std::string> args{"--keep-versions", "10", "--metrics-port", "0", "--signin-count-addresses", "false"};
  rq_test::service_process one(db, args), two(db, args);
  if (!one.running() || !two.running()) {
    std::cerr << "the service did not start\n";
    return 1;
  }
  const uint16_t m1 = metrics_port_of(one), m2 = metrics_port_of(two);
  const uint16_t port = free_port();
  balancer lb(dir, port, one.port(), two.port());
  {
    const auto deadline = clock_type::now() + std::chrono::seconds(10);
    // Polls for up to 10 s until an Update for account 0 comes back through the balancer. A
    // timeout is not an error here; later failures show in the counts.
    while (rq_test::round_trip(port, frame_of(accounts[0], nullptr)).empty() && clock_type::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string pm_text = [&] {
    // The first line of postmaster.pid is the server's main process ID, the root that postgres_cpu
    // sums from.
    std::ifstream in(pg.data_folder() + "/postmaster.pid");
    std::string first;
    std::getline(in, first);
    return first;
  }();
  const pid_t postmaster = static_cast<pid_t>(std::atol(pm_text.c_str()));
  // Both counters are summed over the two services because the balancer spreads requests between
  // them.
  auto hashes = [&] { return metric(http_get(m1, "/metrics"), "ravenquill_password_hashes_total") +
                             metric(http_get(m2, "/metrics"), "ravenquill_password_hashes_total"); };
  auto db_errors = [&] { return metric(http_get(m1, "/metrics"), "ravenquill_database_errors_total") +
                                metric(http_get(m2, "/metrics"), "ravenquill_database_errors_total"); };

  // Every client's first sign-in: one full password check each, as after a restart of everything.
  {
    // Each account signs in once from its own address, with the accounts spread over the client
    // threads. The rate printed is accounts per second of wall time.
    const auto t0 = clock_type::now();
    std::atomic<size_t> next{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < o.clients; ++t)
      threads.emplace_back([&] {
        for (size_t i; (i = next++) < accounts.size();) {
          const rq_test::parsed_reply r = rq_test::read_reply(rq_test::round_trip(port, frame_of(accounts[i], nullptr), accounts[i].address));
          if (!r.readable || r.status != "OK") ++failed;
        }
      });
    for (auto& t : threads) t.join();
    const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    std::printf("first sign-ins: %d in %.1f s = %.0f/s (%d PBKDF2 iterations), %d failed\n", o.accounts, s,
                o.accounts / s, o.iterations, failed.load());
  }

  std::printf("\n| accounts | period s | offered req/s | answered req/s | Update p50/p99 ms | Commit p50/p99 ms | "
              "start late p99 ms | CPU cores: services / PostgreSQL / HAProxy / clients / machine | hashes | failed |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  int failed_total = 0;
  for (int period : periods) {
    std::mutex mutex;
    std::vector<double> update_ms, commit_ms, late_ms;
    std::atomic<int> failed{0};
    // Counters and CPU times are read before the phase so that only their differences are
    // reported.
    const double hashes_before = hashes(), errors_before = db_errors();
    const double c1 = cpu_seconds(one.pid()) + cpu_seconds(two.pid()), c2 = postgres_cpu(postmaster),
                 c3 = cpu_seconds(lb.pid()), c4 = cpu_seconds(::getpid());
    const auto machine0 = machine_cpu();
    // The 200 ms lead gives every thread time to start before the first due time.
    const auto start = clock_type::now() + std::chrono::milliseconds(200);
    const auto end = start + std::chrono::seconds(o.seconds);
    std::vector<std::thread> threads;
    for (int t = 0; t < o.clients; ++t)
      threads.emplace_back([&, t] {
        std::mt19937 random(static_cast<unsigned>(t + 1));
        std::bernoulli_distribution change(o.change_percent / 100.0);
        std::vector<double> mine_update, mine_commit, mine_late;
        for (long round = 0;; ++round) {
          bool any = false;
          for (size_t i = static_cast<size_t>(t); i < accounts.size(); i += static_cast<size_t>(o.clients)) {
            // due = start + period·(round + i/N). For example, with period 300 and N = 1000,
            // account 250 is due at 75 s, then 375 s, and so on. Due times rise with i, so the
            // first one past the end ends the round. A round with none at all ends the thread.
            const auto due = start + std::chrono::milliseconds(static_cast<long long>(
                                         1000.0 * period * (static_cast<double>(round) + double(i) / double(accounts.size()))));
            if (due >= end) break;
            any = true;
            std::this_thread::sleep_until(due);
            account_t& a = accounts[i];
            const std::vector<char> update = frame_of(a, nullptr);
            const auto t0 = clock_type::now();
            // When the service falls behind, sleep_until returns at once and this records how late
            // the request started against its due time.
            mine_late.push_back(std::chrono::duration<double, std::milli>(t0 - due).count());
            rq_test::parsed_reply r = rq_test::read_reply(rq_test::round_trip(port, update, a.address));
            mine_update.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
            if (!r.readable || r.status != "OK") {
              ++failed;
              continue;
            }
            // No Commit follows a failed Update, since that path already continued.
            if (!change(random)) continue;
            // A change: the client's tree with one bookmark renamed, on its version.
            ++a.changes;
            // Each change starts from the class's original tree. The counter makes every Commit's
            // tree differ from the account's previous one.
            const std::string tree = replace_all(trees[size_t(a.size)], ">bm-7<",
                                                 ">bm-7 change " + std::to_string(a.changes) + "<");
            const std::vector<char> commit = frame_of(a, &tree);
            const auto t1 = clock_type::now();
            r = rq_test::read_reply(rq_test::round_trip(port, commit, a.address));
            mine_commit.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t1).count());
            if (!r.readable || r.status != "OK" || r.commit_result != "OK") {
              ++failed;
              continue;
            }
            // On success the next Update and Commit use the new version as their baseline.
            a.version = r.version;
          }
          if (!any) break;
        }
        // Each thread merges its samples once, under the lock, after its last request.
        std::lock_guard<std::mutex> lock(mutex);
        update_ms.insert(update_ms.end(), mine_update.begin(), mine_update.end());
        commit_ms.insert(commit_ms.end(), mine_commit.begin(), mine_commit.end());
        late_ms.insert(late_ms.end(), mine_late.begin(), mine_late.end());
      });
    for (auto& t : threads) t.join();
    // Measured from start, so the time includes any overrun past the phase end when clients lag.
    const double took = std::chrono::duration<double>(clock_type::now() - start).count();
    const auto machine1 = machine_cpu();
    const double d1 = cpu_seconds(one.pid()) + cpu_seconds(two.pid()) - c1, d2 = postgres_cpu(postmaster) - c2,
                 d3 = cpu_seconds(lb.pid()) - c3, d4 = cpu_seconds(::getpid()) - c4;
    // The busy share of all ticks times the hardware threads gives cores. For example, 25% busy on
    // 8 threads is 2.0.
    const double machine = (machine1.first - machine0.first) / (machine1.second - machine0.second) *
                           static_cast<double>(std::thread::hardware_concurrency());
    const double requests = static_cast<double>(update_ms.size() + commit_ms.size());
    // The rate the rhythm asks for, independent of what was sent. For example, 1000 accounts at
    // 300 s with 5% changes give 1000 / 300 × 1.05 = 3.5 req/s.
    const double offered = o.accounts / static_cast<double>(period) * (1 + o.change_percent / 100.0);
    const int errors = static_cast<int>(db_errors() - errors_before);
    std::printf("| %d | %d | %.1f | %.1f | %.1f / %.1f | %.1f / %.1f (%zu) | %.0f | %.2f / %.2f / %.2f / %.2f / %.2f | %.0f | %d%s |\n",
                o.accounts, period, offered, requests / took, percentile(update_ms, 0.5), percentile(update_ms, 0.99),
                percentile(commit_ms, 0.5), percentile(commit_ms, 0.99), commit_ms.size(), percentile(late_ms, 0.99),
                d1 / took, d2 / took, d3 / took, d4 / took, machine, hashes() - hashes_before, failed.load(),
                errors ? (" (" + std::to_string(errors) + " database errors)").c_str() : "");
    std::fflush(stdout);
    // Any failure in any phase makes the exit code 1.
    failed_total += failed;
  }

  // The query's fields come back separated by '|' in this order: database bytes, versions bytes,
  // users bytes and the versions row count.
  const std::string sizes = pg.query(
      db, "SELECT pg_database_size(current_database()), pg_total_relation_size('versions'), "
          "pg_total_relation_size('users'), (SELECT count(*) FROM versions)");
  std::istringstream fields(sizes);
  std::string database, versions, users, count;
  std::getline(fields, database, '|');
  std::getline(fields, versions, '|');
  std::getline(fields, users, '|');
  std::getline(fields, count, '|');
  // Per-account figures divide by the account count. The tables' share is set beside the raw tree
  // size.
  std::printf("\ndatabase: %.1f MB = %.1f KB an account; its tables %.1f KB an account (versions %.1f MB in %s rows, "
              "users %.1f MB); trees as sent %.0f KB an account on average\n",
              std::stod(database) / 1e6, std::stod(database) / 1024 / o.accounts,
              (std::stod(versions) + std::stod(users)) / 1024 / o.accounts, std::stod(versions) / 1e6, count.c_str(),
              std::stod(users) / 1e6, raw_bytes / 1024 / o.accounts);
  return failed_total ? 1 : 0;
}
