// Throughput of the payload transform (gzip then encrypt, and the reverse) on bookmark-like text,
// and, on the same bytes, of the gzip and openssl commands for comparison. Rates are MB/s counters.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/common/crypto.h"

using namespace Core_Common;

namespace {

// One key for every benchmark, so the message BM_DecryptGunzip encrypts during setup decrypts with
// the same key inside its loop.
const std::string kKey = "Kp2#wQ9!zTb";

// Bookmark-tree-like XML: repetitive markup around varied titles and addresses.
const std::string& payload(size_t size) {
  // Each size is generated once, and the fixed seed gives the same bytes on every run.
  static std::map<size_t, std::string> cache;
  std::string& s = cache[size];
  if (!s.empty()) return s;
  std::mt19937 rng(42);
  const char* words[] = {"news", "mail", "docs", "music", "travel", "recipes", "shop", "wiki", "maps", "code"};
  // The extra room covers the last node, which runs past size before the cut.
  s.reserve(size + 256);
  s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Bookmarks>";
  // Appends whole nodes until size is reached, so the text ends at or past size.
  while (s.size() < size) {
    std::string w1 = words[rng() % 10], w2 = words[rng() % 10];
    s += "<Node Type=\"2\" Guid=\"" + std::to_string(rng()) + "\"><Title>" + w1 + " " + w2 + " " +
         std::to_string(rng() % 1000) + "</Title><Url>http://www." + w1 + std::to_string(rng() % 97) + ".example/" +
         w2 + "?id=" + std::to_string(rng()) + "</Url><Added>" + std::to_string(1262304000 + rng() % 100000000) +
         "</Added></Node>\n";
  }
  // Cuts to exactly size bytes, so the text usually ends inside a node and is not complete XML.
  s.resize(size);
  return s;
}

void set_rate(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  // kIsRate divides by elapsed seconds, in decimal megabytes: 50 iterations of 100,000 bytes in
  // 0.5 s give 10 MB/s.
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(bytes) / 1e6,
                                              benchmark::Counter::kIsRate);
}

void BM_GzipEncrypt(benchmark::State& state) {
  const std::string& in = payload(static_cast<size_t>(state.range(0)));
  // Reused across iterations; after the loop it holds the last output, which the ratio reads.
  std::vector<char> out;
  for (auto _ : state) {
    if (!gzip_bytes(in.data(), in.size(), out) || !encrypt_bytes(kKey, out)) state.SkipWithError("transform failed");
    benchmark::DoNotOptimize(out.data());
  }
  set_rate(state, in.size());
  // The ratio covers whatever encryption adds to the gzip output, not compression alone.
  state.counters["ratio"] = static_cast<double>(out.size()) / static_cast<double>(in.size());
}

void BM_DecryptGunzip(benchmark::State& state) {
  const std::string& in = payload(static_cast<size_t>(state.range(0)));
  std::vector<char> message;
  // The message is built once before timing, so only decryption and decompression are measured.
  if (!gzip_bytes(in.data(), in.size(), message) || !encrypt_bytes(kKey, message)) {
    state.SkipWithError("setup failed");
    return;
  }
  std::vector<char> plain;
  for (auto _ : state) {
    // Each iteration starts from a fresh copy of the message, and that copy is part of the timed
    // work.
    std::vector<char> work = message;
    if (!decrypt_bytes(kKey, work) || !gunzip_bytes(work.data(), work.size(), plain))
      state.SkipWithError("transform failed");
    benchmark::DoNotOptimize(plain.data());
  }
  // Only the length of the round trip is checked, not its bytes.
  if (plain.size() != in.size()) state.SkipWithError("round trip lost bytes");
  set_rate(state, in.size());
}

// The commands read the payload from a file and write to /dev/null; the time includes starting them.
struct payload_files_t {
  std::map<size_t, std::string> paths;
  // The single instance is static inside payload_file, so this destructor runs at process exit and
  // removes every file written.
  ~payload_files_t() {
    for (auto& p : paths) std::remove(p.second.c_str());
  }
};

std::string payload_file(size_t size) {
  static payload_files_t files;
  std::string& path = files.paths[size];
  if (!path.empty()) return path;
  // One file per size in the temp directory, written on first request and reused afterwards.
  path = (std::filesystem::temp_directory_path() / ("rq_bench_payload_" + std::to_string(size))).string();
  std::ofstream(path, std::ios::binary) << payload(size);
  return path;
}

void run_command_bench(benchmark::State& state, const std::string& command) {
  const size_t size = static_cast<size_t>(state.range(0));
  // The parentheses group a pipeline so the input and output redirections apply to the whole
  // command.
  const std::string cmd = "(" + command + ") < " + payload_file(size) + " > /dev/null";
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // Runs through the shell, so each iteration's time includes starting the shell and the
    // commands.
    int rc = std::system(cmd.c_str());
    auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 0) state.SkipWithError("command failed");
    // Used instead of the loop's own timing because these benchmarks are registered with
    // UseManualTime.
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  set_rate(state, size);
}

// Key and IV are given directly in hex, so openssl derives nothing from a password and every run
// encrypts the same way.
const std::string kOpensslEnc =
    "openssl enc -aes-256-cfb -K 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
    " -iv 000102030405060708090a0b0c0d0e0f";

void BM_Command_Gzip6(benchmark::State& state) { run_command_bench(state, "gzip -6 -c"); }
void BM_Command_OpensslEnc(benchmark::State& state) { run_command_bench(state, kOpensslEnc); }
void BM_Command_Gzip6ThenOpensslEnc(benchmark::State& state) { run_command_bench(state, "gzip -6 -c | " + kOpensslEnc); }

}  // namespace

BENCHMARK(BM_GzipEncrypt)->Arg(100 * 1000)->Arg(10 * 1000 * 1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecryptGunzip)->Arg(100 * 1000)->Arg(10 * 1000 * 1000)->Unit(benchmark::kMillisecond);
// Manual time is required for SetIterationTime in run_command_bench to take effect.
BENCHMARK(BM_Command_Gzip6)->Arg(100 * 1000)->Arg(10 * 1000 * 1000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Command_OpensslEnc)->Arg(100 * 1000)->Arg(10 * 1000 * 1000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Command_Gzip6ThenOpensslEnc)
    ->Arg(100 * 1000)
    ->Arg(10 * 1000 * 1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Supplies main, which initialises the library and runs the registered benchmarks.
BENCHMARK_MAIN();
