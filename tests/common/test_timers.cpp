// Timer queue: firing order, one-shot and repeating rules, the pass budget and the GUI-thread rule.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/common/clock.h"
#include "core/common/crash.h"
#include "core/common/message_queue.h"
#include "core/common/timer_queue.h"

using namespace Core_Common;

namespace {

// Fake clock reading in milliseconds, served through fake_now once it is installed with
// set_clock_source; the timer tests move time only by writing this value, so whether a timer fires
// depends on nothing but these writes.
uint64_t g_now = 0;
uint64_t fake_now() { return g_now; }

class TimerTest : public ::testing::Test {
protected:
  // The fake clock is installed before timer_module_init so the module starts at g_now = 1000;
  // TearDown releases the module first and only then passes null to return to the default clock
  // source.
  void SetUp() override {
    g_now = 1000;
    set_clock_source(&fake_now);
    timer_module_init();
  }
  void TearDown() override {
    timer_module_release();
    set_clock_source(nullptr);
  }
};

// Runs fn on another thread and returns the text of what it threw ("" when nothing).
std::string thrown_on_other_thread(const std::function<void()>& fn) {
  std::string what;
  // The lambda captures fn and what by reference, which holds only because join runs before either
  // goes out of scope; only std::exception is caught, so any other thrown type would end the
  // process.
  std::thread t([&] {
    try {
      fn();
    } catch (const std::exception& e) {
      what = e.what();
    }
  });
  t.join();
  return what;
}

}  // namespace

// Trace: set at 1000 with delay 0 gives due time 1000; the pass at 1000 does nothing, the pass at
// 1001 fires, and because the timer is one-shot the handle comes back null.
TEST_F(TimerTest, ZeroDelayTimerFiresOnTheNextPassOnly) {
  timer_handle h = nullptr;
  int fired = 0;
  set_timer_ms(h, 0, false, "zero", [&] { ++fired; });
  run_timers();
  EXPECT_EQ(fired, 0) << "due time equal to now must not fire";
  g_now += 1;
  run_timers();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(h, nullptr);
}

