// Three computers on one account, end to end through the `ravenquill` program and the service
// program: no path loses a bookmark that another computer holds unless a user deleted it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_requests.h"
#include "tests/tray/computer.h"

using namespace rq_tray_test;
namespace fs = std::filesystem;

namespace {

const char* const kUser = "demo";
const char* const kPassword = "demo-pw-1";

using titles_t = std::multiset<std::string>;

class DataSafety : public ::testing::Test {
protected:
  void SetUp() override {
    db = dir.file("service.db");
    ASSERT_EQ(rq_test::run_user_command(db, "add", kUser, kPassword, {"--iterations", "1000"}), 0);
    service = std::make_unique<rq_test::service_process>(db);
    ASSERT_TRUE(service->running());
  }
  uint16_t port() const { return service->port(); }
  titles_t account() const { return read_account(port(), kUser, kPassword).titles; }

  // The laptop signs in first with a, b and c (a in a sub-folder).
  void laptop_starts() {
    laptop.add("a", "http://example.com/a");
    laptop.add("News/b", "http://example.com/b");
    laptop.add("Links/c", "http://example.com/c");
    const run_result r = laptop.sign_in(kUser, kPassword, port());
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_EQ(account(), (titles_t{"a", "b", "c"}));
  }

  rq_test::temp_dir dir;
  std::string db;
  std::unique_ptr<rq_test::service_process> service;
  computer laptop{dir.path(), "laptop"};
  computer desktop{dir.path(), "desktop"};
  computer tablet{dir.path(), "tablet"};
};

TEST_F(DataSafety, ANewComputerNeverTakesAwayWhatTheAccountHolds) {
  struct row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> folder;  // what the new computer holds
    titles_t account_after;
  };
  const std::vector<row> rows = {
      {"empty folder", {}, {"a", "b", "c"}},
      {"partial folder", {{"a", "http://example.com/a"}}, {"a", "b", "c"}},
      {"extra bookmarks", {{"x", "http://example.com/x"}}, {"a", "b", "c", "x"}},
      {"the same favourites",
       {{"a", "http://example.com/a"}, {"News/b", "http://example.com/b"}, {"Links/c", "http://example.com/c"}},
       {"a", "b", "c"}},
      {"the same plus its own",
       {{"a", "http://example.com/a"}, {"News/b", "http://example.com/b"}, {"Links/c", "http://example.com/c"},
        {"News/y", "http://example.com/y"}},
       {"a", "b", "c", "y"}},
  };
  laptop_starts();
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    computer fresh(dir.path(), "new" + std::to_string(n++));
    for (const auto& [path, url] : r.folder) fresh.add(path, url);
    const run_result signed_in = fresh.sign_in(kUser, kPassword, port());
    ASSERT_EQ(signed_in.code, 0) << signed_in.out << signed_in.err;
    ASSERT_EQ(laptop.sync(port()).code, 0);
    // Every row adds to what the rows before it left.
    titles_t expected = r.account_after;
    EXPECT_TRUE(std::includes(account().begin(), account().end(), expected.begin(), expected.end()));
    for (const std::string& t : account()) EXPECT_EQ(account().count(t), 1u) << t << " twice on the service";
    EXPECT_EQ(fresh.titles(), account());
    EXPECT_EQ(laptop.titles(), account());
  }
}

TEST_F(DataSafety, AComputerThatLostItsCacheCombinesInsteadOfDeleting) {
  laptop_starts();
  ASSERT_EQ(desktop.sign_in(kUser, kPassword, port()).code, 0);
  desktop.add("d", "http://example.com/d");
  ASSERT_EQ(desktop.sync(port()).code, 0);
  // The laptop is set up afresh: its cache is gone, its folder still holds a, b, c, and the user
  // adds z before signing in again.
  fs::remove(laptop.cache_file());
  laptop.add("z", "http://example.com/z");
  const run_result r = laptop.sync(port());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(account(), (titles_t{"a", "b", "c", "d", "z"}));
  EXPECT_EQ(laptop.titles(), account());
  ASSERT_EQ(desktop.sync(port()).code, 0);
  EXPECT_EQ(desktop.titles(), account());
}

