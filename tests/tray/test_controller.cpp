// The sync controller driven by a clock the test sets, against the real service program and a real
// favourites folder watched by the real change monitor.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "core/bookmarks/bookmark_xml.h"
#include "core/client/ravenquill_client.h"
#include "core/common/clock.h"
#include "core/common/message_queue.h"
#include "core/common/text.h"
#include "core/core_modules.h"
#include "tests/client/client_test_util.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_requests.h"
#include "tray/app/ctrl_ravenquill.h"
#include "tray/app/settings.h"
#include "tray/app/sync_state.h"
#include "tray/ie/fav_monitor.h"
#include "tray/ie/favourites_store.h"

using namespace Tray_App;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::atomic<uint64_t> g_fake_ms{1000000};
uint64_t fake_clock() { return g_fake_ms.load(); }

class ScriptedQuestion : public InterfaceConflictQuestion {
public:
  int answer = MergeLocalToServer;
  int asked = 0;
  int ask_merge_mode(const std::wstring&) override {
    ++asked;
    return answer;
  }
};

class CountingNotice : public InterfaceErrorNotice {
public:
  int shown = 0;
  std::wstring last_text;
  void show_error(const std::wstring&, const std::wstring& text) override {
    ++shown;
    last_text = text;
  }
};

void write_url(const fs::path& file, const std::string& url) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << "[InternetShortcut]\r\nURL=" << url << "\r\n";
}

// Titles of the bookmarks of a tree text, sorted.
std::multiset<std::string> titles_of_text(const std::string& text) {
  Core_Bookmarks::BookmarkNode tree;
  Core_Bookmarks::from_xml_text(text, tree);
  std::multiset<std::string> out;
  std::function<void(const Core_Bookmarks::BookmarkNode&)> walk = [&](const Core_Bookmarks::BookmarkNode& n) {
    if (n.type == Core_Bookmarks::TypeBookmark) out.insert(Core_Common::wide_to_utf8(n.name));
    for (const auto& c : n.children) walk(c);
  };
  walk(tree);
  return out;
}

std::multiset<std::string> titles_in_folder(const fs::path& folder) {
  std::multiset<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.path().extension() == ".url") out.insert(e.path().stem().string());
  return out;
}

