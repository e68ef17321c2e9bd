// ravenquill-load: starts the service program on a free loopback port with a fresh database and
// drives it with
//   - N users (default 50), each on its own thread, committing S times (default 20) a tree of about
//     100 KB that changes every time, over the wire protocol directly (latency is measured around
//     the TCP exchange only, so client-side work does not count);
//   - at the same time, K clients (default 5) of one shared user, each a real sync client engine,
//     syncing S times with an edit of their own (conflicts are merged and recommitted by the engine).
// Then it checks that no request failed, that each user's final version equals the number of
// stores it was answered with, and that the K clients converged on one tree holding all edits,
// and prints latency percentiles and throughput.
#include <boost/program_options.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/bookmarks/bookmark_xml.h"
#include "core/client/ravenquill_client.h"
#include "core/common/message_queue.h"
#include "core/common/text.h"
#include "core/common/xml_node.h"
#include "core/core_modules.h"
#include "service/password_hash.h"
#include "service/store.h"
#include "tests/support/service_process.h"
#include "tests/support/signed_in_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_requests.h"

namespace po = boost::program_options;
using clock_type = std::chrono::steady_clock;
using Core_Common::xml_node_t;

namespace {

struct options_t {
  std::string service = RQ_SERVICE_PROGRAM;
  int users = 50;
  int syncs = 20;
  int shared_clients = 5;
  size_t tree_bytes = 100 * 1024;
  int iterations = RavenquillService::default_pbkdf2_iterations;
  std::string service_threads = "0";
  int pace_ms = 0;  // 0: each client syncs again as soon as the last sync ended
};

// --- trees -------------------------------------------------------------------------------------

void add_bookmark(xml_node_t* children, const std::string& guid, const std::string& title, const std::string& url) {
  xml_node_t* node = children->add_child(L"node");
  node->add_child(L"guid")->set_text_utf8(guid);
  node->add_child(L"type")->set_text_utf8("bookmark");
  node->add_child(L"name")->set_text_utf8(title);
  node->add_child(L"description")->set_text_utf8("A bookmark kept for the load run, with some description text.");
  node->add_child(L"keyword");
  node->add_child(L"tag");
  node->add_child(L"url")->set_text_utf8(url);
  node->add_child(L"feedurl");
  node->add_child(L"created")->set_text_utf8("1700000000");
  node->add_child(L"modified")->set_text_utf8("1700000000");
}

// A tree of about `bytes` bytes; `round` changes the title of one bookmark.
std::string large_tree(size_t bytes, const std::string& owner, int round) {
  xml_node_t doc(L"nodeset");
  xml_node_t* root = doc.add_child(L"node");
  root->add_child(L"guid")->set_text_utf8("ROOT");
  root->add_child(L"type")->set_text_utf8("folder");
  root->add_child(L"name");
  xml_node_t* menu = root->add_child(L"children")->add_child(L"node");
  menu->add_child(L"guid")->set_text_utf8("BOOKMARK_MENU");
  menu->add_child(L"type")->set_text_utf8("folder");
  menu->add_child(L"name")->set_text_utf8("Bookmarks Menu");
  xml_node_t* children = menu->add_child(L"children");
  for (size_t i = 0; i * 480 < bytes; ++i) {
    const std::string n = std::to_string(i);
    const std::string title = i == 0 ? owner + " changed in round " + std::to_string(round) : owner + " page " + n;
    add_bookmark(children, "{" + owner + "-" + n + "}", title, "http://example.com/" + owner + "/page/" + n);
  }
  std::string out;
  doc.to_string(out, true);
  return out;
}

// --- the wire protocol, directly ---------------------------------------------------------------

std::vector<char> commit_frame(const std::string& user, const std::string& password, long long baseline,
                               const std::string& tree) {
  rq_test::request_fields f;
  f.op = "Commit";
  f.username = user;
  f.password = password;
  f.client_type = "FIREFOX";
  f.baseline = baseline;
  f.tree = tree;
  return rq_test::make_frame(rq_test::make_request(f));
}

std::vector<char> update_frame(const std::string& user, const std::string& password) {
  rq_test::request_fields f;
  f.username = user;
  f.password = password;
  return rq_test::make_frame(rq_test::make_request(f));
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// --- K engine clients of one user on one pump thread -------------------------------------------

struct shared_run_result {
  bool converged = false;
  int failures = 0;
  size_t edits_found = 0;
  size_t edits_expected = 0;
  std::vector<double> latencies_ms;
  std::string detail;
};

void run_shared_clients(const options_t& o, uint16_t port, const std::string& password, std::atomic<bool>& ready,
                        std::atomic<bool>& go, shared_run_result& result) {
  using namespace Core_RavenquillClient;
  Core_Common::register_core(Core_Common::host_kind::firefox);
  Core_Common::start_all();
  client_kind = Core_Bookmarks::ClientFirefox;
  data_folder.clear();  // no cache files

  struct one {
    std::unique_ptr<RavenquillClient> client;
    int done = 0;
    bool busy = false;
    clock_type::time_point started;
  };
  std::vector<one> clients(static_cast<size_t>(o.shared_clients));
  for (auto& c : clients) c.client.reset(new RavenquillClient());
  const std::string base = large_tree(o.tree_bytes, "shared", 0);

  auto pump_until = [&](const std::function<bool()>& done) {
    const auto deadline = clock_type::now() + std::chrono::minutes(5);
    while (!done() && clock_type::now() < deadline) {
      Core_Common::pump();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return done();
  };

  // Sign in (the account has no record yet).
  for (auto& c : clients) rq_test::sign_in(*c.client, port, L"shared", Core_Common::utf8_to_wide(password));
  ready = true;

  // A client's local tree: its last known server tree plus every edit of its own, so an edit made
  // while a sync failed is carried by the next one, as a browser's bookmarks would carry it.
  auto local_tree_of = [&](size_t index, int round) {
    Core_Bookmarks::BookmarkNode tree;
    const RavenquillClient& cl = *clients[index].client;
    if (cl.snapshot.tree.empty())
      Core_Bookmarks::from_xml_text(base, tree);
    else
      tree = cl.snapshot.tree;
    Core_Bookmarks::BookmarkNode* menu = Core_Bookmarks::find_by_guid(tree, "BOOKMARK_MENU");
    for (int r = 0; r <= round; ++r) {
      const std::string guid = "{edit-" + std::to_string(index) + "-" + std::to_string(r) + "}";
      if (Core_Bookmarks::find_by_guid(tree, guid)) continue;
      Core_Bookmarks::BookmarkNode edit(guid, Core_Bookmarks::TypeBookmark);
      edit.name = L"edit " + std::to_wstring(index) + L"." + std::to_wstring(r);
      edit.url = "http://example.com/edit/" + std::to_string(index) + "/" + std::to_string(r);
      menu->children.push_back(edit);
    }
    std::string text;
    Core_Bookmarks::to_xml_text(tree, text);
    return text;
  };

  auto start_sync = [&](size_t i) {
    one& c = clients[i];
    c.busy = true;
    c.started = clock_type::now();
    c.client->sync(local_tree_of(i, c.done));
  };
  // The completion is process-wide: the client that just finished is the busy one that is idle now.
  on_sync_done = [&](const boost::system::error_code& e) {
    for (size_t i = 0; i < clients.size(); ++i) {
      one& c = clients[i];
      if (!c.busy || c.client->operation != ClientOperation::None) continue;
      c.busy = false;
      result.latencies_ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - c.started).count());
      if (e) {
        ++result.failures;
        result.detail += "sync failed: " + e.message() + "\n";
      }
      ++c.done;
      break;
    }
  };
  while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto phase_start = clock_type::now();
  pump_until([&] {
    for (size_t i = 0; i < clients.size(); ++i) {
      one& c = clients[i];
      if (c.busy || c.done >= o.syncs) continue;
      if (o.pace_ms > 0 && clock_type::now() < phase_start + std::chrono::milliseconds(o.pace_ms) * c.done) continue;
      start_sync(i);
    }
    for (auto& c : clients)
      if (c.busy || c.done < o.syncs) return false;
    return true;
  });

  // One more sync each without edits, so every client holds the newest version.
  on_sync_done = [&](const boost::system::error_code&) {};
  for (auto& c : clients) {
    std::string text;
    Core_Bookmarks::to_xml_text(c.client->snapshot.tree, text);
    c.client->sync(text);
    pump_until([&] { return c.client->operation == ClientOperation::None; });
  }
  on_sync_done = nullptr;

  std::string first;
  Core_Bookmarks::to_xml_text(clients[0].client->snapshot.tree, first);
  result.converged = true;
  for (auto& c : clients) {
    std::string text;
    Core_Bookmarks::to_xml_text(c.client->snapshot.tree, text);
    if (text != first) result.converged = false;
  }
  const Core_Bookmarks::BookmarkNode& tree = clients[0].client->snapshot.tree;
  result.edits_expected = static_cast<size_t>(o.shared_clients * o.syncs);
  for (int i = 0; i < o.shared_clients; ++i)
    for (int r = 0; r < o.syncs; ++r)
      if (Core_Bookmarks::find_by_guid(tree, "{edit-" + std::to_string(i) + "-" + std::to_string(r) + "}"))
        ++result.edits_found;
  clients.clear();
  Core_Common::stop_all();
  Core_Common::release_all();
}

}  // namespace