TEST_F(DataSafety, AWriteCutShortIsNotReadAsDeletions) {
  laptop_starts();
  ASSERT_EQ(desktop.sign_in(kUser, kPassword, port()).code, 0);
  ASSERT_EQ(desktop.titles(), (titles_t{"a", "b", "c"}));
  // The desktop's write of the account into its folder was killed half way: the marker says so
  // and two favourites never reached the folder.
  std::ofstream(desktop.config() + "/Ravenquill/ravenquill_unwritten.flag") << "1";
  fs::remove(fs::path(desktop.favourites()) / "News" / "b.url");
  fs::remove(fs::path(desktop.favourites()) / "Links" / "c.url");
  const run_result r = desktop.sync(port());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(account(), (titles_t{"a", "b", "c"}));
  EXPECT_EQ(desktop.titles(), account());
  EXPECT_FALSE(fs::exists(desktop.config() + "/Ravenquill/ravenquill_unwritten.flag"));
  // In step again: a real deletion now counts.
  fs::remove(fs::path(desktop.favourites()) / "a.url");
  ASSERT_EQ(desktop.sync(port()).code, 0);
  EXPECT_EQ(account(), (titles_t{"b", "c"}));
}

TEST_F(DataSafety, EmptiedOrVanishedFoldersWaitForConfirmation) {
  laptop_starts();
  ASSERT_EQ(desktop.sign_in(kUser, kPassword, port()).code, 0);
  const account_state before = read_account(port(), kUser, kPassword);

  // The folder vanished (a disk not mounted): nothing is sent.
  fs::remove_all(desktop.favourites());
  run_result r = desktop.sync(port());
  EXPECT_NE(r.code, 0);
  EXPECT_EQ(read_account(port(), kUser, kPassword).version, before.version);

  // The folder is there but empty: the guard holds the deletions.
  fs::create_directories(desktop.favourites());
  r = desktop.sync(port());
  EXPECT_EQ(r.code, 3) << r.out << r.err;
  EXPECT_NE(r.err.find("would delete 3 of 3 bookmarks"), std::string::npos) << r.err;
  // The message names the two answers.
  EXPECT_NE(r.err.find("ravenquill sync --allow-deletions"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ravenquill sync --restore-deletions"), std::string::npos) << r.err;
  EXPECT_EQ(read_account(port(), kUser, kPassword).version, before.version);
  ASSERT_EQ(laptop.sync(port()).code, 0);
  EXPECT_EQ(laptop.titles(), (titles_t{"a", "b", "c"}));
  EXPECT_EQ(desktop.sync(port(), {"--allow-deletions", "--restore-deletions"}).code, 2);

  // The user did not mean it: the account's bookmarks come back, nothing is deleted.
  r = desktop.sync(port(), {"--restore-deletions"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(desktop.titles(), (titles_t{"a", "b", "c"}));
  EXPECT_EQ(read_account(port(), kUser, kPassword).version, before.version);
  fs::remove_all(desktop.favourites());
  fs::create_directories(desktop.favourites());
  EXPECT_EQ(desktop.sync(port()).code, 3);

  // The user meant it.
  r = desktop.sync(port(), {"--allow-deletions"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(account().empty()) << r.out << r.err;
  ASSERT_EQ(laptop.sync(port()).code, 0);
  EXPECT_TRUE(laptop.titles().empty());
}

TEST_F(DataSafety, AFewDeletionsNeedNoConfirmation) {
  laptop_starts();
  fs::remove(fs::path(laptop.favourites()) / "a.url");
  const run_result r = laptop.sync(port());
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(account(), (titles_t{"b", "c"}));
}

}  // namespace

namespace {

TEST_F(DataSafety, ALinksFolderThatIsASymbolicLinkDeletesNoToolbarBookmark) {
  laptop_starts();  // c is on the toolbar
  ASSERT_EQ(desktop.sign_in(kUser, kPassword, port()).code, 0);
  ASSERT_EQ(desktop.titles(), (titles_t{"a", "b", "c"}));
  // The desktop's Links folder becomes a link to a folder elsewhere, which is never followed.
  const fs::path links = fs::path(desktop.favourites()) / "Links";
  const fs::path elsewhere = fs::path(dir.path()) / "elsewhere";
  fs::rename(links, elsewhere);
  fs::create_directory_symlink(elsewhere, links);
  desktop.add("d", "http://example.com/d");
  const run_result r = desktop.sync(port());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(account(), (titles_t{"a", "b", "c", "d"}));
  ASSERT_EQ(laptop.sync(port()).code, 0);
  EXPECT_EQ(laptop.titles(), (titles_t{"a", "b", "c", "d"}));
}

}  // namespace