// c is due at 1010 and a, b, d at 1050; at 1051 all are due, so c runs first and the three equal
// ones follow in the order they were set.
TEST_F(TimerTest, EqualDueTimesFireInSetOrderAndEarlierFirst) {
  std::vector<int> order;
  timer_handle a = nullptr, b = nullptr, c = nullptr, d = nullptr;
  set_timer_ms(a, 50, false, "a", [&] { order.push_back(1); });
  set_timer_ms(b, 50, false, "b", [&] { order.push_back(2); });
  set_timer_ms(c, 10, false, "c", [&] { order.push_back(0); });
  set_timer_ms(d, 50, false, "d", [&] { order.push_back(3); });
  g_now += 51;
  run_timers();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(TimerTest, LateRepeatingTimerFiresOnceThenKeepsItsPeriod) {
  timer_handle h = nullptr;
  std::vector<uint64_t> fired_at;
  // Period 100 from start = 1000, so the first due time is start + 100.
  set_timer_ms(h, 100, true, "repeat", [&] { fired_at.push_back(g_now); });
  const uint64_t start = g_now;
  // Three and a half periods late: one call, no catching up.
  for (uint64_t t : {start + 350, start + 350, start + 351, start + 360, start + 450, start + 451}) {
    g_now = t;
    run_timers();
  }
  // Only three calls across the six passes: the second pass at start + 350 adds nothing, start +
  // 351 fires once more, and after that nothing fires until start + 451, one period past start +
  // 350.
  EXPECT_EQ(fired_at, (std::vector<uint64_t>{start + 350, start + 351, start + 451}));
  EXPECT_NE(h, nullptr) << "a repeating timer stays set";
  // kill_timer nulls the caller's handle as well as stopping the timer.
  kill_timer(h);
  EXPECT_EQ(h, nullptr);
}

TEST_F(TimerTest, OneShotHandleIsNullInsideItsCallbackAndCanBeSetAgain) {
  timer_handle h = nullptr;
  int fired = 0;
  bool null_inside = false;
  // The callback re-arms through the same handle, which works only because the handle is already
  // null when the callback runs; after the third call it stops re-arming, so two of the five 11 ms
  // passes find nothing due.
  std::function<void()> cb = [&] {
    null_inside = (h == nullptr);
    if (++fired < 3) set_timer_ms(h, 10, false, "again", cb);
  };
  set_timer_ms(h, 10, false, "first", cb);
  for (int i = 0; i < 5; ++i) {
    g_now += 11;
    run_timers();
  }
  EXPECT_TRUE(null_inside);
  EXPECT_EQ(fired, 3);
  EXPECT_EQ(h, nullptr);
}

// Both timers are due at 1010; the one set first runs first and kills the other before its turn,
// so the kill takes effect inside the pass that was already running and also nulls the victim's
// handle.
TEST_F(TimerTest, KillFromAnotherCallbackStopsItInTheSamePass) {
  timer_handle first = nullptr, second = nullptr;
  int second_fired = 0;
  set_timer_ms(first, 10, false, "killer", [&] { kill_timer(second); });
  set_timer_ms(second, 10, false, "victim", [&] { ++second_fired; });
  g_now += 20;
  run_timers();
  EXPECT_EQ(second_fired, 0);
  EXPECT_EQ(second, nullptr);
  kill_timer(second);  // killing a null handle does nothing
}

// Re-arming at 1090 moves the due time to 1190 and replaces the callback: the pass at 1110 is past
// the old due time 1100 but fires nothing, and at 1191 only the second callback runs.
TEST_F(TimerTest, SettingASetTimerRestartsItFromNow) {
  timer_handle h = nullptr;
  int a = 0, b = 0;
  set_timer_ms(h, 100, false, "t", [&] { ++a; });
  timer_handle before = h;
  g_now += 90;
  set_timer_ms(h, 100, false, "t", [&] { ++b; });
  EXPECT_EQ(h, before) << "the same timer object is reused";
  g_now += 20;  // past the first due time, before the new one
  run_timers();
  EXPECT_EQ(a + b, 0);
  g_now += 81;
  run_timers();
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
}

// Neither callback runs even though release happens with both timers pending; init is called again
// because TearDown releases once more.
TEST_F(TimerTest, ReleaseFreesTimersAndNullsHandlesWithoutCalling) {
  timer_handle h1 = nullptr, h2 = nullptr;
  int fired = 0;
  set_timer(h1, 1, false, "one", [&] { ++fired; });
  set_timer_ms(h2, 5, true, "two", [&] { ++fired; });
  timer_module_release();
  EXPECT_EQ(h1, nullptr);
  EXPECT_EQ(h2, nullptr);
  EXPECT_EQ(fired, 0);
  EXPECT_FALSE(timer_module_exists());
  timer_module_init();  // for TearDown
}

// Two seconds from 1000 gives due time 3000; as with every timer here, reaching the due time is
// not enough and the clock must pass it.
TEST_F(TimerTest, SetTimerInSecondsUsesThousandMilliseconds) {
  timer_handle h = nullptr;
  int fired = 0;
  set_timer(h, 2, false, "secs", [&] { ++fired; });
  g_now += 2000;
  run_timers();
  EXPECT_EQ(fired, 0);
  g_now += 1;
  run_timers();
  EXPECT_EQ(fired, 1);
}

// The empty function is accepted when the timer is set; the failure appears only when the pass
// tries to call it, and the recorded crash text carries the timer's name.
TEST_F(TimerTest, EmptyFunctionCrashesWithItsName) {
  timer_handle h = nullptr;
  set_timer_ms(h, 1, false, "SocketPeer", std::function<void()>());
  g_now += 2;
  try {
    run_timers();
    FAIL() << "expected crash";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "crash");
  }
  EXPECT_EQ(crash_text(), L"empty timer func:SocketPeer");
}

// All four are due at 1001 and each callback moves the clock 600 ms: after one call 600 ms have
// passed, which is within budget; after two, 1200 ms exceeds 1000, so the pass stops and the next
// pass runs the other two.
TEST_F(TimerTest, PassStopsAfterOneSecondOfCallbacks) {
  std::vector<timer_handle> handles(4, nullptr);
  int fired = 0;
  for (auto& h : handles) set_timer_ms(h, 1, false, "slow", [&] { ++fired; g_now += 600; });
  g_now += 2;
  run_timers();
  EXPECT_EQ(fired, 2) << "the pass ends once more than 1000 ms were spent";
  run_timers();
  EXPECT_EQ(fired, 4);
}

