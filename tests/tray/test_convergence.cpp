// Randomized convergence: three computers on one account, seeded random user edits on two of them
// before either syncs (they may touch the same bookmarks and folders: rename, move, delete, folders
// renamed on one and deleted on the other, empty folders), syncs in random order. After every round
// all folders equal the model of what the users did (expected_round): every kept bookmark and
// folder once, every deletion honoured unless the other computer changed that item before seeing
// it, no edit lost.
//
// The same with one of the computers syncing through a sync engine that lives across the rounds (as
// the tray program's does), the other two through the `ravenquill` program: what a long-lived
// engine keeps between syncs (its last read, what it knows to be in step) must not change an outcome.
//
// RQ_CONVERGENCE_SEEDS=N runs N seeds (default 3) from RQ_CONVERGENCE_FIRST_SEED (default 1) and
// RQ_CONVERGENCE_ROUNDS=M rounds per seed (default 6).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>

#include "core/client/ravenquill_client.h"
#include "core/common/message_queue.h"
#include "core/common/module_registry.h"
#include "core/common/text.h"
#include "core/core_modules.h"
#include "core/soap/soap_client.h"
#include "core/sync/sync_engine.h"
#include "tests/support/quiet_engine_host.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_requests.h"
#include "tests/tray/computer.h"
#include "tray/ie/favourites_source.h"

using namespace rq_tray_test;
namespace fs = std::filesystem;

namespace {

const char* const kUser = "demo";
const char* const kPassword = "demo-pw-1";

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// What the users made. A bookmark: folder ("" the favourites folder, "Links" the toolbar, else a
// folder's id), title, address. A folder (directly in the favourites folder): its name on disk.
struct item_t {
  std::string folder;
  std::string title;
  std::string url;
  bool operator==(const item_t& o) const { return folder == o.folder && title == o.title && url == o.url; }
};

struct state_t {
  std::map<int, item_t> items;
  std::map<std::string, std::string> folders;  // folder id -> name

  std::string folder_path(const std::string& folder) const {
    if (folder.empty() || folder == "Links") return folder;
    return folders.at(folder);
  }
  std::string path_of(const item_t& it) const {
    const std::string dir = folder_path(it.folder);
    return dir.empty() ? it.title : dir + "/" + it.title;
  }
  std::set<bookmark_t> bookmarks() const {
    std::set<bookmark_t> out;
    for (const auto& [id, it] : items) out.insert({path_of(it), it.url});
    return out;
  }
  std::set<std::string> folder_names() const {
    std::set<std::string> out{"Links"};
    for (const auto& [id, name] : folders) out.insert(name);
    return out;
  }
};

// The core of this process, started at the first engine computer and stopped after the last test.
class core_environment : public ::testing::Environment {
public:
  static void start() {
    if (started_) return;
    started_ = true;
    Core_Common::register_core(Core_Common::host_kind::tray);
    Core_Common::start_all();
  }
  void TearDown() override {
    if (!started_) return;
    Core_Common::stop_all();
    Core_Common::release_all();
  }

private:
  static inline bool started_ = false;
};
[[maybe_unused]] ::testing::Environment* const g_core = ::testing::AddGlobalTestEnvironment(new core_environment);

class merge_answer : public Core_Sync::InterfaceConflictQuestion {
public:
  int ask_merge_mode(const std::wstring&) override { return Core_Sync::MergeLocalToServer; }
};

// A computer whose favourites folder is synced by an engine in this process, kept from its sign-in
// to the end of the seed. Syncs are asked for as "Synchronize Now" is; a held sync is allowed, as
// the program's --allow-deletions does.
class engine_computer {
public:
  engine_computer(const computer& pc, const std::string& data_folder, uint16_t port) {
    core_environment::start();
    ::setenv("RAVENQUILL_FAVORITES", pc.favourites().c_str(), 1);
    Core_SOAPClient::set_service_host("127.0.0.1:" + std::to_string(port));
    Core_RavenquillClient::the_client->start();  // the servlet of that address
    engine_ = std::make_unique<Core_Sync::SyncEngine>(Core_RavenquillClient::the_client, source_, host_,
                                                      Core_Common::utf8_to_wide(data_folder), Core_Bookmarks::ClientIE);
    engine_->set_question(&answer_);
  }
  ~engine_computer() {
    engine_.reset();
    Core_RavenquillClient::the_client->sign_out();
    Core_RavenquillClient::the_client->user_name.clear();
  }