class Controller : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    Core_Common::set_clock_source(fake_clock);
    Core_Common::register_core(Core_Common::host_kind::tray);
    Core_Common::start_all();
  }
  static void TearDownTestSuite() {
    Core_Common::stop_all();
    Core_Common::release_all();
    Core_Common::set_clock_source(nullptr);
  }

  void SetUp() override {
    favourites = fs::path(dir.path()) / "Favorites";
    fs::create_directories(favourites / "Links");
    ::setenv("RAVENQUILL_FAVORITES", favourites.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", dir.file("xdg").c_str(), 1);  // the activity log
    db = dir.file("service.db");
    ASSERT_EQ(rq_test::run_user_command(db, "add", "alice", "alice-pw", {"--iterations", "1000"}), 0);
    service = std::make_unique<rq_test::service_process>(db);
    ASSERT_TRUE(service->running());
    Core_SOAPClient::set_service_host("127.0.0.1:" + std::to_string(service->port()));
    Core_RavenquillClient::the_client->start();

    settings = std::make_unique<CtrlSettings>(Core_Common::utf8_to_wide(dir.file("config")));
    state = std::make_unique<CtrlSyncState>();
    monitor = std::make_unique<Tray_IE::CtrlIEFavMonitor>(Core_Common::utf8_to_wide(favourites.string()));
    Tray_IE::the_fav_monitor = monitor.get();
    ASSERT_TRUE(monitor->start());
    controller = std::make_unique<CtrlRavenquill>(&question, &notice, Core_Common::utf8_to_wide(dir.file("data")));
    // Count the monitor's batches, then hand them to the controller as the program does.
    monitor->set_changed_target(this, [this] {
      ++batches;
      controller->on_favourites_changed();
    });
  }

  void TearDown() override {
    // The monitor first: a batch it posted (keyed by the fixture) must not reach a controller
    // that is gone, nor what it reported the next test's (the reported changes are the process's).
    monitor->stop();
    Core_Common::remove_messages(this);
    Tray_IE::FavouritesSource::drop_changes();
    controller.reset();
    Tray_IE::the_fav_monitor = nullptr;
    monitor.reset();
    state.reset();
    settings.reset();
    Core_RavenquillClient::the_client->sign_out();
    Core_RavenquillClient::the_client->user_name.clear();
    ::unsetenv("RAVENQUILL_FAVORITES");
    ::unsetenv("XDG_CONFIG_HOME");
  }

  // Pumps the queues (real time passes, the fake clock does not) until the condition holds.
  template <typename F>
  bool pump_until(F done, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Core_Common::pump();
      if (!done()) Core_Common::wait_for_messages(20);
    }
    return true;
  }
  bool idle() { return pump_until([&] { return controller->state() != Syncing; }); }

  // A timer fires once its time is strictly past: each step goes one millisecond further.
  void advance(int seconds) {
    g_fake_ms += static_cast<uint64_t>(seconds) * 1000 + 1;
    Core_Common::pump();
  }

  // Stores a tree on the account from outside (another computer).
  void seed_account(const std::vector<std::string>& titles) {
    commit_tree(rq_client_test::tree_text(titles));  // toolbar, menu and unfiled folders, as a computer sends
  }
  std::multiset<std::string> account_titles() { return titles_of_text(account_tree()); }

  std::string account_tree() {
    rq_test::request_fields f;
    f.username = "alice";
    f.password = "alice-pw";
    bool closed = false;
    return rq_test::read_reply(rq_test::reply_payload(rq_test::tcp_exchange(service->port(), rq_test::make_frame(rq_test::make_request(f)), 10s, closed)))
        .tree;
  }
  // Replaces the account's tree from outside (another computer).
  void commit_tree(const std::string& text) {
    rq_test::request_fields f;
    f.op = "Commit";
    f.username = "alice";
    f.password = "alice-pw";
    f.client_type = "IE";
    f.overwrite = true;
    f.tree = text;
    bool closed = false;
    const auto reply =
        rq_test::read_reply(rq_test::reply_payload(rq_test::tcp_exchange(service->port(), rq_test::make_frame(rq_test::make_request(f)), 10s, closed)));
    ASSERT_EQ(reply.commit_result, "OK");
  }
  // Runs the sync that is due after `seconds` and waits for its answer.
  void sync_after(int seconds) {
    const int before = controller->answers_handled();
    advance(seconds);
    ASSERT_TRUE(pump_until([&] { return controller->answers_handled() == before + 1; }));
    ASSERT_TRUE(idle());
    ASSERT_EQ(controller->state(), SyncOk);
  }

  // Runs the timer's syncs, 100 ms apart, until one ends with done(favourites read before it) true;
  // false after 10 s. Entries written within a second of a read count as changed, so a state that
  // needs an unchanged read takes a second or so to reach.
  bool sync_until(const std::function<bool(uint64_t files_before)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      const uint64_t files = Tray_IE::favourites_files_read();
      sync_after(static_cast<int>(controller->seconds_to_next_sync()));
      if (done(files)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  bool sync_until_no_file_is_read() {
    return sync_until([](uint64_t before) { return Tray_IE::favourites_files_read() == before; });
  }

  // Signs in with a folder that holds the account's bookmarks, and runs the first sync.
  void sign_in_in_step() {
    settings->store_account(L"alice", L"alice-pw");
    controller->sign_in_now();
    ASSERT_TRUE(idle());
    ASSERT_EQ(controller->state(), SyncOk);
    const int before = controller->answers_handled();
    advance(static_cast<int>(controller->seconds_to_next_sync()));
    ASSERT_TRUE(pump_until([&] { return controller->answers_handled() == before + 1; }));
    ASSERT_TRUE(idle());
    ASSERT_EQ(controller->state(), SyncOk);
  }

  rq_test::temp_dir dir;
  fs::path favourites;
  std::string db;
  std::unique_ptr<rq_test::service_process> service;
  std::unique_ptr<CtrlSettings> settings;
  std::unique_ptr<CtrlSyncState> state;
  std::unique_ptr<Tray_IE::CtrlIEFavMonitor> monitor;
  std::unique_ptr<CtrlRavenquill> controller;
  ScriptedQuestion question;
  CountingNotice notice;
  std::atomic<int> batches{0};
};

TEST_F(Controller, FirstSignInAsksAndEachAnswerDoesWhatItSays) {
  struct row {
    int answer;
    std::multiset<std::string> folder_after, account_after;
    SyncState state;
  };
  // The account holds A and B; the folder holds A (the same title and address) and C.
  const std::vector<row> rows = {
      {MergeLocalToServer, {"A", "B", "C"}, {"A", "B", "C"}, SyncOk},
      {UseServerReplaceLocal, {"A", "B"}, {"A", "B"}, SyncOk},
      {UseLocalReplaceServer, {"A", "C"}, {"A", "C"}, SyncOk},
      {AbortSignIn, {"A", "C"}, {"A", "B"}, NotSignedIn},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.answer);
    fs::remove_all(favourites);
    Core_RavenquillClient::the_client->sign_out();
    Core_RavenquillClient::the_client->user_name.clear();
    seed_account({"A", "B"});
    write_url(favourites / "A.url", "http://example.com/A");
    write_url(favourites / "C.url", "http://example.com/C");
    question.answer = r.answer;
    question.asked = 0;
    settings->store_account(L"alice", L"alice-pw");
    controller->sign_in_now();
    ASSERT_TRUE(idle());
    EXPECT_EQ(question.asked, 1);
    if (r.answer == UseLocalReplaceServer) {
      // Replacing the account by the folder deletes B: held until the user allows it.
      ASSERT_EQ(controller->state(), WaitingForConfirmation);
      EXPECT_EQ(account_titles(), (std::multiset<std::string>{"A", "B"}));
      controller->allow_deletions();
      ASSERT_TRUE(idle());
    }
    if (r.answer == MergeLocalToServer) {
      // In step only once the account holds what only this computer had: no sync left to wait for.
      ASSERT_EQ(controller->state(), SyncOk);
      EXPECT_EQ(account_titles(), r.account_after);
      EXPECT_EQ(controller->seconds_to_next_sync(), 300);
    }
    EXPECT_EQ(controller->state(), r.state);
    EXPECT_EQ(titles_in_folder(favourites), r.folder_after);
    EXPECT_EQ(account_titles(), r.account_after);
  }
}

