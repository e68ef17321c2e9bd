// End-to-end sync of a favourites folder: the ravenquill program against the service program on
// loopback, for folders of 10,000 and 100,000 ".url" files (50 per folder, as a user's files: no
// metadata yet). Per size: the first sync (sign-in), a sync with no change, a sync after one
// changed favourite, each a fresh process; wall time and the process's peak memory (maxrss_mb),
// beside `find -exec cat` of the same folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/generated_favourites.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_requests.h"

// Declared so run() can hand the benchmark's own environment on to each child.
extern char** environ;
namespace fs = std::filesystem;

namespace {

struct outcome {
  int code = -1;
  double seconds = 0;
  double maxrss_mb = 0;
};

// Spawns args[0] with the inherited environment plus extra_env. The child's stdin is a pipe
// carrying input and its stdout goes to /dev/null. It then waits for the child and returns the
// exit code, the wall time from just before the spawn to reaping, and the peak memory. If pipe or
// spawn fails, code stays -1, which report() turns into a skip.
outcome run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env, const std::string& input) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int in[2];
  outcome o;
  if (::pipe(in) != 0) return o;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  // The child drops its copy of the write end, so it sees end of input once the parent closes its
  // own.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  // Input is written in full before waiting; any larger than the pipe buffer blocks until the
  // child reads it.
  if (rc == 0 && !input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  if (rc != 0) return o;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A child killed by a signal is reported as -1.
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.maxrss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return o;
}

// One folder and one account per size, shared by that size's runs (in order).
struct setup {
  // Declared first, so it is destroyed last, after the service process and strings that refer to
  // its paths.
  rq_test::temp_dir dir;
  std::unique_ptr<rq_test::service_process> service;
  std::string favourites, config;
  explicit setup(int count) {
    favourites = dir.file("Favorites");
    config = dir.file("config");
    rq_bench::generate_favourites(favourites, count);
    const std::string db = dir.file("service.db");
    // The account exists before the service starts. Its cost of 1000 keeps FirstSync from timing a
    // full-cost hash.
    rq_test::run_user_command(db, "add", "bench", "bench-pw-1", {"--iterations", "1000"});
    service = std::make_unique<rq_test::service_process>(db);
  }
  outcome ravenquill(const std::vector<std::string>& command, const std::string& input = std::string()) {
    std::vector<std::string> args{RQ_RAVENQUILL_PROGRAM};
    args.insert(args.end(), command.begin(), command.end());
    args.insert(args.end(), {"--service", "127.0.0.1:" + std::to_string(service->port()), "--favourites", favourites});
    // Every run of a size shares the same config folder, so the later syncs find whatever the
    // sign-in stored there.
    return run(args, {"XDG_CONFIG_HOME=" + config}, input);
  }
};

// A function-local static map keyed by folder size, holding each size's setup.
std::map<int, std::unique_ptr<setup>>& setups() {
  static std::map<int, std::unique_ptr<setup>> s;
  return s;
}
setup& setup_for(int count) {
  auto& s = setups()[count];
  // Created on the first call for a size, the FindCat run, outside the timed loop. The generation
  // and service start are never measured.
  if (!s) s = std::make_unique<setup>(count);
  return *s;
}

void report(benchmark::State& state, const outcome& o) {
  // A nonzero exit skips the result, but the time and memory are still recorded.
  if (o.code != 0) state.SkipWithError(("exit code " + std::to_string(o.code)).c_str());
  state.SetIterationTime(o.seconds);
  state.counters["maxrss_mb"] = o.maxrss_mb;
}

void BM_FindCat(benchmark::State& state) {
  setup& s = setup_for(static_cast<int>(state.range(0)));
  // The folder is passed as sh's $0 and quoted in the script, so a path with spaces needs no
  // escaping.
  for (auto _ : state) report(state, run({"/bin/sh", "-c", "find \"$0\" -type f -exec cat {} + > /dev/null", s.favourites}, {}, ""));
}

void BM_FirstSync(benchmark::State& state) {
  setup& s = setup_for(static_cast<int>(state.range(0)));
  for (auto _ : state) report(state, s.ravenquill({"sign-in", "bench"}, "bench-pw-1\n"));
}

void BM_SyncNoChange(benchmark::State& state) {
  setup& s = setup_for(static_cast<int>(state.range(0)));
  for (auto _ : state) report(state, s.ravenquill({"sync"}));
}

void BM_SyncOneChange(benchmark::State& state) {
  setup& s = setup_for(static_cast<int>(state.range(0)));
  // Counts up across iterations, so each sync sees a new file name and exactly one new favourite.
  int n = 0;
  for (auto _ : state) {
    // The new file is written with the timers paused; only the sync process's own wall time is
    // reported.
    state.PauseTiming();
    rq_bench::add_changed_favourite(s.favourites, n++);
    state.ResumeTiming();
    report(state, s.ravenquill({"sync"}));
  }
}

// Registered per size in order: the first sync must run before the others of its size.
void register_size(int count) {
  benchmark::RegisterBenchmark("FindCat", BM_FindCat)->Arg(count)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("FirstSync", BM_FirstSync)->Arg(count)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("SyncNoChange", BM_SyncNoChange)->Arg(count)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("SyncOneChange", BM_SyncOneChange)->Arg(count)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  // A single size when the variable is set; text that is not a number gives atoi's 0.
  const char* sizes = std::getenv("RQ_BENCH_SYNC_SIZES");  // e.g. "10000" for a quick run
  if (sizes && *sizes) {
    register_size(std::atoi(sizes));
  } else {
    register_size(10000);
    register_size(100000);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Setups are cleared before Shutdown, so the service processes stop and folders are removed
  // before static destruction.
  setups().clear();
  benchmark::Shutdown();
  return 0;
}
