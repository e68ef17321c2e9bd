// ravenquill-backends: the service on its two databases under one load, in one run (a measurement,
// not a test). Setups: SQLite with one process, PostgreSQL with one process, and PostgreSQL with two
// processes behind HAProxy (the sample configuration in service/deploy with free ports). Each of A
// accounts (default 1,000) signs in (an Update: the password hash runs once), uploads a tree of B
// bookmarks (default 1,000) and syncs it again with one change, over the wire protocol with one
// connection per request, like the client. C client threads share the accounts, back to back and
// then paced (each client starts a request every --pace-ms). Prints requests per second and
// p50/p99 latency per setup and mode. PostgreSQL is a server of the tool's own in a temporary folder.
#include <boost/program_options.hpp>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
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

struct options_t {
  int accounts = 1000;
  int bookmarks = 1000;
  int clients = 8;
  int pace_ms = 200;
  int paced_accounts = 200;  // the paced run takes the first of the accounts only, to stay short
  int iterations = 10000;
  int workers = 0;
};

struct account_t {
  std::string name;
  password_record_t password;
  std::vector<char> update, first, change;  // request frames, built once for every setup
};

struct result_t {
  std::vector<double> latencies_ms;
  double seconds = 0;
  int failures = 0;
};

// Each client takes the next account and runs its three requests.
result_t drive(const std::vector<account_t>& accounts, uint16_t port, const options_t& o, bool paced) {
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  std::vector<std::vector<double>> per_client(static_cast<size_t>(o.clients));
  const auto start = clock_type::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < o.clients; ++c) {
    threads.emplace_back([&, c] {
      auto due = clock_type::now() + std::chrono::milliseconds(paced ? o.pace_ms * c / o.clients : 0);
      for (size_t i; (i = next++) < accounts.size();) {
        const account_t& a = accounts[i];
        for (const std::vector<char>* frame : {&a.update, &a.first, &a.change}) {
          if (paced) {
            std::this_thread::sleep_until(due);
            due += std::chrono::milliseconds(o.pace_ms);
          }
          const auto t0 = clock_type::now();
          // Each account's client on a loopback address of its own, as distinct clients are.
          const std::string from = "127." + std::to_string(1 + i / 62500) + "." + std::to_string(i / 250 % 250) +
                                   "." + std::to_string(i % 250 + 1);
          const rq_test::parsed_reply r = rq_test::read_reply(rq_test::round_trip(port, *frame, from));
          per_client[static_cast<size_t>(c)].push_back(
              std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
          const bool ok = r.readable && (r.status == "NO_RECORD" || r.commit_result == "OK");
          if (!ok) ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  result_t r;
  r.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  for (auto& v : per_client) r.latencies_ms.insert(r.latencies_ms.end(), v.begin(), v.end());
  std::sort(r.latencies_ms.begin(), r.latencies_ms.end());
  r.failures = failures;
  return r;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))];
}

bool fill(const std::string& location, const std::vector<account_t>& accounts) {
  std::string error;
  auto store = bookmark_store::open(location, error);
  if (!store) {
    std::cerr << "cannot open the database: " << error << "\n";
    return false;
  }
  for (const account_t& a : accounts)
    if (store->add_user(a.name, a.password) != store_result::ok) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  options_t o;
  po::options_description desc("ravenquill-backends options");
  desc.add_options()("help", "this text")("accounts", po::value<int>(&o.accounts), "accounts (one sign-in and two syncs each)")(
      "bookmarks", po::value<int>(&o.bookmarks), "bookmarks in each tree")(
      "clients", po::value<int>(&o.clients), "client threads")("pace-ms", po::value<int>(&o.pace_ms),
                                                               "paced mode: one request per client every this long")(
      "paced-accounts", po::value<int>(&o.paced_accounts), "accounts in the paced run")(
      "iterations", po::value<int>(&o.iterations), "PBKDF2 iterations of the accounts' passwords")(
      "workers", po::value<int>(&o.workers), "service workers per process (0: the service's default)");
  po::variables_map vm;
  po::store(po::parse_command_line(argc, argv, desc), vm);
  po::notify(vm);
  if (vm.count("help")) {
    std::cout << desc << "\n";
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);

  // Every account gets the same tree; the change renames one bookmark.
  const std::string tree = rq_test::make_large_tree(static_cast<size_t>(o.bookmarks) * 400, "bm");
  const std::string changed = replace_all(tree, ">bm-7<", ">bm-7 renamed<");
  std::vector<account_t> accounts(static_cast<size_t>(o.accounts));
  for (int i = 0; i < o.accounts; ++i) {
    account_t& a = accounts[static_cast<size_t>(i)];
    a.name = "user" + std::to_string(i);
    const std::string pw = "pw-" + a.name;
    hash_password(pw, o.iterations, a.password);
    rq_test::request_fields f;
    f.username = a.name;
    f.password = pw;
    a.update = rq_test::make_frame(rq_test::make_request(f));
    f.op = "Commit";
    f.tree = tree;
    a.first = rq_test::make_frame(rq_test::make_request(f));
    f.baseline = 1;
    f.tree = changed;
    a.change = rq_test::make_frame(rq_test::make_request(f));
  }
  std::cout << o.accounts << " accounts, " << o.bookmarks << " bookmarks (" << tree.size() / 1024
            << " KB a tree), " << o.clients << " clients, " << o.iterations << " PBKDF2 iterations; paced: " << o.paced_accounts
            << " accounts, one request per client every " << o.pace_ms << " ms\n";

  rq_test::postgres_server pg;
  if (!pg.running()) {
    std::cerr << "PostgreSQL: " << pg.error() << "\n";
    return 1;
  }
  std::vector<std::string> args{"--keep-versions", "10"};
  if (o.workers > 0) args.insert(args.end(), {"--workers", std::to_string(o.workers)});
  std::printf("%-28s %-12s %10s %10s %10s %8s\n", "setup", "mode", "req/s", "p50 ms", "p99 ms", "failed");
  int failed_total = 0;
  for (const char* setup : {"sqlite, 1 process", "postgresql, 1 process", "postgresql, 2 + haproxy"}) {
    for (const bool paced : {false, true}) {
      rq_test::temp_dir dir;
      const bool is_sqlite = std::string(setup).rfind("sqlite", 0) == 0;
      const std::string db = is_sqlite ? "sqlite:" + dir.file("bench.db") : pg.create_database();
      if (!fill(db, accounts)) return 1;
      std::unique_ptr<rq_test::service_process> one(new rq_test::service_process(db, args)), two;
      std::unique_ptr<balancer> lb;
      uint16_t port = one->port();
      if (std::string(setup).find("haproxy") != std::string::npos) {
        std::vector<std::string> behind = args;
        behind.insert(behind.end(), {"--signin-count-addresses", "false"});
        one.reset(new rq_test::service_process(db, behind));
        two.reset(new rq_test::service_process(db, behind));
        port = free_port();
        lb.reset(new balancer(dir, port, one->port(), two->port()));
        // Wait until the balancer answers.
        const auto deadline = clock_type::now() + std::chrono::seconds(10);
        while (rq_test::round_trip(port, accounts[0].update).empty() && clock_type::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      const size_t used = paced ? std::min(accounts.size(), static_cast<size_t>(o.paced_accounts)) : accounts.size();
      const result_t r = drive(std::vector<account_t>(accounts.begin(), accounts.begin() + static_cast<long>(used)), port, o, paced);
      failed_total += r.failures;
      std::printf("%-28s %-12s %10.1f %10.1f %10.1f %8d\n", setup, paced ? "paced" : "back-to-back",
                  static_cast<double>(r.latencies_ms.size()) / r.seconds, percentile(r.latencies_ms, 0.5),
                  percentile(r.latencies_ms, 0.99), r.failures);
      std::fflush(stdout);
    }
  }
  return failed_total ? 1 : 0;
}