  // Signs in (the first time) or syncs; false with the state when it did not end in step.
  run_result sync() {
    run_result r;
    if (!answered([&] { engine_->sign_in_now(true, Core_Common::utf8_to_wide(kUser), Core_Common::utf8_to_wide(kPassword)); }))
      return failed("no answer");
    if (engine_->state() == Core_Sync::WaitingForConfirmation && !answered([&] { engine_->allow_deletions(); }))
      return failed("no answer after allowing the deletions");
    if (engine_->state() != Core_Sync::SyncOk) return failed("not in step");
    r.code = 0;
    return r;
  }

private:
  template <typename F>
  bool answered(F ask) {
    const int before = engine_->answers_handled();
    ask();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
      Core_Common::pump();
      const Core_Sync::SyncState s = engine_->state();
      if (s == Core_Sync::WaitingForConfirmation) return true;
      if (s != Core_Sync::Syncing && Core_RavenquillClient::the_client->operation == Core_RavenquillClient::ClientOperation::None &&
          (engine_->answers_handled() > before || s != Core_Sync::SyncOk))
        return true;
      Core_Common::wait_for_messages(5);
    }
    return false;
  }
  run_result failed(const std::string& why) const {
    run_result r;
    r.code = 1;
    r.err = why + " (state " + std::to_string(static_cast<int>(engine_->state())) + ": " +
            Core_Common::wide_to_utf8(engine_->last_failure()) + ")";
    return r;
  }

  Tray_IE::FavouritesSource source_;
  rq_test::quiet_engine_host host_;
  merge_answer answer_;
  std::unique_ptr<Core_Sync::SyncEngine> engine_;
};

// What one round must end in when two computers edited the same start before either synced, the
// later of the two to sync being "mine" of the merge. The rules a user can rely on:
// - a deletion is honoured unless the other computer changed the bookmark (moved, renamed, new
//   address) before seeing it: then it comes back as that computer left it;
// - a folder deleted on one computer and renamed on the other comes back whole, as the renaming
//   computer has it; one deleted while the other changed something in it comes back holding only
//   what was changed; otherwise it stays deleted, and an empty folder is a folder like any other;
// - both moved a bookmark, or both changed its fields (title and address together), or both
//   renamed a folder: the later one's wins; otherwise each side's change is kept.
state_t expected_round(const state_t& start, const state_t& x, const state_t& y, bool y_later) {
  const state_t& later = y_later ? y : x;
  state_t out;
  auto renamed = [&](const state_t& side, const std::string& f) {
    return side.folders.count(f) && side.folders.at(f) != start.folders.at(f);
  };
  std::set<int> ids;
  for (const state_t* s : {&start, &x, &y})
    for (const auto& kv : s->items) ids.insert(kv.first);
  for (int id : ids) {
    auto in = [&](const state_t& s) { return s.items.count(id) ? &s.items.at(id) : nullptr; };
    const item_t* s0 = in(start);
    const item_t* sx = in(x);
    const item_t* sy = in(y);
    if (!s0) {  // new on one side
      if (sx) out.items[id] = *sx;
      if (sy) out.items[id] = *sy;
      continue;
    }
    if (!sx && !sy) continue;
    if (!sx || !sy) {
      const state_t& keeper = sx ? x : y;
      const state_t& deleter = sx ? y : x;
      const item_t& kept = sx ? *sx : *sy;
      if (!(kept == *s0)) {
        out.items[id] = kept;
      } else if (!s0->folder.empty() && s0->folder != "Links" && !deleter.folders.count(s0->folder) &&
                 renamed(keeper, s0->folder)) {
        out.items[id] = kept;  // its folder comes back whole
      }
      continue;
    }
    const bool moved_x = sx->folder != s0->folder, moved_y = sy->folder != s0->folder;
    const bool fields_x = sx->title != s0->title || sx->url != s0->url;
    const bool fields_y = sy->title != s0->title || sy->url != s0->url;
    const item_t& l = y_later ? *sy : *sx;
    item_t r = *s0;
    r.folder = moved_x && moved_y ? l.folder : moved_x ? sx->folder : moved_y ? sy->folder : s0->folder;
    const item_t& f = fields_x && fields_y ? l : fields_x ? *sx : fields_y ? *sy : *s0;
    r.title = f.title;
    r.url = f.url;
    out.items[id] = r;
  }
  std::set<std::string> folder_ids;
  for (const state_t* s : {&start, &x, &y})
    for (const auto& kv : s->folders) folder_ids.insert(kv.first);
  for (const std::string& f : folder_ids) {
    const bool holds = std::any_of(out.items.begin(), out.items.end(), [&](const auto& kv) { return kv.second.folder == f; });
    if (!start.folders.count(f)) {  // new on one side
      if (x.folders.count(f)) out.folders[f] = x.folders.at(f);
      if (y.folders.count(f)) out.folders[f] = y.folders.at(f);
      continue;
    }
    const bool in_x = x.folders.count(f) != 0, in_y = y.folders.count(f) != 0;
    if (in_x && in_y) {
      const bool rx = renamed(x, f), ry = renamed(y, f);
      out.folders[f] = rx && ry ? later.folders.at(f) : rx ? x.folders.at(f) : ry ? y.folders.at(f) : start.folders.at(f);
    } else if (in_x || in_y) {
      const state_t& keeper = in_x ? x : y;
      if (renamed(keeper, f)) out.folders[f] = keeper.folders.at(f);
      else if (holds) out.folders[f] = start.folders.at(f);
    } else if (holds) {
      out.folders[f] = start.folders.at(f);
    }
  }
  return out;
}

