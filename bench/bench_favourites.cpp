// The favourites store on a generated folder of 100,000 ".url" files in 2,000 folders (set
// RQ_BENCH_FOLDERS / RQ_BENCH_PER_FOLDER for another size), measured beside
// `find DIR -type f -exec cat {} + > /dev/null`, the cost of just reading the same files:
//   - reading (read_favourites);
//   - writing the tree that is already there (nothing to do);
//   - a one-item change (apply_to_favourites: a read, then one file written), alone and based on
//     the stamp of the read a sync starts with (items unchanged since are not read again);
//   - the first write over 100,000 shortcuts without our metadata (as the browser leaves them);
//   - a write into an empty folder.
// Peak memory: each operation also runs once in a fresh process (this program started again with
// --rss-op=...), holding what a sync holds: the read tree (and its stamp), then the write. Its peak
// resident size is the counter peak_rss_mb.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/bookmarks/bookmark_xml.h"
#include "tray/ie/favourites_store.h"

namespace fs = std::filesystem;
using Core_Bookmarks::BookmarkNode;

namespace {

fs::path g_root;
fs::path g_fav;
BookmarkNode g_tree;
int g_folders = 2000;
int g_per_folder = 50;

BookmarkNode make_tree() {
  BookmarkNode tree;
  tree.make_default_root();
  BookmarkNode* menu = tree.find_child(Core_Bookmarks::kGuidMenu);
  for (int f = 0; f < g_folders; ++f) {
    BookmarkNode folder(Tray_IE::new_guid_text(), Core_Bookmarks::TypeFolder);
    folder.name = L"Folder " + std::to_wstring(f);
    folder.created = 1262304000 + f;
    for (int b = 0; b < g_per_folder; ++b) {
      BookmarkNode bm(Tray_IE::new_guid_text(), Core_Bookmarks::TypeBookmark);
      bm.name = L"Bookmark " + std::to_wstring(b) + L" \u00e9t\u00e9 / news";
      bm.url = "http://www" + std::to_string(b) + ".example.com/path/" + std::to_string(f) + "/page?id=" + std::to_string(b);
      bm.description = L"A description with some words, 50% and #tags";
      bm.created = 1262304000 + b;
      bm.modified = 1262390400 + b;
      folder.children.push_back(std::move(bm));
    }
    menu->children.push_back(std::move(folder));
  }
  return tree;
}

void reset_folder() {
  std::error_code ec;
  fs::remove_all(g_fav, ec);
  fs::create_directories(g_fav);
}

// The folder as the browser leaves it: shortcuts with the shell's keys and no metadata of ours.
void make_plain_folder() {
  reset_folder();
  for (int f = 0; f < g_folders; ++f) {
    fs::path dir = g_fav / ("Folder " + std::to_string(f));
    fs::create_directory(dir);
    for (int b = 0; b < g_per_folder; ++b) {
      std::ofstream out(dir / ("Bookmark " + std::to_string(b) + ".url"), std::ios::binary);
      out << "[DEFAULT]\r\nBASEURL=http://www" << b << ".example.com/\r\n[InternetShortcut]\r\nURL=http://www" << b
          << ".example.com/path/" << f << "/\r\nIDList=\r\nIconIndex=1\r\nHotKey=0\r\n"
          << "[{000214A0-0000-0000-C000-000000000046}]\r\nProp3=19,11\r\n";
    }
  }
}

// One operation as a sync does it, in a process of its own (see main).
int run_rss_op(const std::string& op) {
  BookmarkNode tree;
  Tray_IE::FolderStamp stamp;
  bool based = op == "one-item-based";
  if (!Tray_IE::read_favourites(tree, based ? &stamp : nullptr)) return 1;
  if (op == "read") return 0;
  if (op == "write-equal") return Tray_IE::write_favourites(tree) ? 0 : 1;
  tree.find_child(Core_Bookmarks::kGuidMenu)->children[11].children[5].url += "?rss";
  BookmarkNode current;
  return Tray_IE::apply_to_favourites(tree, current, nullptr, based ? &stamp : nullptr) ? 0 : 1;
}

// The peak resident size in MiB of one operation run in a fresh process.
double peak_rss_mb(const std::string& op) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string arg = "--rss-op=" + op;
    ::execl("/proc/self/exe", "bench_favourites", arg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  struct rusage ru {};
  if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_FindCat(benchmark::State& state) {
  std::string command = "find '" + g_fav.string() + "' -type f -exec cat {} + > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
  }
}

void BM_Read(benchmark::State& state) {
  for (auto _ : state) {
    BookmarkNode tree;
    if (!Tray_IE::read_favourites(tree)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(tree);
  }
  state.counters["peak_rss_mb"] = peak_rss_mb("read");
}

void BM_ReadToXml(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    BookmarkNode tree;
    if (!Tray_IE::read_favourites(tree)) state.SkipWithError("read failed");
    std::string text;
    Core_Bookmarks::to_xml_text(tree, text);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["xml_bytes"] = static_cast<double>(bytes);
}

void BM_WriteEqualTree(benchmark::State& state) {
  BookmarkNode tree;
  if (!Tray_IE::read_favourites(tree)) state.SkipWithError("read failed");
  for (auto _ : state) {
    Tray_IE::WriteReport report;
    if (!Tray_IE::write_favourites(tree, &report)) state.SkipWithError("write failed");
  }
  state.counters["peak_rss_mb"] = peak_rss_mb("write-equal");
}

void BM_OneItemChange(benchmark::State& state) {
  BookmarkNode tree;
  if (!Tray_IE::read_favourites(tree)) state.SkipWithError("read failed");
  BookmarkNode& item = tree.find_child(Core_Bookmarks::kGuidMenu)->children[7].children[3];
  std::string url = item.url;
  int n = 0;
  for (auto _ : state) {
    item.url = url + "?v=" + std::to_string(++n);
    BookmarkNode current;
    if (!Tray_IE::apply_to_favourites(tree, current)) state.SkipWithError("write failed");
  }
  state.counters["peak_rss_mb"] = peak_rss_mb("one-item");
}

// As a sync does it: the read at the start of the sync gives the stamp (not timed), the write of
// the answer is based on it.
void BM_OneItemChangeBasedOnRead(benchmark::State& state) {
  BookmarkNode tree;
  if (!Tray_IE::read_favourites(tree)) state.SkipWithError("read failed");
  BookmarkNode& item = tree.find_child(Core_Bookmarks::kGuidMenu)->children[9].children[4];
  std::string url = item.url;
  int n = 0;
  Tray_IE::FolderStamp stamp;
  for (auto _ : state) {
    state.PauseTiming();
    BookmarkNode seen;
    if (!Tray_IE::read_favourites(seen, &stamp)) state.SkipWithError("read failed");
    item.url = url + "?w=" + std::to_string(++n);
    state.ResumeTiming();
    BookmarkNode current;
    Tray_IE::WriteReport report;
    if (!Tray_IE::apply_to_favourites(tree, current, &report, &stamp)) state.SkipWithError("write failed");
  }
  state.counters["peak_rss_mb"] = peak_rss_mb("one-item-based");
}

void BM_ReadWithStamp(benchmark::State& state) {
  for (auto _ : state) {
    BookmarkNode tree;
    Tray_IE::FolderStamp stamp;
    if (!Tray_IE::read_favourites(tree, &stamp)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(stamp);
  }

}

void BM_FirstWriteAddsMetadata(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    make_plain_folder();
    BookmarkNode tree;
    if (!Tray_IE::read_favourites(tree)) state.SkipWithError("read failed");
    state.ResumeTiming();
    if (!Tray_IE::write_favourites(tree)) state.SkipWithError("write failed");
  }
  // Leave the folder as the other runs expect it.
  reset_folder();
  Tray_IE::write_favourites(g_tree);
}

void BM_WriteIntoEmptyFolder(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    reset_folder();
    state.ResumeTiming();
    if (!Tray_IE::write_favourites(g_tree)) state.SkipWithError("write failed");
  }
}

}  // namespace

BENCHMARK(BM_FindCat)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadToXml)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WriteEqualTree)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OneItemChange)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadWithStamp)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OneItemChangeBasedOnRead)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FindCat)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FirstWriteAddsMetadata)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_WriteIntoEmptyFolder)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
  // A measuring child: one operation on the folder the parent made.
  if (argc == 2 && std::string(argv[1]).compare(0, 9, "--rss-op=") == 0) return run_rss_op(std::string(argv[1]).substr(9));
  if (const char* v = std::getenv("RQ_BENCH_FOLDERS")) g_folders = std::atoi(v);
  if (const char* v = std::getenv("RQ_BENCH_PER_FOLDER")) g_per_folder = std::atoi(v);
  char templ[] = "/tmp/rq-bench-fav-XXXXXX";
  if (::mkdtemp(templ) == nullptr) return 1;
  g_root = templ;
  g_fav = g_root / "Favorites";
  ::setenv("RAVENQUILL_FAVORITES", g_fav.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (g_root / "config").c_str(), 1);
  g_tree = make_tree();
  reset_folder();
  if (!Tray_IE::write_favourites(g_tree)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_root, ec);
  return 0;
}
