// The tree watch on inotify: codes and full paths, new sub-folders, moves in and out, wake-ups.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/dir_watch.h"
#include "platform/native_path.h"
#include "tests/ie/temp_dir.h"

namespace fs = std::filesystem;
using Platform::dir_change_t;
using Platform::dir_watch_t;
using rq_test::TempDir;
using rq_test::write_text;

namespace {

using changes_t = std::vector<std::pair<std::wstring, int>>;

// Turns a path into the wide form the watch reports, so expected paths compare equal.
std::wstring w(const fs::path& p) { return Platform::from_native(p); }

// Collects changes until `expected` have arrived (or two seconds pass), then waits a little for
// anything extra.
changes_t collect(dir_watch_t& watch, size_t expected) {
  changes_t got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Signals every 50 ms so wait returns even when nothing changed, letting the loop recheck the
  // deadline.
  std::thread waker([&] {
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      watch.signal();
    }
  });
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<dir_change_t> batch;
    watch.wait(batch);
    for (auto& c : batch) got.emplace_back(c.path, c.action);
    // After enough changes, waits 100 ms and reads once more, so any extra change makes the
    // caller's comparison fail instead of being missed.
    if (got.size() >= expected) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      batch.clear();
      watch.signal();
      watch.wait(batch);
      for (auto& c : batch) got.emplace_back(c.path, c.action);
      break;
    }
  }
  // The waker reads deadline by reference, so moving it to now ends the waker's loop before join.
  deadline = std::chrono::steady_clock::now();
  waker.join();
  return got;
}

}  // namespace

TEST(DirWatch, ReportsChangesInTheWholeTree) {
  TempDir tmp;
  fs::path root = tmp.path() / "Fav";
  fs::create_directories(root / "Sub");
  write_text(root / "Sub" / "old.url", "x");
  write_text(tmp.path() / "outside.url", "x");
  dir_watch_t watch;
  ASSERT_TRUE(watch.create_event());
  ASSERT_TRUE(watch.open(w(root)));
  // Opening watches the existing subfolder too: root and Sub make 2.
  EXPECT_EQ(watch.watch_count(), 2u);
  const std::wstring r = w(root);

  // As the steps show, code 1 is create or move in, 2 is delete or move out, 3 is modify, and 4
  // and 5 are a rename's old and new names.
  struct Step {
    const char* what;
    std::function<void()> act;
    changes_t expected;
  } steps[] = {
      {"create", [&] { write_text(root / "Sub" / "new.url", ""); }, {{r + L"/Sub/new.url", 1}}},
      {"modify", [&] { write_text(root / "Sub" / "new.url", "data"); }, {{r + L"/Sub/new.url", 3}}},
      {"rename", [&] { fs::rename(root / "Sub" / "new.url", root / "Sub" / "renamed.url"); },
       {{r + L"/Sub/new.url", 4}, {r + L"/Sub/renamed.url", 5}}},
      {"delete", [&] { fs::remove(root / "Sub" / "renamed.url"); }, {{r + L"/Sub/renamed.url", 2}}},
      {"move out", [&] { fs::rename(root / "Sub" / "old.url", tmp.path() / "gone.url"); }, {{r + L"/Sub/old.url", 2}}},
      {"move in", [&] { fs::rename(tmp.path() / "outside.url", root / "in.url"); }, {{r + L"/in.url", 1}}},
      {"folder with content appears",
       [&] {
         fs::create_directories(tmp.path() / "stage" / "Deep");
         write_text(tmp.path() / "stage" / "Deep" / "a.url", "");
         // A folder moved in with content is reported along with its existing subfolder and file.
         // Later steps see changes below it, so the watch adds watches for arriving folders.
         fs::rename(tmp.path() / "stage", root / "New");
       },
       {{r + L"/New", 1}, {r + L"/New/Deep", 1}, {r + L"/New/Deep/a.url", 1}}},
      {"change in the new folder", [&] { write_text(root / "New" / "Deep" / "b.url", ""); }, {{r + L"/New/Deep/b.url", 1}}},
      {"rename a folder", [&] { fs::rename(root / "New", root / "Renamed"); }, {{r + L"/New", 4}, {r + L"/Renamed", 5}}},
      {"change below the renamed folder", [&] { fs::remove(root / "Renamed" / "Deep" / "b.url"); },
       {{r + L"/Renamed/Deep/b.url", 2}}},
  };
  for (auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_EQ(collect(watch, step.expected.size()), step.expected);
  }
  EXPECT_EQ(watch.watch_count(), 4u);  // root, Sub, Renamed, Renamed/Deep
}

// wait fails before create_event. close wakes a blocked waiter within 500 ms with an empty batch.
// After close, writes are not reported although wait still succeeds, and opening a missing folder
// fails and leaves the watch closed.
TEST(DirWatch, CloseDropsQueuedChangesAndWakesTheWaiter) {
  TempDir tmp;
  dir_watch_t watch;
  std::vector<dir_change_t> batch;
  EXPECT_FALSE(watch.wait(batch));  // no event yet
  ASSERT_TRUE(watch.create_event());
  ASSERT_TRUE(watch.open(w(tmp.path())));
  std::thread waiter([&] { watch.wait(batch); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto t0 = std::chrono::steady_clock::now();
  watch.close();
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_TRUE(batch.empty());
  EXPECT_FALSE(watch.is_open());
  write_text(tmp.path() / "late.url", "");
  watch.signal();
  EXPECT_TRUE(watch.wait(batch));
  EXPECT_TRUE(batch.empty());
  EXPECT_FALSE(watch.open(w(tmp.path() / "missing")));
  EXPECT_FALSE(watch.is_open());
}

// The symbolic link is not given a watch, so the count stays at 1 and the write through elsewhere
// produces no change; only y.url is reported.
TEST(DirWatch, SymbolicLinksBelowTheFolderAreNotFollowed) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "Fav");
  fs::create_directories(tmp.path() / "elsewhere");
  fs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "Fav" / "link");
  dir_watch_t watch;
  ASSERT_TRUE(watch.create_event());
  ASSERT_TRUE(watch.open(w(tmp.path() / "Fav")));
  EXPECT_EQ(watch.watch_count(), 1u);
  write_text(tmp.path() / "elsewhere" / "x.url", "");
  write_text(tmp.path() / "Fav" / "y.url", "");
  EXPECT_EQ(collect(watch, 1), (changes_t{{w(tmp.path() / "Fav" / "y.url"), 1}}));
}
