// The sync engine over a favourites folder inside one process, as the tray program and
// `ravenquill watch` run it: the first sync (identities written into every favourite), a sync with
// nothing changed and a sync after one new favourite, against the service program on loopback,
// beside `find -exec cat` of the same folder. Counters: the files of the folder each sync read,
// and the process's peak memory so far. A new run: the engine made anew, as a new run of the
// program (`ravenquill sync`) makes it, its client knowing only the cache, signs in and syncs
// with nothing changed since the last run (run one size per process for a size's own peak:
// RQ_BENCH_ENGINE_SIZES=100000).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core/client/ravenquill_client.h"
#include "core/common/message_queue.h"
#include "core/common/module_registry.h"
#include "core/common/text.h"
#include "core/core_modules.h"
#include "core/soap/soap_client.h"
#include "core/sync/sync_engine.h"
#include "bench/generated_favourites.h"
#include "tests/support/quiet_engine_host.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tray/ie/favourites_source.h"
#include "tray/ie/favourites_store.h"

namespace fs = std::filesystem;

namespace {

double peak_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// One folder, account and engine per size, shared by that size's runs (in order).
struct setup {
  rq_test::temp_dir dir;
  std::unique_ptr<rq_test::service_process> service;
  fs::path favourites;
  std::unique_ptr<Tray_IE::FavouritesSource> source = std::make_unique<Tray_IE::FavouritesSource>();
  rq_test::quiet_engine_host host;
  std::unique_ptr<Core_Sync::SyncEngine> engine;

  explicit setup(int count) {
    favourites = dir.file("Favorites");
    rq_bench::generate_favourites(favourites, count);
    ::setenv("RAVENQUILL_FAVORITES", favourites.c_str(), 1);
    const std::string db = dir.file("service.db");
    rq_test::run_user_command(db, "add", "bench", "bench-pw-1", {"--iterations", "1000"});
    service = std::make_unique<rq_test::service_process>(db);
    Core_SOAPClient::set_service_host("127.0.0.1:" + std::to_string(service->port()));
    Core_RavenquillClient::the_client->start();
    // The programs make their data folder before the engine starts; without it the first sync's
    // cache write fails and the next sync writes it instead.
    fs::create_directories(dir.file("data"));
    make_engine();
  }
  void make_engine() {
    engine = std::make_unique<Core_Sync::SyncEngine>(Core_RavenquillClient::the_client, *source, host,
                                                     Core_Common::utf8_to_wide(dir.file("data")), Core_Bookmarks::ClientIE);
  }
  // Favourites written within a second of a read are read again: syncs until one reads no file
  // (or two minutes pass), as the 300-second rhythm gives. False when a sync fails.
  bool settle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
      const uint64_t files = Tray_IE::favourites_files_read();
      if (!sync()) return false;
      if (Tray_IE::favourites_files_read() == files || std::chrono::steady_clock::now() > deadline) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  // The program ends (keeping what it read) and starts again: a new source and engine, a client
  // that knows only its cache.
  void end_run() {
    engine->keep_last_read();
    engine.reset();
    Core_RavenquillClient::the_client->cancel();
    Core_RavenquillClient::the_client->signed_in = false;
    Core_RavenquillClient::the_client->snapshot = Core_RavenquillClient::BookmarkSnapshot();
    source = std::make_unique<Tray_IE::FavouritesSource>();
  }
  // As the command runs: the sign-in (the account's tree from the cache, compared with the
  // bookmarks), then the sync.
  bool new_run_sync() {
    make_engine();
    engine->sign_in_now(true, L"bench", L"bench-pw-1");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (engine->state() == Core_Sync::Syncing) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Core_Common::pump();
      Core_Common::wait_for_messages(5);
    }
    return engine->state() == Core_Sync::SyncOk && sync();
  }
  ~setup() {
    engine.reset();
    Core_RavenquillClient::the_client->sign_out();
    Core_RavenquillClient::the_client->user_name.clear();
  }

  // One sync (signing in first when needed), until its answer is handled; false on a failure.
  bool sync() {
    const int before = engine->answers_handled();
    engine->sign_in_now(true, L"bench", L"bench-pw-1");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (engine->answers_handled() == before || engine->state() == Core_Sync::Syncing) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Core_Common::pump();
      Core_Common::wait_for_messages(5);
    }
    return engine->state() == Core_Sync::SyncOk;
  }
};

std::map<int, std::unique_ptr<setup>>& setups() {
  static std::map<int, std::unique_ptr<setup>> s;
  return s;
}
setup& setup_for(int count) {
  auto& s = setups()[count];
  if (!s) s = std::make_unique<setup>(count);
  return *s;
}

template <typename F>
void timed(benchmark::State& state, F body) {
  const uint64_t files = Tray_IE::favourites_files_read();
  const auto start = std::chrono::steady_clock::now();
  const bool ok = body();
  state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  if (!ok) state.SkipWithError("the sync failed");
  state.counters["files_read"] = static_cast<double>(Tray_IE::favourites_files_read() - files);
  state.counters["peak_mb"] = peak_mb();
}

void BM_FindCat(benchmark::State& state) {
  setup& s = setup_for(static_cast<int>(state.range(0)));
  const std::string command = "find \"" + s.favourites.string() + "\" -type f -exec cat {} + > /dev/null";
  for (auto _ : state) timed(state, [&] { return std::system(command.c_str()) == 0; });
}

void BM_FirstSync(benchmark::State& state) {
  setup& s = setup_for(static_cast<int>(state.range(0)));
  for (auto _ : state) timed(state, [&] { return s.sync(); });
}

void BM_SyncNoChange(benchmark::State& state) {
  setup& s = setup_for(static_cast<int>(state.range(0)));
  if (!s.settle()) return state.SkipWithError("the sync failed");
  for (auto _ : state) timed(state, [&] { return s.sync(); });
}

void BM_NewRunNoChange(benchmark::State& state) {
  setup& s = setup_for(static_cast<int>(state.range(0)));
  if (!s.settle()) return state.SkipWithError("the sync failed");
  for (auto _ : state) {
    state.PauseTiming();
    s.end_run();
    state.ResumeTiming();
    timed(state, [&] { return s.new_run_sync(); });
  }
}

void BM_SyncOneChange(benchmark::State& state) {
  setup& s = setup_for(static_cast<int>(state.range(0)));
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rq_bench::add_changed_favourite(s.favourites, n++);
    state.ResumeTiming();
    timed(state, [&] { return s.sync(); });
  }
}

void register_size(int count) {
  benchmark::RegisterBenchmark("FindCat", BM_FindCat)->Arg(count)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("EngineFirstSync", BM_FirstSync)->Arg(count)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("EngineSyncNoChange", BM_SyncNoChange)->Arg(count)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("EngineNewRunNoChange", BM_NewRunNoChange)->Arg(count)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("EngineSyncOneChange", BM_SyncOneChange)->Arg(count)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  Core_Common::register_core(Core_Common::host_kind::tray);
  Core_Common::start_all();
  const char* sizes = std::getenv("RQ_BENCH_ENGINE_SIZES");  // e.g. "100000" for one size
  if (sizes && *sizes) {
    register_size(std::atoi(sizes));
  } else {
    register_size(10000);
    register_size(100000);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  setups().clear();
  benchmark::Shutdown();
  Core_Common::stop_all();
  Core_Common::release_all();
  return 0;
}
