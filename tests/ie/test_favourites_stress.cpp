// Large writes that are interrupted, or that race with someone else working in the folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "core/bookmarks/bookmark_xml.h"
#include "tests/ie/fav_fixture.h"

using namespace rq_test;
using namespace Tray_IE;

namespace {

BookmarkNode big_tree(int folders, int per_folder) {
  std::vector<BookmarkNode> menu;
  for (int f = 0; f < folders; ++f) {
    std::vector<BookmarkNode> kids;
    for (int b = 0; b < per_folder; ++b) {
      std::string id = std::to_string(f) + "-" + std::to_string(b);
      BookmarkNode n = bookmark("{B" + id + "}", L"bookmark " + std::to_wstring(b), "http://example.com/" + id);
      n.description = L"about " + std::to_wstring(b);
      n.created = 1262304000 + b;
      n.modified = 1262390400 + b;
      kids.push_back(std::move(n));
    }
    menu.push_back(folder("{F" + std::to_string(f) + "}", L"folder " + std::to_wstring(f), kids));
  }
  return tree_of(menu);
}

// Every fifth item renamed, changed, removed, moved to the next folder; a new one per five.
BookmarkNode changed_tree(const BookmarkNode& old) {
  BookmarkNode t = old;
  auto& menu = t.find_child(Core_Bookmarks::kGuidMenu)->children;
  // Moved items are gathered here and appended only after every folder has been rewritten. Pushing
  // them straight into the next folder would put them through that folder's switch a second time.
  std::vector<std::vector<BookmarkNode>> moved(menu.size());
  for (size_t f = 0; f < menu.size(); ++f) {
    std::vector<BookmarkNode> kept;
    int i = 0;
    for (auto& b : menu[f].children) {
      // The position within each group of five picks the change: 0 is renamed, 1 gets a new URL, 2
      // is dropped, 3 goes to the next folder (the last folder wraps to the first), and 4 is kept
      // as it is.
      switch (i++ % 5) {
        case 0: b.name += L" renamed"; kept.push_back(b); break;
        case 1: b.url += "/changed"; kept.push_back(b); break;
        case 2: break;
        case 3: moved[(f + 1) % menu.size()].push_back(b); break;
        default: kept.push_back(b); break;
      }
      // The new item is added when `i` has just reached a multiple of five, so it follows the
      // fifth item of a full group and takes that item's GUID plus "new". With 100 per folder that
      // gives 20 new items per folder, and a short final group gets none.
      if (i % 5 == 0) kept.push_back(bookmark(b.guid + "new", L"new " + b.name, "http://new.example/" + b.guid));
    }
    menu[f].children = std::move(kept);
  }
  for (size_t f = 0; f < menu.size(); ++f)
    for (auto& b : moved[f]) menu[f].children.push_back(std::move(b));
  return t;
}

// Recurses through the children only, so the GUID of the node passed in is never added.
void collect_guids(const BookmarkNode& n, std::set<std::string>& out) {
  for (const auto& c : n.children) {
    out.insert(c.guid);
    collect_guids(c, out);
  }
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void pause_for(double seconds) {
  // The moment of the kill or the user's action is the stimulus here, not a wait for a result.
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(seconds);
  // Splits a fractional delay into whole seconds and nanoseconds, e.g. 1.25 becomes 1 s and
  // 250000000 ns.
  ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
  // On EINTR, nanosleep stores the time still left in `ts`, so the loop sleeps only for the
  // remainder.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

TEST_F(FavouritesTest, WriterKilledAnywhereLeavesAReadableFolderWithEveryKeptItem) {
  BookmarkNode old_tree = big_tree(50, 100);
  BookmarkNode new_tree = changed_tree(old_tree);
  std::set<std::string> old_ids, new_ids, both;
  collect_guids(old_tree, old_ids);
  collect_guids(new_tree, new_ids);
  for (const auto& g : old_ids)
    if (new_ids.count(g) != 0) both.insert(g);
  // Only the dropped fifth of the bookmarks is left out, so well over 3000 GUIDs must survive the
  // change in this 50×100 tree.
  ASSERT_GT(both.size(), 3000u);

  // Each round starts from the same folder on disk, written from the old tree.
  auto reset = [&] {
    fs::remove_all(fav);
    fs::create_directories(fav);
    ASSERT_TRUE(write_favourites(old_tree));
  };
  reset();
  // A full write is timed once, so the kill points below scale with how fast this machine writes.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(write_favourites(new_tree));
  double full = seconds_since(start);
  for (double fraction : {0.1, 0.35, 0.6, 0.85}) {
    SCOPED_TRACE(fraction);
    reset();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child calls _exit, so it runs no test teardown or exit handlers of the parent's
    // framework.
    if (pid == 0) {
      write_favourites(new_tree);
      ::_exit(0);
    }
    // SIGKILL at 10%, 35%, 60% and 85% of the measured time gives the writer no chance to clean
    // up.
    pause_for(full * fraction);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    BookmarkNode t;
    ASSERT_TRUE(read_favourites(t));
    size_t missing = 0;
    // Only items in both trees must be present: added or dropped ones may be caught in either
    // state.
    for (const auto& g : both)
      if (Core_Bookmarks::find_by_guid(t, g) == nullptr) ++missing;
    EXPECT_EQ(missing, 0u);
    // A later write finishes the job.
    ASSERT_TRUE(write_favourites(new_tree));
    ASSERT_TRUE(read_favourites(t));
    EXPECT_TRUE(Core_Bookmarks::trees_equal(new_tree, t, Core_Bookmarks::ClientIE));
  }
}

TEST_F(FavouritesTest, SomeoneWorkingInTheFolderDuringAWriteKeepsTheirWork) {
  BookmarkNode old_tree = big_tree(100, 100);
  BookmarkNode new_tree = old_tree;
  // Every bookmark's URL changes, so the write touches each file in the folder.
  for (auto& f : new_tree.find_child(Core_Bookmarks::kGuidMenu)->children)
    for (auto& b : f.children) b.url += "/v2";
  const fs::path created = fav / "folder 50" / "made by user.url";
  const fs::path edited = fav / "folder 90" / "bookmark 7.url";
  const fs::path renamed_from = fav / "folder 95" / "bookmark 3.url";
  const fs::path renamed_to = fav / "folder 95" / "renamed by user.url";
  const std::string created_text = "[InternetShortcut]\r\nURL=http://made-by-user/\r\n";
  // The edited file keeps GUID={B90-7}, so reading it back maps it to the same item; the renamed
  // file in folder 95 is expected to keep {B95-3}.
  const std::string edited_text = "[InternetShortcut]\r\nURL=http://edited-by-user/\r\nGUID={B90-7}\r\n";

  ASSERT_TRUE(write_favourites(old_tree));
  auto start = std::chrono::steady_clock::now();
  BookmarkNode probe;
  ASSERT_TRUE(apply_to_favourites(new_tree, probe));
  double full = seconds_since(start);
  int during = 0;
  for (double fraction : {0.0, 0.3, 0.6}) {
    SCOPED_TRACE(fraction);
    fs::remove_all(fav);
    fs::create_directories(fav);
    ASSERT_TRUE(write_favourites(old_tree));
    BookmarkNode seen;
    FolderStamp stamp;
    // The stamp comes from reading the old folder and is handed to apply_to_favourites below.
    ASSERT_TRUE(read_favourites(seen, &stamp));
    // `go` releases the child only when the parent is about to write; `done` carries one byte that
    // reports whether all three user actions succeeded.
    int go[2], done[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      char c;
      if (::read(go[0], &c, 1) != 1) ::_exit(1);
      pause_for(full * fraction);
      write_text(created, created_text);
      // With O_TRUNC and no O_CREAT, the existing file is overwritten in place rather than
      // replaced.
      int fd = ::open(edited.c_str(), O_WRONLY | O_TRUNC);  // in place, as an editor saves
      bool ok = fd >= 0 && ::write(fd, edited_text.data(), edited_text.size()) == static_cast<ssize_t>(edited_text.size());
      if (fd >= 0) ::close(fd);
      ok = ok && ::rename(renamed_from.c_str(), renamed_to.c_str()) == 0;
      char r = ok ? 'y' : 'n';
      if (::write(done[1], &r, 1) != 1) ::_exit(1);
      ::_exit(0);
    }
    ::close(go[0]);
    ::close(done[1]);
    BookmarkNode current;
    WriteReport report;
    // The child starts its delay just before apply_to_favourites begins, so fraction 0.0 acts at
    // the very start of the write.
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    bool result = apply_to_favourites(new_tree, current, &report, &stamp);
    char r = 0;
    bool finished_before = false;
    struct pollfd pfd {done[0], POLLIN, 0};
    // A zero timeout checks without blocking whether the child had already reported when the write
    // returned, and only those rounds count towards `during`.
    finished_before = ::poll(&pfd, 1, 0) == 1;
    // The read then blocks until the child has finished, so the checks below never run ahead of
    // the user's actions.
    ASSERT_EQ(::read(done[0], &r, 1), 1);
    ::close(go[1]);
    ::close(done[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_EQ(r, 'y');
    if (finished_before) ++during;
    EXPECT_TRUE(result);
    EXPECT_EQ(read_text(created), created_text);
    EXPECT_EQ(read_text(edited), edited_text);
    EXPECT_FALSE(fs::exists(renamed_from));
    ASSERT_TRUE(fs::exists(renamed_to));
    EXPECT_NE(read_text(renamed_to).find("GUID={B95-3}"), std::string::npos);
    // The next sync sends all three.
    BookmarkNode next;
    ASSERT_TRUE(read_favourites(next));
    const BookmarkNode* e = Core_Bookmarks::find_by_guid(next, "{B90-7}");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->url, "http://edited-by-user/");
    const BookmarkNode* m = Core_Bookmarks::find_by_guid(next, "{B95-3}");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->name, L"renamed by user");
    std::string xml;
    Core_Bookmarks::to_xml_text(next, xml);
    EXPECT_NE(xml.find("http://made-by-user/"), std::string::npos);
    // Everything else got the server's change.
    const BookmarkNode* other = Core_Bookmarks::find_by_guid(next, "{B42-42}");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->url, "http://example.com/42-42/v2");
  }
  EXPECT_GE(during, 1);  // at least one round acted while the write ran
}
