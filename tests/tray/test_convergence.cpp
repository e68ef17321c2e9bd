// Randomized convergence: three computers on one account, seeded random user edits on two of them
// before either syncs, syncs in random order. After every round all folders equal the model of
// what the users did: every kept bookmark once, every deletion honoured, no edit lost.
//
// RQ_CONVERGENCE_SEEDS=N runs N seeds (default 3) and RQ_CONVERGENCE_ROUNDS=M rounds per seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>

#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_requests.h"
#include "tests/tray/computer.h"

using namespace rq_tray_test;
namespace fs = std::filesystem;

namespace {

const char* const kUser = "demo";
const char* const kPassword = "demo-pw-1";

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// What the users made: bookmark id -> (folder, title, address). Folder "" is the favourites folder
// itself, "Links" the toolbar.
struct item_t {
  std::string folder;
  std::string title;
  std::string url;
};

class world {
public:
  world(unsigned seed, const std::string& root) : rng_(seed), root_(root) {}

  std::map<int, item_t> items;
  std::set<std::string> folders{"", "Links"};

  std::set<bookmark_t> expected() const {
    std::set<bookmark_t> out;
    for (const auto& [id, it] : items) out.insert({it.folder.empty() ? it.title : it.folder + "/" + it.title, it.url});
    return out;
  }

  // Random edits on one computer, touching only what `may_touch` allows (so two computers that
  // edit in one round never touch the same item or folder).
  void edit(const computer& pc, int count, int side) {
    for (int n = 0; n < count; ++n) {

      std::vector<std::string> own_folders;
      for (const std::string& f : folders)
        if (owns_folder(f, side)) own_folders.push_back(f);
      std::vector<int> own_items;
      for (const auto& [id, it] : items)
        if (owns_item(id, it, side)) own_items.push_back(id);
      switch (pick(8)) {
        case 0:
        case 1: {  // add
          const int id = next_id_ += 1;
          const std::string folder = pick_of(writable_folders(side));
          items[id] = {folder, "t" + std::to_string(id) + "s" + std::to_string(side), url_of(id, 0)};
          made_by_[std::to_string(id)] = side;
          pc.add(path_of(items[id]), items[id].url);
          break;
        }
        case 2:  // delete
          if (own_items.empty()) break;
          {
            const int id = pick_of(own_items);
            fs::remove(file_of(pc, items[id]));
            items.erase(id);
          }
          break;
        case 3:  // change the address
          if (own_items.empty()) break;
          {
            const int id = pick_of(own_items);
            item_t& it = items[id];
            made_by_[std::to_string(id)] = side;
            it.url = url_of(id, ++edits_);
            rewrite_url(file_of(pc, it), it.url);
          }
          break;
        case 4:  // rename
          if (own_items.empty()) break;
          {
            const int id = pick_of(own_items);
            item_t& it = items[id];
            made_by_[std::to_string(id)] = side;
            const fs::path from = file_of(pc, it);
            it.title = "r" + std::to_string(id) + "e" + std::to_string(++edits_);
            fs::rename(from, file_of(pc, it));
          }
          break;
        case 5:  // move to another folder
          if (own_items.empty()) break;
          {
            const int id = pick_of(own_items);
            item_t& it = items[id];
            made_by_[std::to_string(id)] = side;
            const fs::path from = file_of(pc, it);
            it.folder = pick_of(writable_folders(side));
            fs::create_directories(file_of(pc, it).parent_path());
            fs::rename(from, file_of(pc, it));
          }
          break;
        case 6: {  // create a folder with a bookmark in it
          const std::string folder = "F" + std::to_string(++edits_) + "s" + std::to_string(side);
          folders.insert(folder);
          const int id = next_id_ += 1;
          items[id] = {folder, "t" + std::to_string(id), url_of(id, 0)};
          made_by_[folder] = side;
          made_by_[std::to_string(id)] = side;
          pc.add(path_of(items[id]), items[id].url);
          break;
        }
        case 7: {  // rename or delete one of its folders
          // Only folders that hold a bookmark: an empty folder is no bookmark and does not travel.
          std::vector<std::string> mine;
          for (const std::string& f : own_folders)
            if (!f.empty() && f != "Links" &&
                std::any_of(items.begin(), items.end(), [&](const auto& kv) { return kv.second.folder == f; }))
              mine.push_back(f);
          if (mine.empty()) break;
          const std::string folder = pick_of(mine);
          if (pick(2) == 0) {
            const std::string renamed = "G" + std::to_string(++edits_) + "s" + std::to_string(side);
            fs::rename(fs::path(pc.favourites()) / folder, fs::path(pc.favourites()) / renamed);
            folders.erase(folder);
            folders.insert(renamed);
            made_by_[renamed] = side;
            for (auto& [id, it] : items)
              if (it.folder == folder) it.folder = renamed;
          } else {
            fs::remove_all(fs::path(pc.favourites()) / folder);
            folders.erase(folder);
            for (auto it = items.begin(); it != items.end();)
              it = it->second.folder == folder ? items.erase(it) : std::next(it);
          }
          break;
        }
      }
    }
  }

