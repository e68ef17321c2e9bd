// The favourites store on a generated folder: 200 folders of 50 shortcuts each (10,000 ".url"
// files with full metadata, as a sync leaves them). Reading (read_favourites + to_xml_text) and
// writing (write_favourites into an empty folder) are measured beside `find DIR -type f -exec cat
// {} + > /dev/null`, the cost of just reading the same files.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/bookmarks/bookmark_xml.h"
#include "tray/ie/favourites_store.h"

namespace fs = std::filesystem;
using Core_Bookmarks::BookmarkNode;

namespace {

fs::path g_root;
fs::path g_fav;
BookmarkNode g_tree;

BookmarkNode make_tree() {
  BookmarkNode tree;
  tree.make_default_root();
  BookmarkNode* menu = tree.find_child(Core_Bookmarks::kGuidMenu);
  for (int f = 0; f < 200; ++f) {
    BookmarkNode folder(Tray_IE::new_guid_text(), Core_Bookmarks::TypeFolder);
    folder.name = L"Folder " + std::to_wstring(f);
    folder.created = 1262304000 + f;
    for (int b = 0; b < 50; ++b) {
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

void BM_FindCat(benchmark::State& state) {
  std::string command = "find " + g_fav.string() + " -type f -exec cat {} + > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
  }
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

void BM_WriteIntoEmptyFolder(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    reset_folder();
    state.ResumeTiming();
    if (!Tray_IE::write_favourites(g_tree)) state.SkipWithError("write failed");
  }
}

}  // namespace

BENCHMARK(BM_FindCat)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ReadToXml)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_WriteIntoEmptyFolder)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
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
  // The write benchmark leaves the same folder behind, so the order of the runs does not matter.
  std::error_code ec;
  fs::remove_all(g_root, ec);
  return 0;
}
