// Sync state presentation: state texts, last-sync and elapsed texts on clocks the test sets,
// detail text, and the observers.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/common/clock.h"
#include "tests/tray/tray_fixture.h"
#include "tray/app/sync_state.h"

using namespace Tray_App;

namespace {

// Clock values handed to the setters below; tests move them by hand, so every time text depends
// only on these numbers.
uint64_t g_ms = 0;
std::time_t g_wall = 0;
uint64_t test_ms() { return g_ms; }
std::time_t test_wall() { return g_wall; }

class SyncStateTest : public ::testing::Test {
protected:
  // Pins TZ to UTC with tzset so wall-clock texts format alike on any machine, then starts both
  // clock sources at fixed values.
  SyncStateTest() {
    env_.set("TZ", "UTC");
    tzset();
    g_ms = 5000000;
    g_wall = 1267538709;  // 2010-03-02 14:05:09 UTC
    Core_Common::set_clock_source(&test_ms);
    set_wall_clock_source(&test_wall);
  }
  ~SyncStateTest() override {
    Core_Common::set_clock_source(nullptr);
    set_wall_clock_source(nullptr);
  }
  // Moves both clocks together: 30 s adds 30000 to the millisecond counter and 30 to the wall
  // seconds.
  void advance_seconds(int64_t s) {
    g_ms += static_cast<uint64_t>(s) * 1000;
    g_wall += s;
  }

  rq_tray_test::ScopedEnv env_;
  CtrlSyncState state_;
};

// Logs its id on each notification, then runs an optional hook so a test can act in the middle of
// a notification.
struct recorder_t : CtrlSyncState_CallbBack {
  recorder_t(std::vector<int>* log, int id) : log(log), id(id) {}
  void state_changed() override {
    log->push_back(id);
    if (on_change) on_change();
  }
  std::vector<int>* log;
  int id;
  std::function<void()> on_change;
};

}  // namespace

TEST_F(SyncStateTest, StateTextsWithoutCatalogue) {
  const std::pair<int, const wchar_t*> rows[] = {
      {NotSignedIn, L"Not sign in"},
      {WaitingForSync, L"Waiting for Sync"},
      {Syncing, L"Syncing"},
      {SyncOk, L"Sync OK"},
      {ServerError, L"Server Error"},
      {IncorrectPassword, L"Incorrect Password"},
      {ClientOutOfDate, L"Client version out of date, please update."},
      {ConnectionFailed, L"Connection Failed"},
      {BookmarkWritingFailed, L"Bookmark Writing Failed"},
      {WaitingForConfirmation, L"Waiting for Confirmation"},
      {BookmarkReadingFailed, L"Favourites Folder Error"},
      {11, L""},
      {-1, L""},
  };
  // States outside the known set, such as 11 and -1, give an empty text.
  for (const auto& [state, text] : rows) EXPECT_EQ(CtrlSyncState::state_text(state), text) << state;
  EXPECT_EQ(g_sync_state, &state_);
}

TEST_F(SyncStateTest, LastSyncAndElapsedFollowTheClocks) {
  EXPECT_EQ(state_.last_sync_text(), L"N/A");
  EXPECT_EQ(state_.elapsed_text(), L"N/A");
  // The second argument is the signed-in flag, read back through signed_in() in the observer test;
  // SyncOk stamps the last sync with the wall clock.
  state_.publish(SyncOk, true);
  EXPECT_EQ(state_.last_sync_text(), L"2010-03-02 14:05:09");

  struct row_t {
    int64_t advance;  // seconds since the previous row
    const wchar_t* elapsed;
  };
  // Advances add up to 0, 30, 59, 60 and 4559 s; under a minute the text counts seconds, and 4559
  // s, which is 75 min 59 s, shows as 75 min since partial minutes are dropped.
  const row_t rows[] = {
      {0, L"sync ok 0 sec ago"},
      {30, L"sync ok 30 sec ago"},
      {29, L"sync ok 59 sec ago"},
      {1, L"sync ok 1 min ago"},
      {75 * 60 - 60 + 59, L"sync ok 75 min ago"},  // 75 min 59 s: whole minutes
  };
  for (const row_t& r : rows) {
    advance_seconds(r.advance);
    EXPECT_EQ(state_.elapsed_text(), r.elapsed);
  }
  // Other states keep the last sync; a wall clock set back does not make the elapsed time negative
  // or change it (it is measured on the monotonic clock).
  state_.publish(ServerError, true);
  // Only the wall clock goes back; the monotonic counter still stands 4559 s after the sync, so
  // elapsed stays at 75 min.
  g_wall -= 100000;
  EXPECT_EQ(state_.last_sync_text(), L"2010-03-02 14:05:09");
  EXPECT_EQ(state_.elapsed_text(), L"sync ok 75 min ago");
  // A new success restarts both.
  state_.publish(SyncOk, true);
  EXPECT_EQ(state_.elapsed_text(), L"sync ok 0 sec ago");
  // The new stamp comes from the wound-back wall clock, 95441 s (100000 minus 4559) before the
  // first stamp.
  EXPECT_EQ(state_.last_sync_text(), L"2010-03-01 11:34:28");
}