int main(int argc, char** argv) {
  options_t o;
  po::options_description desc("ravenquill-load options");
  desc.add_options()("help", "this text")("service", po::value<std::string>(&o.service), "service program")(
      "users", po::value<int>(&o.users), "users committing in parallel")("syncs", po::value<int>(&o.syncs),
                                                                          "syncs per user and per shared client")(
      "shared-clients", po::value<int>(&o.shared_clients), "clients of the one shared user")(
      "tree-bytes", po::value<size_t>(&o.tree_bytes), "approximate tree size")(
      "iterations", po::value<int>(&o.iterations), "PBKDF2 iterations of the accounts")(
      "service-threads", po::value<std::string>(&o.service_threads), "--threads of the service")(
      "pace-ms", po::value<int>(&o.pace_ms), "start each client's syncs this many ms apart (0: back to back)");
  po::variables_map vm;
  try {
    po::store(po::parse_command_line(argc, argv, desc), vm);
    po::notify(vm);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n" << desc << "\n";
    return 2;
  }
  if (vm.count("help")) {
    std::cout << desc << "\n";
    return 0;
  }

  const rq_test::temp_dir dir;
  const std::string db = dir.file("load.db");

  // Accounts, hashed as the service's user command would.
  const auto t_accounts = clock_type::now();
  {
    std::string error;
    auto store = RavenquillService::bookmark_store::open(db, error);
    if (!store) {
      std::cerr << error << "\n";
      return 1;
    }
    std::vector<std::string> names{"shared"};
    for (int u = 0; u < o.users; ++u) names.push_back("user" + std::to_string(u));
    for (const auto& n : names) {
      RavenquillService::password_record_t r;
      RavenquillService::hash_password("pw-" + n, o.iterations, r);
      store->add_user(n, r);
    }
  }
  std::cout << "accounts: " << (o.users + 1) << " created in "
            << std::chrono::duration<double>(clock_type::now() - t_accounts).count() << " s\n";

  rq_test::service_process service(db, {"--threads", o.service_threads}, o.service);
  if (!service.running()) {
    std::cerr << "the service did not start\n";
    return 1;
  }
  std::cout << "service on 127.0.0.1:" << service.port() << "\n";

  // Sign-in round: each user's first request runs the slow password hash once.
  const auto t_signin = clock_type::now();
  {
    std::vector<std::thread> threads;
    for (int u = 0; u < o.users; ++u)
      threads.emplace_back([&, u] {
        const std::string name = "user" + std::to_string(u);
        rq_test::round_trip(service.port(), update_frame(name, "pw-" + name));
      });
    for (auto& t : threads) t.join();
  }
  std::cout << "sign-in round: " << o.users << " users in "
            << std::chrono::duration<double>(clock_type::now() - t_signin).count() << " s (slow hash once each)\n";

  std::atomic<bool> go{false};
  std::mutex mutex;
  std::vector<double> latencies;
  std::atomic<int> failures{0};
  std::atomic<int> prepared{0};
  std::vector<int> stores(static_cast<size_t>(o.users), 0);
  std::vector<long long> last_version(static_cast<size_t>(o.users), 0);
  std::string failure_detail;

  shared_run_result shared;
  std::atomic<bool> shared_ready{false};
  std::thread shared_thread([&] { run_shared_clients(o, service.port(), "pw-shared", shared_ready, go, shared); });
  while (!shared_ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::vector<std::thread> threads;
  for (int u = 0; u < o.users; ++u) {
    threads.emplace_back([&, u] {
      const std::string name = "user" + std::to_string(u);
      std::vector<double> mine;
      long long baseline = 0;
      // Requests are built before the start so the clients' own work does not take the processors
      // from the service during the measurement. A user alone gets versions 1, 2, ... in turn.
      std::vector<std::vector<char>> frames;
      for (int s = 0; s < o.syncs; ++s) frames.push_back(commit_frame(name, "pw-" + name, s, large_tree(o.tree_bytes, name, s)));
      ++prepared;
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const auto phase_start = clock_type::now();
      for (int s = 0; s < o.syncs; ++s) {
        // Paced users are spread over the period instead of all starting on the same tick.
        if (o.pace_ms > 0)
          std::this_thread::sleep_until(phase_start + std::chrono::milliseconds(o.pace_ms) * s +
                                        std::chrono::milliseconds(o.pace_ms) * u / o.users);
        const auto t0 = clock_type::now();
        std::vector<char> payload = rq_test::round_trip(service.port(), frames[static_cast<size_t>(s)]);
        mine.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
        const rq_test::parsed_reply r = rq_test::read_reply(std::move(payload));
        if (!r.readable || r.status != "OK" || r.commit_result != "OK") {
          ++failures;
          std::lock_guard<std::mutex> lock(mutex);
          failure_detail += name + ": " + r.status + "/" + r.commit_result + "\n";
          continue;
        }
        ++stores[static_cast<size_t>(u)];
        if (r.version != s + 1) {
          ++failures;
          std::lock_guard<std::mutex> lock(mutex);
          failure_detail += name + ": stored as version " + std::to_string(r.version) + "\n";
        }
        baseline = r.version;
      }
      last_version[static_cast<size_t>(u)] = baseline;
      std::lock_guard<std::mutex> lock(mutex);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  while (prepared < o.users) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto t0 = clock_type::now();
  go = true;
  for (auto& t : threads) t.join();
  const double raw_seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
  shared_thread.join();
  const double all_seconds = std::chrono::duration<double>(clock_type::now() - t0).count();

  // Each user's version on the service equals the stores it was told about.
  int lost = 0;
  for (int u = 0; u < o.users; ++u) {
    const std::string name = "user" + std::to_string(u);
    const rq_test::parsed_reply r = rq_test::read_reply(rq_test::round_trip(service.port(), update_frame(name, "pw-" + name)));
    if (r.version != stores[static_cast<size_t>(u)]) {
      ++lost;
      std::cerr << name << ": service has version " << r.version << ", stores answered " << stores[size_t(u)] << "\n";
    }
  }

  // Server-side handling times from the request log.
  std::vector<double> server_ms;
  size_t log_lines = 0, conflicts = 0;
  {
    std::istringstream in(service.output());
    std::string line;
    while (std::getline(in, line)) {
      const auto at = line.find(" ms=");
      if (at == std::string::npos) continue;
      // The sign-in round and the final checks are Updates; the measured phase is the Commits.
      if (line.find(" op=Commit ") == std::string::npos) continue;
      ++log_lines;
      if (line.find("status=INVALID_VERSION") != std::string::npos) ++conflicts;
      server_ms.push_back(std::stod(line.substr(at + 4)));
    }
  }
  service.stop();
  if (const char* keep = std::getenv("RQ_LOAD_KEEP_LOG")) {
    std::ofstream(keep) << service.output();
  }
  const size_t raw_requests = latencies.size();
  std::cout.setf(std::ios::fixed);
  std::cout.precision(1);
  std::cout << "\n" << o.users << " users x " << o.syncs << " commits of ~" << o.tree_bytes / 1024
            << " KB trees, with " << o.shared_clients << " clients of one user x " << o.syncs << " syncs at once, "
            << (o.pace_ms > 0 ? "one sync per client every " + std::to_string(o.pace_ms) + " ms" : "back to back")
            << "\n";
  std::cout << "  per-user commits: " << raw_requests << " in " << raw_seconds << " s = "
            << static_cast<double>(raw_requests) / raw_seconds << " req/s; latency p50 " << percentile(latencies, 0.5)
            << " ms, p99 " << percentile(latencies, 0.99) << " ms, max " << percentile(latencies, 1.0) << " ms\n";
  std::cout << "  shared-user syncs (engine, incl. merges and recommits): " << shared.latencies_ms.size()
            << "; latency p50 " << percentile(shared.latencies_ms, 0.5) << " ms, p99 "
            << percentile(shared.latencies_ms, 0.99) << " ms\n";
  std::cout << "  service: " << log_lines << " commits logged over " << all_seconds << " s = "
            << static_cast<double>(log_lines) / all_seconds << " req/s; handling p50 " << percentile(server_ms, 0.5)
            << " ms, p99 " << percentile(server_ms, 0.99) << " ms; INVALID_VERSION answers " << conflicts << "\n";
  std::cout << "  failed requests: " << failures.load() + shared.failures << "; users with a lost commit: " << lost
            << "; shared clients converged: " << (shared.converged ? "yes" : "NO") << ", edits in the tree "
            << shared.edits_found << "/" << shared.edits_expected << "\n";
  if (!failure_detail.empty() || !shared.detail.empty()) std::cerr << failure_detail << shared.detail;
  const bool ok = failures == 0 && shared.failures == 0 && lost == 0 && shared.converged &&
                  shared.edits_found == shared.edits_expected;
  std::cout << (ok ? "RESULT: OK" : "RESULT: FAILED") << "\n";
  return ok ? 0 : 1;
}