// A sync that would delete most bookmarks waits; each of the user's two answers does what it says.
TEST_F(Controller, AHeldSyncPutsTheBookmarksBackOrDeletesThemAsTheUserChooses) {
  for (int i = 0; i < 60; ++i) write_url(favourites / ("m" + std::to_string(i) + ".url"), "http://many.example/" + std::to_string(i));
  write_url(favourites / "keep.url", "http://example.com/keep");
  settings->store_account(L"alice", L"alice-pw");
  controller->sign_in_now();
  ASSERT_TRUE(idle());
  ASSERT_EQ(account_titles().size(), 61u);
  // Until no sync is due: the monitor's report of a change made during a sync brings a follow-up.
  const auto answered = [&] {
    return pump_until([&] {
      return controller->state() != Syncing && Core_RavenquillClient::the_client->operation == Core_RavenquillClient::ClientOperation::None;
    });
  };
  const auto settle = [&] {
    ASSERT_TRUE(answered());
    for (int i = 0; i < 5 && controller->state() == WaitingForSync; ++i) {
      advance(2);
      advance(2);
      ASSERT_TRUE(answered());
    }
  };
  const auto delete_many = [&](size_t on_account) {
    const int seen = batches;
    for (int i = 0; i < 60; ++i) fs::remove(favourites / ("m" + std::to_string(i) + ".url"));
    ASSERT_TRUE(pump_until([&] { return batches > seen; }));
    controller->sign_in_now();  // "Synchronize Now"
    ASSERT_TRUE(idle());
    ASSERT_EQ(controller->state(), WaitingForConfirmation);
    ASSERT_EQ(controller->held_deletions(), 60u);
    ASSERT_EQ(account_titles().size(), on_account);
  };

  delete_many(61);
  // Put back: the folder holds them again, the account never lost them, and the sync goes on.
  write_url(favourites / "new.url", "http://example.com/new");  // made meanwhile: kept and sent
  controller->restore_deletions();
  settle();
  EXPECT_EQ(controller->state(), SyncOk);
  EXPECT_EQ(titles_in_folder(favourites).size(), 62u);
  EXPECT_EQ(account_titles().size(), 62u);
  EXPECT_EQ(account_titles().count("new"), 1u);

  delete_many(62);
  controller->allow_deletions();
  settle();
  EXPECT_EQ(controller->state(), SyncOk);
  EXPECT_EQ(account_titles(), (std::multiset<std::string>{"keep", "new"}));
  EXPECT_EQ(titles_in_folder(favourites), (std::multiset<std::string>{"keep", "new"}));
}

// A held sync is looked at again by itself: bookmarks put back one at a time stay held (not one
// of the account's bookmarks is deleted without the user's answer), and once all are back the
// sync goes on without "Synchronize Now", also when the change monitor missed the copy.
TEST_F(Controller, AHeldSyncGoesOnByItselfOnceTheBookmarksAreBack) {
  const fs::path backup = fs::path(dir.path()) / "backup";
  for (int i = 0; i < 18; ++i) write_url(favourites / ("b" + std::to_string(i) + ".url"), "http://held.example/" + std::to_string(i));
  settings->store_account(L"alice", L"alice-pw");
  controller->sign_in_now();
  ASSERT_TRUE(idle());
  ASSERT_EQ(controller->state(), SyncOk);
  ASSERT_EQ(account_titles().size(), 18u);
  fs::copy(favourites, backup, fs::copy_options::recursive);
  // Runs the check that follows a noticed change (2 s, then 1 s) until the condition holds.
  const auto follow_changes = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 10 && !done(); ++i) {
      advance(2);
      advance(1);
      pump_until([&] { return controller->state() != Syncing; });
    }
    return done();
  };

  const int before_removal = batches;
  for (int i = 0; i < 18; ++i) fs::remove(favourites / ("b" + std::to_string(i) + ".url"));
  ASSERT_TRUE(pump_until([&] { return batches > before_removal && controller->state() == WaitingForSync; }));
  ASSERT_TRUE(follow_changes([&] { return controller->state() == WaitingForConfirmation; }));
  ASSERT_EQ(controller->held_deletions(), 18u);
  const int notices = notice.shown;

  struct step {
    const char* name;
    bool monitor_sees_it;
    std::vector<int> copied_back;
    SyncState state;
    size_t held;
  };
  std::vector<int> rest;
  for (int i = 1; i < 18; ++i) rest.push_back(i);
  const std::vector<step> steps = {
      {"one copied back", true, {0}, WaitingForConfirmation, 17},
      {"the rest copied back, not seen", false, rest, SyncOk, 0},
  };
  for (const step& st : steps) {
    SCOPED_TRACE(st.name);
    const int seen = batches;
    if (!st.monitor_sees_it) monitor->pause();
    for (int i : st.copied_back) {
      const std::string name = "b" + std::to_string(i) + ".url";
      fs::copy_file(backup / name, favourites / name);
    }
    if (st.monitor_sees_it) {
      ASSERT_TRUE(pump_until([&] { return batches > seen; }));
      ASSERT_TRUE(follow_changes([&] { return controller->held_deletions() == st.held; }));
    } else {
      // The next automatic sync, with no change reported.
      advance(300);
      ASSERT_TRUE(pump_until([&] { return controller->state() != WaitingForConfirmation && controller->state() != Syncing; }));
      monitor->resume();
    }
    EXPECT_EQ(controller->state(), st.state);
    EXPECT_EQ(account_titles().size(), 18u);
  }
  EXPECT_EQ(titles_in_folder(favourites).size(), 18u);
  EXPECT_EQ(notice.shown, notices) << "the question was asked once";
  EXPECT_EQ(controller->seconds_to_next_sync(), 300);
}

