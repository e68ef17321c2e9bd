// Where a service request's time goes: reading the payload, checking the tree, storing it, and
// sealing the reply, for a commit of a ~100 KB tree.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "core/bookmarks/bookmark_xml.h"
#include "core/common/xml_node.h"
#include "core/wire_format/envelope.h"
#include "service/messages.h"
#include "service/server.h"
#include "service/service.h"
#include "service/store.h"
#include "service/tree_check.h"
#include "tests/support/postgres_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_requests.h"

using namespace RavenquillService;
using Core_Common::xml_node_t;

namespace {

// Builds a ROOT folder holding one bookmark child for every 480 bytes asked for, rounded up. For
// 100 * 1024 = 102,400 bytes, the loop runs for i = 0 to 213, since 213 * 480 = 102,240 is still
// below and 214 * 480 = 102,720 is not, giving 214 bookmarks.
std::string large_tree(size_t bytes) {
  xml_node_t doc(L"nodeset");
  xml_node_t* root = doc.add_child(L"node");
  root->add_child(L"guid")->set_text_utf8("ROOT");
  root->add_child(L"type")->set_text_utf8("folder");
  root->add_child(L"name");
  xml_node_t* children = root->add_child(L"children");
  // The bound counts nodes, not the bytes written, so the document's real size depends on how each
  // node serializes.
  for (size_t i = 0; i * 480 < bytes; ++i) {
    const std::string n = std::to_string(i);
    xml_node_t* node = children->add_child(L"node");
    node->add_child(L"guid")->set_text_utf8("{bench-" + n + "}");
    node->add_child(L"type")->set_text_utf8("bookmark");
    node->add_child(L"name")->set_text_utf8("Bench page " + n);
    node->add_child(L"description")->set_text_utf8("A bookmark kept for the benchmark, with some description text.");
    node->add_child(L"keyword");
    node->add_child(L"tag");
    node->add_child(L"url")->set_text_utf8("http://example.com/bench/page/" + n);
    node->add_child(L"feedurl");
    node->add_child(L"created")->set_text_utf8("1700000000");
    node->add_child(L"modified")->set_text_utf8("1700000000");
  }
  std::string out;
  doc.to_string(out, true);
  return out;
}

// Builds a Commit request for user "bench" with password "pw", the account BM_HandleCommit
// creates, at the given baseline version. It wraps that request and the tree into an envelope and
// seals it into the bytes a client sends.
std::vector<char> commit_payload(const std::string& tree, long long baseline) {
  xml_node_t doc(L"Ravenquill");
  xml_node_t* op = doc.add_child(L"Ravenquill")->add_child(L"Request")->add_child(L"Commit");
  op->add_child(L"Username")->set_text_utf8("bench");
  op->add_child(L"Password")->set_text_utf8("pw");
  op->add_child(L"ClientVersion")->set_text_utf8("0");
  op->add_child(L"ClientType")->set_text_utf8("FIREFOX");
  op->set_child_text_int(L"BookmarkVersionBaseline", baseline);
  std::string xml;
  doc.to_string(xml, false);
  return Core_RavenquillClient::seal_payload(Core_RavenquillClient::build_envelope(xml, tree));
}

// A function-local static, so the tree is generated once on first use and no benchmark times its
// construction; every benchmark shares the same text.
const std::string& tree() {
  static const std::string t = large_tree(100 * 1024);
  return t;
}

void BM_ReadRequestPayload(benchmark::State& state) {
  // Sealed once, outside the loop, so only read_request_payload is timed. The limit passed, 64u <<
  // 20 = 67,108,864, is far above the payload's size.
  const std::vector<char> payload = commit_payload(tree(), 1);
  for (auto _ : state) {
    // A fresh request each iteration, so no reading starts from an already filled one.
    service_request_t r;
    benchmark::DoNotOptimize(read_request_payload(payload, 64u << 20, r));
  }
}
BENCHMARK(BM_ReadRequestPayload)->Unit(benchmark::kMillisecond);

void BM_CheckTree(benchmark::State& state) {
  // Read beside BM_ParseTreeXmlOnly, which only parses the same text, to see what the check costs
  // as a whole.
  for (auto _ : state) benchmark::DoNotOptimize(tree_text_is_valid(tree()));
}
BENCHMARK(BM_CheckTree)->Unit(benchmark::kMillisecond);

void BM_ParseTreeXmlOnly(benchmark::State& state) {
  for (auto _ : state) {
    xml_node_t doc;
    benchmark::DoNotOptimize(doc.parse(tree()));
  }
}
BENCHMARK(BM_ParseTreeXmlOnly)->Unit(benchmark::kMillisecond);

void BM_BuildReplyPayload(benchmark::State& state) {
  // The reply is filled once, including a copy of the tree, so only build_reply_payload is timed.
  service_reply_t reply;
  reply.element = reply_element::commit;
  reply.commit_result = "OK";
  reply.version = 2;
  reply.tree_text = tree();
  for (auto _ : state) benchmark::DoNotOptimize(build_reply_payload(reply));
}
BENCHMARK(BM_BuildReplyPayload)->Unit(benchmark::kMillisecond);

// The whole commit through the service, against a database file.
void BM_HandleCommit(benchmark::State& state) {
  // The process id in the name keeps two concurrent runs from sharing one database file.
  const std::string dir = (std::filesystem::temp_directory_path() / ("rq-bench-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);
  std::string error;
  auto pool = store_pool::open(dir + "/bench.db", 1, error);
  password_record_t r;
  // A cost of 1000, well below default_pbkdf2_iterations, so any password check in the measured
  // commits weighs little.
  hash_password("pw", 1000, r);
  pool->acquire()->add_user("bench", r);
  service_config_t config;
  bookmark_service service(config, *pool);
  // Starts at 0; each iteration passes the reply's version back as the next baseline, so every
  // commit builds on the one before. Building the payload is inside the timed loop.
  long long version = 0;
  for (auto _ : state) {
    request_outcome_t outcome;
    benchmark::DoNotOptimize(service.handle_payload(commit_payload(tree(), version), outcome));
    version = outcome.version;
  }
  // The pool is released before the directory is removed, so the database file is no longer held
  // open.
  pool.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_HandleCommit)->Unit(benchmark::kMillisecond);

// The database's share alone: one commit transaction of the tree, on SQLite and on PostgreSQL (a
// server of the benchmark's own on a unix socket).
void store_commits(benchmark::State& state, const std::string& location) {
  std::string error;
  // The location picks the backend: "sqlite:" followed by a path, or the connection string
  // returned by create_database.
  auto store = bookmark_store::open(location, error);
  // A location that cannot be opened skips the benchmark instead of failing the run.
  if (!store) {
    state.SkipWithError(error.c_str());
    return;
  }
  password_record_t r;
  hash_password("pw", 1000, r);
  store->add_user("bench", r);
  user_record_t user;
  // Looked up to get the id of the user just added, which commit needs.
  store->find_user("bench", user);
  long long version = 0;
  for (auto _ : state) {
    version_record_t out;
    benchmark::DoNotOptimize(store->commit(user.id, false, version, "FIREFOX", tree(), "2026-01-01 00:00:00", 10, out));
    // The stored version becomes the next commit's baseline, as in BM_HandleCommit.
    version = out.version;
  }
}

void BM_StoreCommitSqlite(benchmark::State& state) {
  rq_test::temp_dir dir;
  store_commits(state, "sqlite:" + dir.file("bench.db"));
}
BENCHMARK(BM_StoreCommitSqlite)->Unit(benchmark::kMillisecond);

void BM_StoreCommitPostgresql(benchmark::State& state) {
  // Each run gets its own new database on the shared server.
  store_commits(state, rq_test::shared_postgres().create_database());
}
BENCHMARK(BM_StoreCommitPostgresql)->Unit(benchmark::kMillisecond);

// The password check a first sign-in pays (at the default cost) and a remembered one skips.
void BM_PasswordHashDefault(benchmark::State& state) {
  password_record_t r;
  // Hashed once outside the loop, so only verify_password at the default cost is timed.
  // Iterations(3) keeps the slow run short.
  hash_password("pw", default_pbkdf2_iterations, r);
  for (auto _ : state) benchmark::DoNotOptimize(verify_password("pw", r));
}
BENCHMARK(BM_PasswordHashDefault)->Unit(benchmark::kMillisecond)->Iterations(3);

// A remembered sign-in's round trip over loopback while four sign-ins at the full hash cost are in
// flight (wrong passwords, so every one hashes again), with the server's default threads: what a
// signed-in client waits while others sign in or someone guesses.
void BM_RememberedSigninWhileFourHash(benchmark::State& state) {
  rq_test::temp_dir dir;
  service_config_t config;
  config.database = dir.file("bench.db");
  // Port 0 lets the system pick a free port, read back later through server.port().
  config.port = 0;
  // 1 << 30 = 1,073,741,824 failures are allowed, so the four users' wrong passwords keep being
  // hashed rather than refused.
  config.limiter.free_failures = 1 << 30;  // the guesses are the load here, not something to hold back
  std::string error;
  // Eight connections, more than the five requests each iteration has in flight at once.
  auto pool = store_pool::open(config.database, 8, error);
  password_record_t quick, slow;
  hash_password("quick-pw", 1000, quick);
  // The quick user's low cost keeps its one real sign-in cheap; the slow users' default cost makes
  // every wrong guess pay the full hash.
  hash_password("slow-pw", default_pbkdf2_iterations, slow);
  pool->acquire()->add_user("quick", quick);
  for (int i = 0; i < 4; ++i) pool->acquire()->add_user("slow" + std::to_string(i), slow);
  bookmark_service service(config, *pool);
  service_server server(service, nullptr);
  if (!server.listen(error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  // The server loop runs on its own thread until stop() is called.
  std::thread runner([&] { server.run(); });
  auto update = [](const std::string& user, const std::string& pw) {
    rq_test::request_fields f;
    f.username = user;
    f.password = pw;
    return rq_test::make_frame(rq_test::make_request(f));
  };
  const std::vector<char> remembered = update("quick", "quick-pw");
  rq_test::round_trip(server.port(), remembered);  // the first sign-in hashes; the measured ones do not
  std::vector<std::vector<char>> guesses;
  for (int i = 0; i < 4; ++i) guesses.push_back(update("slow" + std::to_string(i), "guess"));
  for (auto _ : state) {
    std::vector<std::future<std::vector<char>>> slow_ones;
    for (const auto& g : guesses)
      slow_ones.push_back(std::async(std::launch::async, [&] { return rq_test::round_trip(server.port(), g); }));
    while (service.metrics().hashes_in_flight() < 4) std::this_thread::yield();
    const auto t0 = std::chrono::steady_clock::now();
    const rq_test::parsed_reply r = rq_test::read_reply(rq_test::round_trip(server.port(), remembered));
    const auto t1 = std::chrono::steady_clock::now();
    // Read after the reply arrives: if any hash is still running, the timed round trip overlapped
    // the hashing.
    const bool overlapped = service.metrics().hashes_in_flight() > 0;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (r.status != "NO_RECORD") state.SkipWithError("the remembered sign-in was not answered NO_RECORD");
    if (!overlapped) state.SkipWithError("the hashes ended before the remembered sign-in");
    // Waits for the four guesses, so no load carries into the next iteration.
    for (auto& f : slow_ones) f.get();
  }
  server.stop();
  runner.join();
}
// UseManualTime counts only t0 to t1, leaving out launching the guesses and waiting for them.
BENCHMARK(BM_RememberedSigninWhileFourHash)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
