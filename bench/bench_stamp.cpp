// What writing an identity into every favourite costs at the first read, beside the floor of the
// store's promise on this machine. On a fresh generated folder (100,000 ".url" files in 2,000
// folders; RQ_BENCH_STAMP_COUNT for another size) each run measures:
//   - FindCat: `find DIR -type f -exec cat {} + > /dev/null`, just reading the files;
//   - RenameLoop: for each file, its bytes read, a new file beside it with the same bytes and a
//     section of about 100 bytes, renamed over it (no flush, as the store): the least a write
//     that leaves old or new bytes after a crash can cost;
//   - AppendInPlace: the same section appended to each file where it is, the cost without that
//     promise (a crash can leave a file cut short);
//   - RenameBeside: RenameLoop with each new file renamed to a name of its own instead of over the
//     old one, to show what replacing a file costs by itself;
//   - StoreFirstRead: the store's read, which writes an identity into every file;
//   - StoreReadStamped: the store's read of the same files once they carry identities (nothing to
//     write), so the stamping's own share is the difference.
// The folder is made again before each run and written out to the disk, outside the timed part.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/generated_favourites.h"
#include "core/bookmarks/bookmark_node.h"
#include "tray/ie/favourites_store.h"

namespace fs = std::filesystem;

namespace {

fs::path g_root;
fs::path g_fav;
int g_count = 100000;

// About what the store adds to a plain shortcut.
const std::string kSection =
    "GUID={0B8E6A52-5C1D-4F3A-9E07-3D2B1C4A5F60}\r\nOriginalName=Bookmark\r\nFileName=Bookmark\r\n"
    "Created=132000000000000000\r\n";

void fresh_folder() {
  std::error_code ec;
  fs::remove_all(g_fav, ec);
  fs::create_directories(g_fav);
  rq_bench::generate_favourites(g_fav, g_count);
  // On disk, as a user's favourites saved long ago are: replacing a file whose blocks are still
  // only in memory costs less.
  const int fd = ::open(g_fav.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
}

bool read_all(int fd, std::string& out) {
  out.clear();
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<size_t>(n));
  }
}

bool write_all(int fd, const std::string& bytes) {
  return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// Calls f(dirfd, name) for every regular file of every folder of the generated tree.
bool each_file(const std::function<bool(int, const char*)>& f) {
  for (const auto& entry : fs::directory_iterator(g_fav)) {
    const int dfd = ::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    DIR* d = ::fdopendir(dfd);
    if (d == nullptr) return false;
    // Listed first: the runs add entries to the folder they go through.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
      if (e->d_type == DT_REG) names.emplace_back(e->d_name);
    bool ok = true;
    for (const auto& name : names) ok = f(dfd, name.c_str()) && ok;
    ::closedir(d);
    if (!ok) return false;
  }
  return true;
}

template <typename F>
void timed(benchmark::State& state, F body) {
  for (auto _ : state) {
    fresh_folder();
    const uint64_t files = Tray_IE::favourites_files_read();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = body();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!ok) state.SkipWithError("the run failed");
    state.counters["files_read"] = static_cast<double>(Tray_IE::favourites_files_read() - files);
  }
}

void BM_FindCat(benchmark::State& state) {
  const std::string command = "find '" + g_fav.string() + "' -type f -exec cat {} + > /dev/null";
  timed(state, [&] { return std::system(command.c_str()) == 0; });
}

// Each file read, written again with the section as a new file, and renamed over the old one
// (beside: to a name of its own, the old file left).
void rename_each(benchmark::State& state, bool beside) {
  timed(state, [beside] {
    std::string bytes;
    return each_file([&](int dfd, const char* name) {
      const int in = ::openat(dfd, name, O_RDONLY | O_CLOEXEC);
      if (in < 0 || !read_all(in, bytes)) return false;
      ::close(in);
      bytes += kSection;
      const std::string temp = std::string(".") + name + ".new";
      const int out = ::openat(dfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (out < 0) return false;
      const bool ok = write_all(out, bytes);
      const std::string target = beside ? std::string(name) + ".beside" : std::string(name);
      return ::close(out) == 0 && ok && ::renameat(dfd, temp.c_str(), dfd, target.c_str()) == 0;
    });
  });
}

void BM_RenameLoop(benchmark::State& state) { rename_each(state, false); }

// What replacing an existing file adds (the file system frees the replaced file's blocks in the rename).
void BM_RenameBeside(benchmark::State& state) { rename_each(state, true); }

void BM_AppendInPlace(benchmark::State& state) {
  timed(state, [] {
    std::string bytes;
    return each_file([&](int dfd, const char* name) {
      const int in = ::openat(dfd, name, O_RDONLY | O_CLOEXEC);
      if (in < 0 || !read_all(in, bytes)) return false;
      ::close(in);
      const int out = ::openat(dfd, name, O_WRONLY | O_APPEND | O_CLOEXEC);
      if (out < 0) return false;
      const bool ok = write_all(out, kSection);
      return ::close(out) == 0 && ok;
    });
  });
}

void BM_StoreFirstRead(benchmark::State& state) {
  timed(state, [] {
    Core_Bookmarks::BookmarkNode tree;
    Tray_IE::FolderStamp stamp;
    return Tray_IE::read_favourites(tree, &stamp);
  });
}

void BM_StoreReadStamped(benchmark::State& state) {
  for (auto _ : state) {
    fresh_folder();
    Core_Bookmarks::BookmarkNode first;
    if (!Tray_IE::read_favourites(first)) return state.SkipWithError("the first read failed");
    const uint64_t files = Tray_IE::favourites_files_read();
    const auto start = std::chrono::steady_clock::now();
    Core_Bookmarks::BookmarkNode tree;
    Tray_IE::FolderStamp stamp;
    const bool ok = Tray_IE::read_favourites(tree, &stamp);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!ok) state.SkipWithError("the read failed");
    state.counters["files_read"] = static_cast<double>(Tray_IE::favourites_files_read() - files);
  }
}

}  // namespace

BENCHMARK(BM_FindCat)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenameLoop)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenameBeside)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendInPlace)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreFirstRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreReadStamped)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (const char* v = std::getenv("RQ_BENCH_STAMP_COUNT")) g_count = std::atoi(v);
  char templ[] = "/tmp/rq-bench-stamp-XXXXXX";
  if (::mkdtemp(templ) == nullptr) return 1;
  g_root = templ;
  g_fav = g_root / "Favorites";
  ::setenv("RAVENQUILL_FAVORITES", g_fav.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (g_root / "config").c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_root, ec);
  return 0;
}
