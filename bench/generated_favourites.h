#pragma once
// The favourites folder the sync benchmarks measure: 50 ".url" files per folder, as a user's files
// (no metadata yet), the same in every benchmark so their figures compare.
#include <filesystem>
#include <fstream>
#include <string>

namespace rq_bench {

inline void write_url(const std::filesystem::path& file, const std::string& url) {
  std::ofstream(file, std::ios::binary) << "[InternetShortcut]\r\nURL=" << url << "\r\n";
}

inline void generate_favourites(const std::filesystem::path& favourites, int count) {
  for (int f = 0; f < count / 50; ++f) {
    const std::filesystem::path folder = favourites / ("Folder " + std::to_string(f));
    std::filesystem::create_directories(folder);
    for (int b = 0; b < 50; ++b)
      write_url(folder / ("Bookmark " + std::to_string(b) + ".url"),
                "http://www" + std::to_string(b) + ".example.com/path/" + std::to_string(f) + "?id=" + std::to_string(b));
  }
}

// A new favourite in the first folder: the one change of the one-change runs.
inline void add_changed_favourite(const std::filesystem::path& favourites, int n) {
  write_url(favourites / "Folder 0" / ("Changed " + std::to_string(n) + ".url"), "http://changed.example.com/");
}

}  // namespace rq_bench