class world {
public:
  explicit world(unsigned seed) : rng_(seed) {}

  state_t now;  // what every computer holds after a round
  std::string journal;  // this round's edits, for a failure's message

  // Random edits on one computer: anything of the round's start or of its own making, so the two
  // computers of a round may well touch the same bookmark or folder. Changes `side_state`.
  void edit(const computer& pc, int count, int side, state_t& st) {
    for (int n = 0; n < count; ++n) {
      std::vector<int> ids;
      for (const auto& kv : st.items) ids.push_back(kv.first);
      std::vector<std::string> folders;
      for (const auto& kv : st.folders) folders.push_back(kv.first);
      std::vector<std::string> places{"", "Links"};
      places.insert(places.end(), folders.begin(), folders.end());
      switch (pick(10)) {
        case 0:
        case 1: {  // add
          const int id = next_id_ += 1;
          item_t it{pick_of(places), "t" + std::to_string(id) + "s" + std::to_string(side), url_of(id, 0)};
          st.items[id] = it;
          note(side, "add " + std::to_string(id) + " in '" + it.folder + "'");
          pc.add(st.path_of(it), it.url);
          break;
        }
        case 2:  // delete
          if (ids.empty()) break;
          {
            const int id = pick_of(ids);
            fs::remove(file_of(pc, st, st.items[id]));
            st.items.erase(id);
            note(side, "delete " + std::to_string(id));
          }
          break;
        case 3:  // change the address
          if (ids.empty()) break;
          {
            const int id = pick_of(ids);
            item_t& it = st.items[id];
            it.url = url_of(next_id_, ++edits_);
            note(side, "address of " + std::to_string(id));
            rewrite_url(file_of(pc, st, it).string(), it.url);
          }
          break;
        case 4:  // rename
          if (ids.empty()) break;
          {
            const int id = pick_of(ids);
            item_t& it = st.items[id];
            const fs::path from = file_of(pc, st, it);
            it.title = "r" + std::to_string(id) + "e" + std::to_string(++edits_);
            fs::rename(from, file_of(pc, st, it));
            note(side, "rename " + std::to_string(id) + " to " + it.title);
          }
          break;
        case 5:  // move to another folder
          if (ids.empty()) break;
          {
            const int id = pick_of(ids);
            item_t& it = st.items[id];
            const fs::path from = file_of(pc, st, it);
            it.folder = pick_of(places);
            fs::rename(from, file_of(pc, st, it));
            note(side, "move " + std::to_string(id) + " to '" + it.folder + "'");
          }
          break;
        case 6:    // create a folder, empty or with a bookmark in it
        case 7: {
          const std::string folder = "F" + std::to_string(++edits_) + "s" + std::to_string(side);
          st.folders[folder] = folder;
          fs::create_directory(fs::path(pc.favourites()) / folder);
          note(side, "create folder " + folder);
          if (pick(2) == 0) {
            const int id = next_id_ += 1;
            st.items[id] = {folder, "t" + std::to_string(id), url_of(id, 0)};
            pc.add(st.path_of(st.items[id]), st.items[id].url);
          }
          break;
        }
        case 8:  // rename a folder
          if (folders.empty()) break;
          {
            const std::string f = pick_of(folders);
            const std::string renamed = "G" + std::to_string(++edits_) + "s" + std::to_string(side) + " " + f;
            fs::rename(fs::path(pc.favourites()) / st.folders[f], fs::path(pc.favourites()) / renamed);
            st.folders[f] = renamed;
            note(side, "rename folder " + f + " to '" + renamed + "'");
          }
          break;
        case 9:  // delete a folder with everything in it
          if (folders.empty()) break;
          {
            const std::string f = pick_of(folders);
            fs::remove_all(fs::path(pc.favourites()) / st.folders[f]);
            st.folders.erase(f);
            note(side, "delete folder " + f);
            for (auto it = st.items.begin(); it != st.items.end();)
              it = it->second.folder == f ? st.items.erase(it) : std::next(it);
          }
          break;
      }
    }
  }

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  template <typename T>
  T pick_of(const std::vector<T>& v) {
    return v[static_cast<size_t>(pick(static_cast<int>(v.size())))];
  }
  std::mt19937& rng() { return rng_; }

private:
  void note(int side, const std::string& what) { journal += (side ? "  y: " : "  x: ") + what + "\n"; }
  static std::string url_of(int id, int version) {
    return "http://example.com/" + std::to_string(id) + "/v" + std::to_string(version);
  }
  static fs::path file_of(const computer& pc, const state_t& st, const item_t& it) {
    return fs::path(pc.favourites()) / (st.path_of(it) + ".url");
  }
  std::mt19937 rng_;
  int next_id_ = 0;
  int edits_ = 0;
};