TEST_F(SyncStateTest, StatesThatClearTheLastSync) {
  const std::pair<SyncState, bool> rows[] = {
      {NotSignedIn, true},          {IncorrectPassword, false},     {ClientOutOfDate, false},
      {WaitingForSync, false},      {Syncing, false},               {ServerError, false},
      {ConnectionFailed, false},    {BookmarkWritingFailed, false}, {WaitingForConfirmation, false},
      {BookmarkReadingFailed, false},
  };
  // Each round publishes SyncOk first so there is a last sync to lose; only NotSignedIn clears it,
  // and the text and has_last_sync must agree.
  for (const auto& [state, clears] : rows) {
    state_.publish(SyncOk, true);
    state_.publish(state, state != NotSignedIn);
    EXPECT_EQ(state_.last_sync_text() == L"N/A", clears) << state;
    EXPECT_EQ(state_.has_last_sync(), !clears) << state;
  }
}

TEST_F(SyncStateTest, DetailText) {
  // WaitingForSync brings a fixed detail, WaitingForConfirmation shows the third argument, and any
  // later publish without one drops back to N/A.
  EXPECT_EQ(state_.detail_text(), L"N/A");
  state_.publish(WaitingForSync, true);
  EXPECT_EQ(state_.detail_text(), L"Bookmark Changed");
  state_.publish(Syncing, true);
  EXPECT_EQ(state_.detail_text(), L"N/A");
  state_.publish(WaitingForConfirmation, true, L"This sync would delete 60 of 100 bookmarks.");
  EXPECT_EQ(state_.state(), WaitingForConfirmation);
  EXPECT_EQ(state_.detail_text(), L"This sync would delete 60 of 100 bookmarks.");
  state_.publish(SyncOk, true);
  EXPECT_EQ(state_.detail_text(), L"N/A");
}

TEST_F(SyncStateTest, ObserversAreToldInOrderOnce) {
  std::vector<int> log;
  recorder_t a(&log, 1), b(&log, 2), c(&log, 3);
  state_.add_observer(&a);
  state_.add_observer(&b);
  // A repeated add is ignored, so a is told once, in its first place.
  state_.add_observer(&a);  // already there
  state_.add_observer(&c);
  bool seen_flag = false;
  SyncState seen_state = NotSignedIn;
  b.on_change = [&] {
    // Observers read the published record while being told.
    seen_flag = state_.signed_in();
    seen_state = state_.state();
  };
  state_.publish(Syncing, true);
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(seen_flag);
  EXPECT_EQ(seen_state, Syncing);

  // An observer that removes itself and the next one while being told: the removed one is not
  // called, the rest are.
  log.clear();
  // a removes itself and b during its own call; b, not yet told, is skipped, while c still runs.
  a.on_change = [&] {
    state_.remove_observer(&a);
    state_.remove_observer(&b);
  };
  state_.publish(SyncOk, false);
  EXPECT_EQ(log, (std::vector<int>{1, 3}));
  EXPECT_FALSE(state_.signed_in());

  log.clear();
  // Removing c twice is accepted.
  state_.remove_observer(&c);
  state_.remove_observer(&c);
  state_.publish(NotSignedIn, false);
  EXPECT_TRUE(log.empty());
}