// The favourites folder that cannot be read is named as the local folder's failure, in the state,
// its message and the user's notice, never as the service's.
TEST_F(Controller, AnUnreadableFavouritesFolderIsNamedAsSuch) {
  struct row {
    const char* name;
    bool signed_in_first;
    bool file_in_its_place;
  };
  const std::vector<row> rows = {
      {"missing at the sign-in", false, false},
      {"missing at a sync", true, false},
      {"a file in its place at a sync", true, true},
  };
  seed_account({"A"});
  settings->store_account(L"alice", L"alice-pw");
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(favourites);
    write_url(favourites / "A.url", "http://example.com/A");
    controller->sign_out();
    if (r.signed_in_first) {
      controller->sign_in_now();
      ASSERT_TRUE(idle());
      ASSERT_EQ(controller->state(), SyncOk);
    }
    fs::remove_all(favourites);
    if (r.file_in_its_place) std::ofstream(favourites) << "not a folder";
    const int notices = notice.shown;
    controller->sign_in_now();
    ASSERT_TRUE(idle());
    EXPECT_EQ(controller->state(), BookmarkReadingFailed);
    EXPECT_EQ(CtrlSyncState::state_text(controller->state()), L"Favourites Folder Error");
    EXPECT_NE(state->message().find(L"could not be read"), std::wstring::npos) << Core_Common::wide_to_utf8(state->message());
    ASSERT_EQ(notice.shown, notices + 1);
    EXPECT_EQ(notice.last_text.find(L"Server Error"), std::wstring::npos) << Core_Common::wide_to_utf8(notice.last_text);
    EXPECT_EQ(notice.last_text.rfind(L"Favourites Folder Error", 0), 0u) << Core_Common::wide_to_utf8(notice.last_text);
    EXPECT_EQ(account_titles(), (std::multiset<std::string>{"A"}));
    fs::remove_all(favourites);
  }
}