// The module was set up on the test's own thread, so every timer call and pump from a new thread
// is expected to crash instead of touching the queue.
TEST_F(TimerTest, TimersAndPumpFromAnotherThreadCrash) {
  timer_handle h = nullptr;
  set_timer_ms(h, 10, false, "owned", [] {});
  timer_handle other = nullptr;
  EXPECT_EQ(thrown_on_other_thread([&] { set_timer_ms(other, 1, false, "x", [] {}); }), "crash");
  EXPECT_EQ(thrown_on_other_thread([&] { set_timer(other, 1, false, "x", [] {}); }), "crash");
  EXPECT_EQ(thrown_on_other_thread([&] { kill_timer(h); }), "crash");
  EXPECT_EQ(thrown_on_other_thread([&] { run_timers(); }), "crash");
  EXPECT_EQ(thrown_on_other_thread([&] { pump(); }), "crash");
  EXPECT_NE(h, nullptr) << "the failed kill left the timer alone";
  EXPECT_EQ(thrown_on_other_thread([&] { post_message(nullptr, nullptr, [] {}); }), "")
      << "posting is allowed from any thread";
}

TEST_F(TimerTest, StartRecordsTheCallingThreadAsGuiThread) {
  // Starting the module on another thread records that thread as the GUI thread, so the test
  // thread no longer counts; calling start again from the test thread moves the record back.
  std::thread t([] { timer_module_start(); });
  t.join();
  EXPECT_FALSE(on_gui_thread());
  EXPECT_THROW(check_gui_thread(), std::runtime_error);
  timer_module_start();
  EXPECT_TRUE(on_gui_thread());
}

// widen counts a wrap each time the 32-bit tick is lower than the last one seen and adds 2^32 per
// wrap: 0xFFFFFFF0 then 5 gives one wrap, 7 is higher than 5 so no new wrap, 2 is lower than 7 so
// a second wrap.
TEST(Clock, TickWidenerAddsWrapOffset) {
  tick_widener w;
  EXPECT_EQ(w.widen(10), 10u);
  EXPECT_EQ(w.widen(0xFFFFFFF0u), 0xFFFFFFF0u);
  EXPECT_EQ(w.widen(5), (uint64_t(1) << 32) + 5);
  EXPECT_EQ(w.widen(7), (uint64_t(1) << 32) + 7);
  EXPECT_EQ(w.widen(2), (uint64_t(2) << 32) + 2);
}

// Trace: a starts at 5000; at 7500 it reads 2500 ms, or 2 whole seconds. m is started at 7500 by
// reset. Adding 3 s and 250 ms moves a's start to 8250, so a reads -750 and m to a is 750 ms, 0
// whole seconds. At 9600 m reads 2100 ms, 2 seconds.
TEST(Clock, StopwatchArithmetic) {
  g_now = 5000;
  set_clock_source(&fake_now);
  timestamp_auto a;
  timestamp_manual m;
  g_now = 7500;
  EXPECT_EQ(a.elapsed_milliseconds(), 2500);
  EXPECT_EQ(a.elapsed_seconds(), 2);
  EXPECT_EQ(m.elapsed_milliseconds(), 0) << "a manual stopwatch reads 0 until started";
  m.reset();
  EXPECT_TRUE(m.started());
  a.add_seconds(3);
  a.add_milliseconds(250);
  EXPECT_EQ(a.elapsed_milliseconds(), -750);
  EXPECT_EQ(m.milliseconds_to(a), 750);
  EXPECT_EQ(m.seconds_to(a), 0);
  g_now = 9600;
  EXPECT_EQ(m.elapsed_seconds(), 2);
  // Passing null returns to the real clock; the bounds around the 20 ms sleep are loose so
  // scheduler delays do not fail the test.
  set_clock_source(nullptr);
  uint64_t t1 = now_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  uint64_t t2 = now_ms();
  EXPECT_GE(t2 - t1, 15u);
  EXPECT_LT(t2 - t1, 5000u);
}
