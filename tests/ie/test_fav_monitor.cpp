// The favourites change monitor: batches with codes and full paths posted to the GUI thread,
// pause and resume, prompt stop, and the store's own writes kept out of the change list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/common/message_queue.h"
#include "core/common/timer_queue.h"
#include "tests/ie/fav_fixture.h"
#include "tray/ie/fav_monitor.h"

using namespace rq_test;
using namespace Tray_IE;

namespace {

using changes_t = std::vector<std::pair<std::wstring, int>>;

// Copies and empties the shared change list under its lock, so each call returns only what was
// recorded since the previous call; SetUp calls it once to drop whatever earlier tests left
// behind.
changes_t take_changes() {
  std::lock_guard<std::recursive_mutex> lock(favourites_change_lock());
  changes_t out;
  for (const auto& c : favourites_change_list()) out.emplace_back(c.path, c.action);
  favourites_change_list().clear();
  return out;
}

// Counts the inotify instances this process has open by following every /proc/self/fd link. A link
// that cannot be read gives an empty path and is not counted.
size_t inotify_descriptors() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string() == "anon_inode:inotify") ++n;
  }
  return n;
}

// Each test gets a fresh monitor whose changed callback adds one to messages. That callback runs
// only when the test pumps the message queue, so the counter cannot move between pumps.
class MonitorTest : public FavouritesTest {
protected:
  void SetUp() override {
    FavouritesTest::SetUp();
    // Both queue modules are set up before the monitor exists, and TearDown releases them only
    // after the monitor is gone, so the monitor never posts into a released queue.
    Core_Common::message_module_init();
    Core_Common::timer_module_init();
    // Sub is made before the monitor exists, so its creation can never appear as a change and the
    // steps can write into it at once.
    fs::create_directories(fav / "Sub");
    take_changes();
    monitor = std::make_unique<CtrlIEFavMonitor>();
    monitor->set_changed_target(this, [this] { ++messages; });
  }
  void TearDown() override {
    // The global pointer is cleared before the monitor is freed, and this fixture's pending
    // messages are dropped before the module is released.
    the_fav_monitor = nullptr;
    monitor.reset();
    Core_Common::remove_messages(this);
    Core_Common::message_module_release();
    Core_Common::timer_module_release();
    FavouritesTest::TearDown();
  }

  // Pumps until a message arrived (or two seconds passed), then a little longer for stragglers.
  void settle(int before) {
    // The two-second limit only bounds a message that never comes. The extra 150 ms of pumping
    // afterwards lets a second, unexpected message arrive, so the count checks can catch it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (messages == before && std::chrono::steady_clock::now() < deadline) {
      Core_Common::pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pump_for(150);
  }
  void pump_for(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      Core_Common::pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::unique_ptr<CtrlIEFavMonitor> monitor;
  int messages = 0;
};

}  // namespace

TEST_F(MonitorTest, EachChangeIsOneBatchWithCodesAndFullPaths) {
  ASSERT_TRUE(monitor->start());
  // A second start on a monitor that is already running also reports success.
  ASSERT_TRUE(monitor->start());
  EXPECT_FALSE(monitor->is_watching());  // watching begins with the first resume
  monitor->resume();
  ASSERT_TRUE(monitor->is_watching());
  const std::wstring f = w(fav);
  struct Step {
    const char* what;
    std::function<void()> act;
    changes_t expected;
  } steps[] = {
      {"create", [&] { write_text(fav / "Sub" / "a.url", ""); }, {{f + L"/Sub/a.url", 1}}},
      {"rename", [&] { fs::rename(fav / "Sub" / "a.url", fav / "Sub" / "b.url"); }, {{f + L"/Sub/a.url", 4}, {f + L"/Sub/b.url", 5}}},
      {"delete", [&] { fs::remove(fav / "Sub" / "b.url"); }, {{f + L"/Sub/b.url", 2}}},
      {"new folder", [&] { fs::create_directory(fav / "New"); }, {{f + L"/New", 1}}},
      {"create in the new folder", [&] { write_text(fav / "New" / "c.url", ""); }, {{f + L"/New/c.url", 1}}},
      {"rename in the new folder", [&] { fs::rename(fav / "New" / "c.url", fav / "New" / "d.url"); },
       {{f + L"/New/c.url", 4}, {f + L"/New/d.url", 5}}},
  };
  // Every step must post exactly one message whose batch is exactly the expected list. A rename
  // gives the old path first and the new path second, in one batch.
  for (auto& step : steps) {
    SCOPED_TRACE(step.what);
    int before = messages;
    step.act();
    settle(before);
    EXPECT_EQ(messages, before + 1);
    EXPECT_EQ(take_changes(), step.expected);
  }
}