  // Items and folders made in this round exist only on the computer that made them.
  void new_round() { made_by_.clear(); }

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  template <typename T>
  T pick_of(const std::vector<T>& v) {
    return v[static_cast<size_t>(pick(static_cast<int>(v.size())))];
  }
  std::mt19937& rng() { return rng_; }

private:
  // Shared folders ("" and Links) are split by item id; other folders by their position.
  bool owns_folder(const std::string& f, int side) const {
    if (f.empty() || f == "Links") return true;
    if (auto m = made_by_.find(f); m != made_by_.end()) return m->second == side;
    return std::hash<std::string>()(f) % 2 == static_cast<size_t>(side);
  }
  bool owns_item(int id, const item_t& it, int side) const {
    if (auto m = made_by_.find(std::to_string(id)); m != made_by_.end() && m->second != side) return false;
    if (it.folder.empty() || it.folder == "Links") return id % 2 == side;
    return owns_folder(it.folder, side);
  }
  std::vector<std::string> writable_folders(int side) const {
    std::vector<std::string> out;
    for (const std::string& f : folders)
      if (owns_folder(f, side)) out.push_back(f);
    return out;
  }
  static std::string url_of(int id, int version) {
    return "http://example.com/" + std::to_string(id) + "/v" + std::to_string(version);
  }
  static std::string path_of(const item_t& it) { return it.folder.empty() ? it.title : it.folder + "/" + it.title; }
  static fs::path file_of(const computer& pc, const item_t& it) {
    return fs::path(pc.favourites()) / (path_of(it) + ".url");
  }
  static void rewrite_url(const fs::path& file, const std::string& url) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream out;
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("URL=", 0) == 0) line = "URL=" + url + "\r";
      out << line << "\n";
    }
    in.close();
    std::ofstream(file, std::ios::binary | std::ios::trunc) << out.str();
  }

  std::map<std::string, int> made_by_;  // item ids and folder names made this round -> side
  std::mt19937 rng_;
  std::string root_;
  int next_id_ = 0;
  int edits_ = 0;
};

TEST(Convergence, RandomEditsOnThreeComputersConverge) {
  const int seeds = env_int("RQ_CONVERGENCE_SEEDS", 3);
  const int rounds = env_int("RQ_CONVERGENCE_ROUNDS", 6);
  for (int seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    rq_test::temp_dir dir;
    const std::string db = dir.file("service.db");
    ASSERT_EQ(rq_test::run_user_command(db, "add", kUser, kPassword, {"--iterations", "1000"}), 0);
    rq_test::service_process service(db);
    ASSERT_TRUE(service.running());
    const uint16_t port = service.port();
    std::vector<std::unique_ptr<computer>> pcs;
    for (const char* name : {"laptop", "desktop", "tablet"}) pcs.push_back(std::make_unique<computer>(dir.path(), name));

    world w(static_cast<unsigned>(seed), dir.path());
    w.edit(*pcs[0], 8, 0);
    w.edit(*pcs[0], 4, 1);
    for (auto& pc : pcs) {
      const run_result r = pc->sign_in(kUser, kPassword, port);
      ASSERT_EQ(r.code, 0) << r.out << r.err;
    }
    for (auto& pc : pcs) ASSERT_EQ(pc->sync(port).code, 0);
    for (auto& pc : pcs) ASSERT_EQ(pc->bookmarks(), w.expected());

    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      std::vector<int> order{0, 1, 2};
      std::shuffle(order.begin(), order.end(), w.rng());
      w.new_round();
      // Two computers edit before either syncs; each touches only its own part.
      w.edit(*pcs[static_cast<size_t>(order[0])], 1 + w.pick(4), 0);
      w.edit(*pcs[static_cast<size_t>(order[1])], 1 + w.pick(4), 1);
      std::shuffle(order.begin(), order.end(), w.rng());
      for (int pass = 0; pass < 2; ++pass) {
        for (int i : order) {
          const run_result r = pcs[static_cast<size_t>(i)]->sync(port, {"--allow-deletions"});
          ASSERT_EQ(r.code, 0) << r.out << r.err;
        }
      }
      const std::set<bookmark_t> expected = w.expected();
      for (auto& pc : pcs) ASSERT_EQ(pc->bookmarks(), expected);
      ASSERT_EQ(read_account(port, kUser, kPassword).titles.size(), expected.size());
    }
  }
}

}  // namespace