// engine_first: the first computer syncs through an engine of this process.
void converge(bool engine_first) {
  const int first = env_int("RQ_CONVERGENCE_FIRST_SEED", 1);
  const int seeds = env_int("RQ_CONVERGENCE_SEEDS", 3);
  const int rounds = env_int("RQ_CONVERGENCE_ROUNDS", 6);
  for (int seed = first; seed < first + seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    rq_test::temp_dir dir;
    const std::string db = dir.file("service.db");
    ASSERT_EQ(rq_test::run_user_command(db, "add", kUser, kPassword, {"--iterations", "1000"}), 0);
    rq_test::service_process service(db);
    ASSERT_TRUE(service.running());
    const uint16_t port = service.port();
    std::vector<std::unique_ptr<computer>> pcs;
    for (const char* name : {"laptop", "desktop", "tablet"}) {
      pcs.push_back(std::make_unique<computer>(dir.path(), name));
      fs::create_directories(fs::path(pcs.back()->favourites()) / "Links");
    }

    std::unique_ptr<engine_computer> engine;
    if (engine_first) engine = std::make_unique<engine_computer>(*pcs[0], dir.file("laptop-engine"), port);
    const auto sync = [&](size_t i, const std::vector<std::string>& extra) {
      return i == 0 && engine ? engine->sync() : pcs[i]->sync(port, extra);
    };

    world w(static_cast<unsigned>(seed));
    w.edit(*pcs[0], 12, 0, w.now);
    for (size_t i = 0; i < pcs.size(); ++i) {
      const run_result r = i == 0 && engine ? engine->sync() : pcs[i]->sign_in(kUser, kPassword, port);
      ASSERT_EQ(r.code, 0) << r.out << r.err;
    }
    for (size_t i = 0; i < pcs.size(); ++i) ASSERT_EQ(sync(i, {}).code, 0);
    for (auto& pc : pcs) {
      ASSERT_EQ(pc->bookmarks(), w.now.bookmarks());
      ASSERT_EQ(pc->folders(), w.now.folder_names());
    }

    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      std::vector<int> order{0, 1, 2};
      std::shuffle(order.begin(), order.end(), w.rng());
      const size_t xi = static_cast<size_t>(order[0]), yi = static_cast<size_t>(order[1]);
      // Two computers edit the same start before either syncs.
      state_t x = w.now, y = w.now;
      w.journal.clear();
      w.edit(*pcs[xi], 1 + w.pick(4), 0, x);
      w.edit(*pcs[yi], 1 + w.pick(4), 1, y);
      std::shuffle(order.begin(), order.end(), w.rng());
      const bool y_later = std::find(order.begin(), order.end(), static_cast<int>(yi)) >
                           std::find(order.begin(), order.end(), static_cast<int>(xi));
      SCOPED_TRACE("edits (" + std::string(y_later ? "y" : "x") + " syncs later):\n" + w.journal);
      for (int pass = 0; pass < 2; ++pass) {
        for (int i : order) {
          const run_result r = sync(static_cast<size_t>(i), {"--allow-deletions"});
          ASSERT_EQ(r.code, 0) << r.out << r.err;
        }
      }
      w.now = expected_round(w.now, x, y, y_later);
      for (auto& pc : pcs) {
        ASSERT_EQ(pc->bookmarks(), w.now.bookmarks());
        ASSERT_EQ(pc->folders(), w.now.folder_names());
      }
      ASSERT_EQ(read_account(port, kUser, kPassword).titles.size(), w.now.items.size());
    }
  }
}

TEST(Convergence, RandomEditsOnThreeComputersConverge) { converge(false); }

TEST(Convergence, ALongLivedEngineConvergesWithTwoProgramRuns) { converge(true); }

}  // namespace