TEST_F(MonitorTest, NothingWhilePausedAndChangesAgainAfterResume) {
  ASSERT_TRUE(monitor->start());
  monitor->pause();  // not watching yet: nothing to do
  monitor->resume();
  monitor->pause();
  EXPECT_FALSE(monitor->is_watching());
  // A create followed by a delete while paused; the 300 ms of pumping after it gives any late
  // notification time to post a message.
  write_text(fav / "Sub" / "while-paused.url", "");
  fs::remove(fav / "Sub" / "while-paused.url");
  pump_for(300);
  EXPECT_EQ(messages, 0);
  EXPECT_TRUE(take_changes().empty());
  // Resuming after a pause watches again, and only the change made after the resume is reported.
  monitor->resume();
  ASSERT_TRUE(monitor->is_watching());
  write_text(fav / "Sub" / "after.url", "");
  settle(0);
  EXPECT_EQ(messages, 1);
  EXPECT_EQ(take_changes(), (changes_t{{w(fav / "Sub" / "after.url"), 1}}));
}

TEST_F(MonitorTest, StopIsPromptAndReleasesTheWatches) {
  // The baseline is taken first because the process may already hold inotify instances of its own.
  size_t before = inotify_descriptors();
  ASSERT_TRUE(monitor->start());
  monitor->resume();
  // Resuming opens exactly one inotify instance for the whole folder.
  EXPECT_EQ(inotify_descriptors(), before + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the thread is waiting now
  auto t0 = std::chrono::steady_clock::now();
  monitor->stop();
  // Stop must return within a second even while the thread is waiting, so it cannot be blocked
  // until the next filesystem event.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_FALSE(monitor->is_running());
  EXPECT_FALSE(monitor->is_watching());
  EXPECT_EQ(inotify_descriptors(), before);
  monitor->resume();  // not running: does nothing
  EXPECT_FALSE(monitor->is_watching());
  monitor->stop();  // twice is harmless
  // It can be started again.
  ASSERT_TRUE(monitor->start());
  monitor->resume();
  EXPECT_TRUE(monitor->is_watching());
}

TEST_F(MonitorTest, MissingFolderIsTriedAgainAtTheNextResume) {
  fs::path later = base / "NotYet";
  // The folder is given explicitly and does not exist yet; start still succeeds, and each resume
  // tries to watch it again.
  CtrlIEFavMonitor m(w(later));
  ASSERT_TRUE(m.start());
  m.resume();
  EXPECT_FALSE(m.is_watching());
  fs::create_directories(later);
  m.resume();
  EXPECT_TRUE(m.is_watching());
  m.stop();
  // With an empty path, start succeeds but no resume ever starts watching.
  CtrlIEFavMonitor none(L"");
  ASSERT_TRUE(none.start());
  none.resume();
  EXPECT_FALSE(none.is_watching());
}

TEST_F(MonitorTest, TheStoresOwnWritesAreNotReported) {
  // The global pointer lets the store's writes find this monitor, pause it around their own
  // changes and resume it afterwards.
  the_fav_monitor = monitor.get();
  ASSERT_TRUE(monitor->start());
  monitor->resume();
  BookmarkNode current;
  BookmarkNode tree = tree_of({folder("{F}", L"Folder", {bookmark("{1}", L"one", "http://one/")})},
                              {bookmark("{2}", L"two", "http://two/")});
  ASSERT_TRUE(apply_to_favourites(tree, current));
  EXPECT_TRUE(fs::exists(fav / "Folder" / "one.url"));
  EXPECT_TRUE(monitor->is_watching());  // resumed, as it was watching before
  // A rename by the user is reported; the metadata rewrite it causes at the next read is not.
  fs::rename(fav / "Folder" / "one.url", fav / "Folder" / "uno.url");
  settle(0);
  EXPECT_EQ(messages, 1);
  EXPECT_EQ(take_changes(), (changes_t{{w(fav / "Folder" / "one.url"), 4}, {w(fav / "Folder" / "uno.url"), 5}}));
  BookmarkNode back;
  ASSERT_TRUE(read_favourites(back));
  EXPECT_EQ(Core_Bookmarks::find_by_guid(back, "{1}")->name, L"uno");
  // Another 300 ms of pumping after the read shows that the metadata rewrite it caused posted no
  // message and added no change.
  pump_for(300);
  EXPECT_EQ(messages, 1);
  EXPECT_TRUE(take_changes().empty());
  // When it was paused, the store leaves it paused.
  monitor->pause();
  BookmarkNode other = tree_of({bookmark("{3}", L"three", "http://three/")});
  ASSERT_TRUE(apply_to_favourites(other, current));
  EXPECT_FALSE(monitor->is_watching());
}