// "Bookmarks Changed" is how many bookmarks the last sync added, changed or removed.
TEST_F(Controller, BookmarksChangedCountsWhatTheLastSyncChanged) {
  for (int i = 0; i < 16; ++i) write_url(favourites / ("c" + std::to_string(i) + ".url"), "http://count.example/" + std::to_string(i));
  EXPECT_EQ(state->changed_text(), L"N/A");
  settings->store_account(L"alice", L"alice-pw");
  controller->sign_in_now();  // an empty account: the folder is committed at once
  ASSERT_TRUE(idle());
  ASSERT_EQ(controller->state(), SyncOk);
  EXPECT_EQ(state->changed_text(), L"16");
  struct row {
    const char* name;
    std::function<void()> change;
    const wchar_t* changed;
  };
  const std::vector<row> rows = {
      {"nothing changed", [] {}, L"0"},
      {"one address changed", [&] {
         // Edited in place (as a shortcut's properties do): the file keeps its identity.
         std::string text = rq_test::read_text((favourites / "c0.url").string());
         const size_t at = text.find("http://count.example/0");
         ASSERT_NE(at, std::string::npos) << text;
         text.replace(at, 22, "http://count.example/moved");
         std::ofstream(favourites / "c0.url", std::ios::binary | std::ios::trunc) << text;
       }, L"1"},
      {"two removed", [&] { fs::remove(favourites / "c1.url"); fs::remove(favourites / "c2.url"); }, L"2"},
      {"three added elsewhere", [&] {
         // The account as it is, with three more from another computer.
         Core_Bookmarks::BookmarkNode tree;
         ASSERT_TRUE(Core_Bookmarks::from_xml_text(account_tree(), tree));
         ASSERT_FALSE(tree.children.empty());
         for (int i = 0; i < 3; ++i) {
           Core_Bookmarks::BookmarkNode b("other-" + std::to_string(i), Core_Bookmarks::TypeBookmark);
           b.name = L"other " + std::to_wstring(i);
           b.url = "http://other.example/" + std::to_string(i);
           tree.children.front().children.push_back(b);
         }
         std::string text;
         Core_Bookmarks::to_xml_text(tree, text);
         commit_tree(text);
       }, L"3"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    r.change();
    if (pump_until([&] { return controller->state() == WaitingForSync; }, 2s)) {
      advance(2);  // the check after a noticed change, then the sync a second later
      sync_after(1);
    } else {
      sync_after(static_cast<int>(controller->seconds_to_next_sync()));
    }
    EXPECT_EQ(state->changed_text(), r.changed);
  }
}

// A failed sign-in does not take back when the last sync succeeded.
TEST_F(Controller, AWrongPasswordKeepsTheLastSuccessfulSyncTime) {
  seed_account({"A"});
  write_url(favourites / "A.url", "http://example.com/A");
  sign_in_in_step();
  const std::wstring last = state->last_sync_text();
  ASSERT_NE(last, L"N/A");
  settings->store_account(L"alice", L"wrong-pw");
  controller->sign_in_now();
  ASSERT_TRUE(idle());
  ASSERT_EQ(controller->state(), IncorrectPassword);
  EXPECT_EQ(state->last_sync_text(), last);
  controller->sign_out();
  EXPECT_EQ(state->last_sync_text(), L"N/A");
}

// An account the service holds nothing for: the folder goes up with the sign-in itself, not five
// minutes later, and "Sync OK" is shown only once it is there.
TEST_F(Controller, FirstSignInToAnEmptyAccountSendsTheFolderAtOnce) {
  write_url(favourites / "A.url", "http://example.com/A");
  write_url(favourites / "B.url", "http://example.com/B");
  settings->store_account(L"alice", L"alice-pw");
  controller->sign_in_now();
  ASSERT_TRUE(idle());
  EXPECT_EQ(question.asked, 0);
  EXPECT_EQ(controller->state(), SyncOk);
  EXPECT_EQ(account_titles(), (std::multiset<std::string>{"A", "B"}));
  EXPECT_EQ(controller->seconds_to_next_sync(), 300);
  EXPECT_EQ(titles_in_folder(favourites), (std::multiset<std::string>{"A", "B"}));
}

TEST_F(Controller, SyncsEvery300SecondsAndSoonAfterARename) {
  seed_account({"A"});
  write_url(favourites / "A.url", "http://example.com/A");
  sign_in_in_step();  // contents match: no question
  EXPECT_EQ(question.asked, 0);
  ASSERT_TRUE(pump_until([&] { return controller->seconds_to_next_sync() == 300; }));
  const int before = controller->answers_handled();
  advance(299);
  EXPECT_EQ(controller->answers_handled(), before);
  advance(1);
  ASSERT_TRUE(pump_until([&] { return controller->answers_handled() == before + 1; }));
  ASSERT_TRUE(idle());
  EXPECT_EQ(controller->state(), SyncOk);

  // A rename in the folder: WaitingForSync, then a sync about 3 seconds later.
  fs::rename(favourites / "A.url", favourites / "Renamed.url");
  ASSERT_TRUE(pump_until([&] { return controller->state() == WaitingForSync; }));
  const int after_rename = controller->answers_handled();
  advance(2);
  EXPECT_EQ(controller->answers_handled(), after_rename);
  advance(1);
  ASSERT_TRUE(pump_until([&] { return controller->answers_handled() == after_rename + 1; }));
  ASSERT_TRUE(idle());
  EXPECT_EQ(controller->state(), SyncOk);
  EXPECT_EQ(account_titles(), (std::multiset<std::string>{"Renamed"}));
}

// A timer's sync with nothing changed reads no favourite (the folder's entries are only looked
// at), and a change the monitor did not report (it was paused) still reaches the account.
TEST_F(Controller, ASyncWithNothingChangedReadsNoFavourite) {
  seed_account({"A", "B"});
  write_url(favourites / "A.url", "http://example.com/A");
  write_url(favourites / "B.url", "http://example.com/B");
  sign_in_in_step();
  ASSERT_TRUE(sync_until_no_file_is_read()) << "every sync read the favourites";
  // Nor is the cache read again: the client holds the snapshot since the sign-in.
  const uint64_t cache_reads = Core_RavenquillClient::cache_files_read();
  sync_after(static_cast<int>(controller->seconds_to_next_sync()));
  EXPECT_EQ(Core_RavenquillClient::cache_files_read(), cache_reads);
  EXPECT_EQ(account_titles(), (std::multiset<std::string>{"A", "B"}));
  // Nor compared with the account's: the last sync found them equal and nothing changed since.
  int in_step = controller->syncs_in_step();
  sync_after(static_cast<int>(controller->seconds_to_next_sync()));
  EXPECT_EQ(controller->syncs_in_step(), in_step + 1);

  // A note saved meanwhile is a change: it is compared and committed.
  in_step = controller->syncs_in_step();
  ASSERT_TRUE(controller->save_notes({Note{L"Buy milk", L"Groceries", "note-1"}}));
  sync_after(static_cast<int>(controller->seconds_to_next_sync()));
  EXPECT_EQ(controller->syncs_in_step(), in_step);
  Core_Bookmarks::BookmarkNode with_note;
  ASSERT_TRUE(Core_Bookmarks::from_xml_text(account_tree(), with_note));
  const Core_Bookmarks::BookmarkNode* notes = with_note.find_child(Core_Bookmarks::kGuidNotes);
  ASSERT_NE(notes, nullptr);
  EXPECT_EQ(notes->children.size(), 1u);

  // The folder unchanged, the account changed elsewhere: the answer is written.
  commit_tree(rq_client_test::tree_text({"A", "B", "D"}));
  sync_after(static_cast<int>(controller->seconds_to_next_sync()));
  EXPECT_EQ(titles_in_folder(favourites), (std::multiset<std::string>{"A", "B", "D"}));

  monitor->pause();
  write_url(favourites / "Sub" / "C.url", "http://example.com/C");
  sync_after(static_cast<int>(controller->seconds_to_next_sync()));
  EXPECT_EQ(account_titles(), (std::multiset<std::string>{"A", "B", "C", "D"}));

  // In step again, then every favourite deleted: the sync is held, and once the user allows it the
  // deletions reach the account (the held read is no longer the one known in step).
  in_step = controller->syncs_in_step();
  ASSERT_TRUE(sync_until([&](uint64_t) { return controller->syncs_in_step() > in_step; }));
  for (const char* f : {"A.url", "B.url", "D.url", "Sub/C.url"}) fs::remove(favourites / f);
  advance(static_cast<int>(controller->seconds_to_next_sync()));
  ASSERT_TRUE(pump_until([&] { return controller->state() == WaitingForConfirmation; }));
  EXPECT_EQ(account_titles(), (std::multiset<std::string>{"A", "B", "C", "D"}));
  const int answers = controller->answers_handled();
  controller->allow_deletions();
  advance(0);  // the sync it schedules at once
  ASSERT_TRUE(pump_until([&] { return controller->answers_handled() > answers; }));
  ASSERT_TRUE(idle());
  EXPECT_EQ(controller->state(), SyncOk);
  EXPECT_EQ(account_titles(), std::multiset<std::string>{});
}

// A sync after one favourite changed reads that favourite alone, and the account ends up with the
// change and everything else as it was.
TEST_F(Controller, ASyncAfterOneChangeReadsOnlyTheChangedFavourite) {
  seed_account({"A", "B"});  // C and D reach the account with the first sync
  write_url(favourites / "A.url", "http://example.com/A");
  write_url(favourites / "B.url", "http://example.com/B");
  write_url(favourites / "Sub" / "C.url", "http://example.com/C");
  write_url(favourites / "Links" / "D.url", "http://example.com/D");
  sign_in_in_step();
  ASSERT_TRUE(sync_until_no_file_is_read()) << "every sync read the favourites";

  monitor->pause();  // the sync below is the timer's, not one the monitor's report brings forward
  std::string bytes;
  {
    std::ifstream in(favourites / "B.url", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const size_t at = bytes.find("example.com/B");
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, 13, "example.org/B");
  std::ofstream(favourites / "B.url", std::ios::binary) << bytes;
  const uint64_t files = Tray_IE::favourites_files_read();
  sync_after(static_cast<int>(controller->seconds_to_next_sync()));
  EXPECT_EQ(Tray_IE::favourites_files_read() - files, 1u) << "files read by the sync";

  Core_Bookmarks::BookmarkNode account;
  ASSERT_TRUE(Core_Bookmarks::from_xml_text(account_tree(), account));
  std::map<std::string, std::string> urls;
  std::function<void(const Core_Bookmarks::BookmarkNode&)> walk = [&](const Core_Bookmarks::BookmarkNode& n) {
    if (n.type == Core_Bookmarks::TypeBookmark) urls[Core_Common::wide_to_utf8(n.name)] = n.url;
    for (const auto& c : n.children) walk(c);
  };
  walk(account);
  EXPECT_EQ(urls, (std::map<std::string, std::string>{{"A", "http://example.com/A"},
                                                      {"B", "http://example.org/B"},
                                                      {"C", "http://example.com/C"},
                                                      {"D", "http://example.com/D"}}));
  EXPECT_EQ(titles_in_folder(favourites), (std::multiset<std::string>{"A", "B", "C", "D"}));
}

// What the last read saw outlives the program: the next run's sign-in and sync read no favourite
// when nothing changed, only the changed one when one did, and all of them when what was kept
// does not apply (damaged, or of another tree); nothing is lost either way.
TEST_F(Controller, ANewRunReadsOnlyWhatChangedSinceTheLastRun) {
  std::vector<std::string> titles{"A", "B"};
  for (int i = 0; i < 10; ++i) titles.push_back("F" + std::to_string(i));
  const std::multiset<std::string> all(titles.begin(), titles.end());
  seed_account(titles);
  for (const std::string& t : titles) write_url(favourites / (t + ".url"), "http://example.com/" + t);
  sign_in_in_step();
  ASSERT_TRUE(sync_until_no_file_is_read());
  const fs::path kept = fs::path(dir.file("data")) / "ravenquill_lastread.dat";
  // A new run of the program: the old controller keeps what it read as it goes, the client knows
  // only its cache, the controller is new.
  auto new_run_reads = [&](uint64_t& files) {
    Core_Common::remove_messages(this);
    controller.reset();
    Core_RavenquillClient::the_client->cancel();
    Core_RavenquillClient::the_client->signed_in = false;
    Core_RavenquillClient::the_client->snapshot = Core_RavenquillClient::BookmarkSnapshot();
    controller = std::make_unique<CtrlRavenquill>(&question, &notice, Core_Common::utf8_to_wide(dir.file("data")));
    const uint64_t before = Tray_IE::favourites_files_read();
    controller->sign_in_now();
    ASSERT_TRUE(idle());
    ASSERT_EQ(controller->state(), SyncOk);
    sync_after(static_cast<int>(controller->seconds_to_next_sync()));
    files = Tray_IE::favourites_files_read() - before;
  };
  uint64_t files = 0;
  new_run_reads(files);
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_EQ(files, 0u) << "favourites read by a run after which nothing changed";

  // B's address changed between the runs (its identity stays in the file).
  monitor->pause();
  std::string b_bytes;
  {
    std::ifstream in(favourites / "B.url", std::ios::binary);
    b_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const size_t at = b_bytes.find("example.com/B");
  ASSERT_NE(at, std::string::npos);
  b_bytes.replace(at, 13, "example.org/B");
  std::ofstream(favourites / "B.url", std::ios::binary | std::ios::trunc) << b_bytes;
  new_run_reads(files);
  // The changed one, and what the sign-in's comparison wrote and read again (the same without
  // what was kept, plus every favourite).
  EXPECT_LT(files, titles.size() / 2) << "favourites read by a run after one changed";
  EXPECT_EQ(titles_of_text(account_tree()), all);
  EXPECT_NE(account_tree().find("example.org/B"), std::string::npos);
  ASSERT_TRUE(sync_until_no_file_is_read());

  struct row {
    const char* what;
    std::function<void(std::string&)> spoil;
  };
  const row rows[] = {
      {"cut short", [](std::string& b) { b.resize(b.size() / 2); }},
      {"of another tree", [](std::string& b) { b[8] = static_cast<char>(b[8] ^ 1); }},
      {"not ours", [](std::string& b) { b[0] = 'X'; }},
  };
  for (const row& r : rows) {
    controller->keep_last_read();
    std::string bytes;
    {
      std::ifstream in(kept, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_GT(bytes.size(), 40u) << r.what;
    r.spoil(bytes);
    // The file is spoilt after the program kept it and before the next run reads it.
    Core_Common::remove_messages(this);
    controller.reset();
    std::ofstream(kept, std::ios::binary | std::ios::trunc) << bytes;
    controller = std::make_unique<CtrlRavenquill>(&question, &notice, Core_Common::utf8_to_wide(dir.file("data")));
    Core_RavenquillClient::the_client->signed_in = false;
    Core_RavenquillClient::the_client->snapshot = Core_RavenquillClient::BookmarkSnapshot();
    const uint64_t before = Tray_IE::favourites_files_read();
    controller->sign_in_now();
    ASSERT_TRUE(idle()) << r.what;
    ASSERT_EQ(controller->state(), SyncOk) << r.what;
    sync_after(static_cast<int>(controller->seconds_to_next_sync()));
    EXPECT_EQ(Tray_IE::favourites_files_read() - before, titles.size()) << r.what;
    EXPECT_EQ(titles_of_text(account_tree()), all) << r.what;
    EXPECT_EQ(titles_in_folder(favourites), all) << r.what;
    ASSERT_TRUE(sync_until_no_file_is_read()) << r.what;
  }

  // Signing out takes it away with the rest of the account's data.
  controller->keep_last_read();
  ASSERT_TRUE(fs::exists(kept));
  controller->sign_out();
  EXPECT_FALSE(fs::exists(kept));
}

TEST_F(Controller, TouchingAFavouriteWithoutChangingItDoesNotSync) {
  seed_account({"A"});
  write_url(favourites / "A.url", "http://example.com/A");
  sign_in_in_step();
  const int seen = batches;
  ASSERT_EQ(::utime((favourites / "A.url").c_str(), nullptr), 0);
  ASSERT_TRUE(pump_until([&] { return batches > seen; }));
  EXPECT_EQ(controller->state(), SyncOk);
  EXPECT_TRUE(controller->seconds_to_next_sync() > 3);
}

TEST_F(Controller, WrongPasswordHaltsWithoutFurtherSyncs) {
  settings->store_account(L"alice", L"wrong-pw");
  controller->sign_in_now();
  ASSERT_TRUE(idle());
  EXPECT_EQ(controller->state(), IncorrectPassword);
  EXPECT_EQ(notice.shown, 1);  // the user started it
  EXPECT_FALSE(controller->sync_scheduled());
  advance(1000);
  EXPECT_EQ(controller->state(), IncorrectPassword);
  EXPECT_FALSE(controller->sync_scheduled());
}

TEST_F(Controller, ChangesWhileSignedOutAreIgnored) {
  write_url(favourites / "A.url", "http://example.com/A");
  controller->start();  // no stored account
  EXPECT_EQ(controller->state(), NotSignedIn);
  monitor->resume();
  const int seen = batches;
  write_url(favourites / "B.url", "http://example.com/B");
  ASSERT_TRUE(pump_until([&] { return batches > seen; }));
  EXPECT_EQ(controller->state(), NotSignedIn);
  EXPECT_FALSE(controller->sync_scheduled());
}

TEST_F(Controller, AServiceThatCannotBeReachedSaysWhereAndWhy) {
  service->stop();
  settings->store_account(L"alice", L"alice-pw");
  controller->sign_in_now();
  ASSERT_TRUE(idle());
  EXPECT_EQ(controller->state(), ConnectionFailed);
  const std::string cause = Core_Common::wide_to_utf8(controller->last_failure());
  EXPECT_NE(cause.find("127.0.0.1:" + std::to_string(service->port())), std::string::npos) << cause;
  EXPECT_NE(cause.find("refused"), std::string::npos) << cause;
}

// A service that refuses because of maintenance or because it is busy is named as such (in the
// state's detail and the user's notice), at a sign-in and at a sync.
TEST_F(Controller, AServiceInMaintenanceOrBusySaysSo) {
  const std::string maintenance = dir.file("maintenance"), busy = dir.file("busy");
  service = std::make_unique<rq_test::service_process>(
      db, std::vector<std::string>{"--maintenance-file", maintenance, "--busy-file", busy});
  ASSERT_TRUE(service->running());
  Core_SOAPClient::set_service_host("127.0.0.1:" + std::to_string(service->port()));
  Core_RavenquillClient::the_client->start();  // the client takes the host when it starts
  settings->store_account(L"alice", L"alice-pw");
  struct row {
    const char* name;
    std::string file;
    bool signed_in_first;
    const wchar_t* words;
  };
  const std::vector<row> rows = {
      {"maintenance at sign-in", maintenance, false, L"The service is down for maintenance."},
      {"busy at sign-in", busy, false, L"The service is busy."},
      {"maintenance at a sync", maintenance, true, L"The service is down for maintenance."},
      {"busy at a sync", busy, true, L"The service is busy."},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.signed_in_first) {
      controller->sign_in_now();
      ASSERT_TRUE(idle());
      ASSERT_TRUE(controller->signed_in()) << Core_Common::wide_to_utf8(controller->last_failure());
    } else {
      controller->sign_out();
    }
    std::ofstream(r.file) << "on";
    const int notices = notice.shown;
    controller->sign_in_now();  // signed in: a sync at once
    ASSERT_TRUE(idle());
    EXPECT_EQ(controller->state(), ServerError);
    EXPECT_NE(controller->last_failure().find(r.words), std::wstring::npos) << Core_Common::wide_to_utf8(controller->last_failure());
    EXPECT_NE(state->detail_text().find(r.words), std::wstring::npos) << Core_Common::wide_to_utf8(state->detail_text());
    EXPECT_EQ(notice.shown, notices + 1);
    EXPECT_NE(notice.last_text.find(r.words), std::wstring::npos) << Core_Common::wide_to_utf8(notice.last_text);
    fs::remove(r.file);
  }
}

class CountingNotesObserver : public NotesRefreshObserver {
public:
  int refreshed = 0;
  void refresh() override { ++refreshed; }
};

// Notes as (id, title, content) for comparisons.
std::vector<std::tuple<std::string, std::wstring, std::wstring>> rows_of(const std::vector<Note>& notes) {
  std::vector<std::tuple<std::string, std::wstring, std::wstring>> out;
  for (const Note& n : notes) out.emplace_back(n.id, n.title, n.content);
  return out;
}

TEST_F(Controller, NotesTravelWithTheBookmarksBothWays) {
  using Core_Bookmarks::BookmarkNode;
  seed_account({"A"});
  write_url(favourites / "A.url", "http://example.com/A");
  sign_in_in_step();
  CountingNotesObserver observer;
  controller->add_notes_observer(&observer);
  controller->add_notes_observer(&observer);  // once only

  // A note saved here: its text ends in two line breaks; saving it again changes nothing.
  const std::vector<Note> mine = {Note{L"Buy milk\r\nand bread", L"Groceries", "note-1"}};
  ASSERT_TRUE(controller->save_notes(mine));
  EXPECT_FALSE(controller->save_notes(mine));
  std::vector<Note> stored;
  controller->load_notes(stored);
  EXPECT_EQ(rows_of(stored), rows_of({Note{L"Buy milk\r\nand bread\r\n\r\n", L"Groceries", "note-1"}}));
  EXPECT_FALSE(controller->save_notes(stored)) << "what was loaded is what is stored";

  controller->notes_changed();
  EXPECT_EQ(controller->state(), WaitingForSync);
  advance(2);
  sync_after(1);
  BookmarkNode account;
  ASSERT_TRUE(Core_Bookmarks::from_xml_text(account_tree(), account));
  const BookmarkNode* notes = account.find_child(Core_Bookmarks::kGuidNotes);
  ASSERT_NE(notes, nullptr) << "the account holds the notes folder";
  ASSERT_EQ(notes->children.size(), 1u);
  EXPECT_EQ(notes->children[0].guid, "note-1");
  EXPECT_EQ(notes->children[0].type, Core_Bookmarks::TypeNote);
  EXPECT_EQ(notes->children[0].name, L"Groceries");
  EXPECT_EQ(notes->children[0].description, L"Buy milk\r\nand bread");  // the tree's form ends in no space
  EXPECT_EQ(observer.refreshed, 0) << "our own note coming back is no change";
  EXPECT_EQ(titles_in_folder(favourites), (std::multiset<std::string>{"A"})) << "notes are no favourites";

  // Another computer edits the note and adds one: both arrive here at the next sync.
  BookmarkNode changed = account;
  BookmarkNode* their_notes = nullptr;
  for (BookmarkNode& c : changed.children)
    if (c.guid == Core_Bookmarks::kGuidNotes) their_notes = &c;
  ASSERT_NE(their_notes, nullptr);
  their_notes->children[0].description = L"Buy milk";
  BookmarkNode second("note-2", Core_Bookmarks::TypeNote);
  second.name = L"Call";
  second.description = L"Ring Bob";
  their_notes->children.push_back(second);
  std::string text;
  Core_Bookmarks::to_xml_text(changed, text);
  commit_tree(text);
  sync_after(static_cast<int>(controller->seconds_to_next_sync()));
  controller->load_notes(stored);
  EXPECT_EQ(rows_of(stored), rows_of({Note{L"Buy milk\r\n\r\n", L"Groceries", "note-1"},
                                      Note{L"Ring Bob\r\n\r\n", L"Call", "note-2"}}));
  EXPECT_EQ(observer.refreshed, 1);
  // Nothing new at the next sync: no refresh, and the account still holds both notes.
  sync_after(static_cast<int>(controller->seconds_to_next_sync()));
  EXPECT_EQ(observer.refreshed, 1);
  ASSERT_TRUE(Core_Bookmarks::from_xml_text(account_tree(), account));
  ASSERT_NE(account.find_child(Core_Bookmarks::kGuidNotes), nullptr);
  EXPECT_EQ(account.find_child(Core_Bookmarks::kGuidNotes)->children.size(), 2u);
  controller->remove_notes_observer(&observer);
}

TEST_F(Controller, AFirstSignInTakesTheAccountsNotesWithoutAskingAboutThem) {
  using Core_Bookmarks::BookmarkNode;
  // The account holds A and a note of another computer; this folder holds A.
  BookmarkNode tree;
  ASSERT_TRUE(Core_Bookmarks::from_xml_text(rq_client_test::tree_text({"A"}), tree));
  BookmarkNode folder(Core_Bookmarks::kGuidNotes, Core_Bookmarks::TypeFolder);
  BookmarkNode note("note-9", Core_Bookmarks::TypeNote);
  note.name = L"Theirs";
  note.description = L"From the other computer";
  folder.children.push_back(note);
  tree.children.push_back(folder);
  std::string text;
  Core_Bookmarks::to_xml_text(tree, text);
  commit_tree(text);
  write_url(favourites / "A.url", "http://example.com/A");
  settings->store_account(L"alice", L"alice-pw");
  controller->sign_in_now();
  ASSERT_TRUE(idle());
  EXPECT_EQ(question.asked, 0) << "the same favourites: nothing to ask";
  EXPECT_EQ(controller->state(), SyncOk);
  std::vector<Note> stored;
  controller->load_notes(stored);
  EXPECT_EQ(rows_of(stored), rows_of({Note{L"From the other computer\r\n\r\n", L"Theirs", "note-9"}}));
}

}  // namespace
