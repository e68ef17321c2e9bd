// Message queue, coalescing poster and pump.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <functional>
#include <thread>
#include <vector>

#include "core/common/clock.h"
#include "core/common/message_queue.h"
#include "core/common/timer_queue.h"

using namespace Core_Common;

namespace {

// A fake clock that tests advance by hand; it is only read once set_clock_source installs
// fake_now.
uint64_t g_now = 0;
uint64_t fake_now() { return g_now; }

class MessageTest : public ::testing::Test {
protected:
  // The timer module is set up before messages and released after them, and the real clock is
  // restored, so one test's state never leaks into the next.
  void SetUp() override {
    timer_module_init();
    message_module_init();
  }
  void TearDown() override {
    message_module_release();
    timer_module_release();
    set_clock_source(nullptr);
  }
};

}  // namespace

TEST_F(MessageTest, RunsInPostOrderAndRemoveDropsOnlyThatOwner) {
  int a_owner = 0, b_owner = 0;
  std::vector<int> ran;
  // Messages are keyed by an owner pointer; a name can be given, or left null as at 238.
  post_message(&a_owner, "a", [&] { ran.push_back(1); });
  post_message(&b_owner, "b", [&] { ran.push_back(2); });
  post_message(&a_owner, "a", [&] { ran.push_back(3); });
  post_message(&b_owner, nullptr, [&] { ran.push_back(4); });
  // Drops both of a_owner's messages, leaving b_owner's in their posted order.
  remove_messages(&a_owner);
  run_messages();
  EXPECT_EQ(ran, (std::vector<int>{2, 4}));
}

TEST_F(MessageTest, RemoveWhileRunningDoesNotStopTheRunningMessage) {
  int owner = 0;
  std::vector<int> ran;
  // The running message removes its own owner's messages: it still finishes, the queued "queued"
  // one is dropped, and the null-owner message still runs.
  post_message(&owner, "self", [&] {
    remove_messages(&owner);
    ran.push_back(1);
  });
  post_message(&owner, "queued", [&] { ran.push_back(2); });
  post_message(nullptr, "other", [&] { ran.push_back(3); });
  run_messages();
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}

TEST_F(MessageTest, MessagePostedFromAMessageRunsInTheSamePass) {
  std::vector<int> ran;
  post_message(nullptr, nullptr, [&] {
    ran.push_back(1);
    // A message posted during the pass is run before run_messages returns.
    post_message(nullptr, nullptr, [&] { ran.push_back(2); });
  });
  run_messages();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST_F(MessageTest, CoalescingPosterFromSeveralThreadsGivesExactlyOneCall) {
  coalescing_poster poster;
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Four threads make 4000 posts in all; while one is queued, the rest collapse into it, so
      // one call results.
      for (int i = 0; i < 1000; ++i) poster.post([&] { ++calls; });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(poster.posted());
  run_messages();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(poster.posted());
  // Once the call has run, the queue holds nothing further.
  run_messages();
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(MessageTest, CoalescingPostAfterTheCallStartedGivesAnotherCall) {
  coalescing_poster poster;
  int calls = 0;
  std::function<void()> fn = [&] {
    // fn captures itself by reference, so the post from inside the call queues fn again; the post
    // at the next-but-one line was absorbed by the first, giving two calls in one pass.
    if (++calls == 1) poster.post(fn);  // the flag is already clear while the call runs
  };
  poster.post(fn);
  poster.post(fn);
  run_messages();
  EXPECT_EQ(calls, 2);
}

TEST_F(MessageTest, CoalescingPosterRemovedMessageAndDestructionLeaveNoTrace) {
  int calls = 0;
  {
    coalescing_poster poster;
    poster.post([&] { ++calls; });
    remove_messages(&poster);  // its owner key is the poster itself
    EXPECT_FALSE(poster.posted()) << "a removed message must not block later posts";
    poster.post([&] { ++calls; });
  }  // destruction removes the queued message
  run_messages();
  EXPECT_EQ(calls, 0);
}

TEST_F(MessageTest, PostsWithoutTheModuleAreDropped) {
  // With the module gone, posting, removing and running are all no-ops.
  message_module_release();
  int calls = 0;
  post_message(nullptr, "gone", [&] { ++calls; });
  coalescing_poster poster;
  poster.post([&] { ++calls; });
  // The poster's flag is not left set, so the post at 322 after re-init gets through.
  EXPECT_FALSE(poster.posted()) << "a dropped post must not block later posts";
  remove_messages(nullptr);
  run_messages();
  message_module_init();
  // Re-creating the module does not bring back posts dropped while it was absent.
  run_messages();
  EXPECT_EQ(calls, 0);
  poster.post([&] { ++calls; });
  run_messages();
  EXPECT_EQ(calls, 1);
}

TEST_F(MessageTest, StopRunsQueuedMessagesOnceAndReleaseDropsTheRest) {
  int calls = 0;
  post_message(nullptr, nullptr, [&] { ++calls; });
  // Stopping runs what is queued at that moment, exactly once.
  message_module_stop();
  EXPECT_EQ(calls, 1);
  post_message(nullptr, nullptr, [&] { ++calls; });
  // The post made after stop is dropped by release without running.
  message_module_release();
  EXPECT_FALSE(message_module_exists());
  EXPECT_EQ(calls, 1);
  // Re-created so TearDown has a module to release.
  message_module_init();
}

TEST_F(MessageTest, PassStopsAfterOneSecondOfMessages) {
  g_now = 100;
  set_clock_source(&fake_now);
  int calls = 0;
  // Each message moves the fake clock 600 ms. Starting at 100: after the first it reads 700 (600
  // elapsed), after the second 1300 (1200 elapsed, over one second), so the pass ends with two
  // calls and the next pass runs the rest.
  for (int i = 0; i < 4; ++i) post_message(nullptr, nullptr, [&] { ++calls; g_now += 600; });
  run_messages();
  EXPECT_EQ(calls, 2);
  run_messages();
  EXPECT_EQ(calls, 4);
}

TEST_F(MessageTest, PumpRunsTimersThenMessages) {
  g_now = 100;
  set_clock_source(&fake_now);
  std::vector<char> order;
  timer_handle h = nullptr;
  // A zero-delay, non-repeating timer; the handle is passed by reference to be filled in.
  set_timer_ms(h, 0, false, "t", [&] { order.push_back('t'); });
  post_message(nullptr, nullptr, [&] { order.push_back('m'); });
  // The fake clock moves on before pump, past the moment the timer was set.
  g_now += 1;
  pump();
  EXPECT_EQ(order, (std::vector<char>{'t', 'm'}));
}

TEST_F(MessageTest, WorkerPostsReachTheGuiThread) {
  std::thread::id ran_on;
  // The post comes from another thread, but the message runs on the thread that calls pump.
  std::thread worker([&] { post_message(nullptr, "worker", [&] { ran_on = std::this_thread::get_id(); }); });
  worker.join();
  pump();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST_F(MessageTest, EmptyMessageFunctionThrowsBadFunctionCall) {
  // An empty std::function throws std::bad_function_call when called, and the exception propagates
  // out of run_messages.
  post_message(nullptr, nullptr, std::function<void()>());
  EXPECT_THROW(run_messages(), std::bad_function_call);
}

TEST_F(MessageTest, WaitForMessagesWakesOnAPostFromAnotherThread) {
  // With an empty queue, a 5 ms wait ends in a timeout and returns false.
  EXPECT_FALSE(wait_for_messages(5));  // nothing queued: times out
  bool ran = false;
  std::thread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    post_message(nullptr, "worker", [&] { ran = true; });
  });
  // The 60-second timeout is only an upper bound; the worker's post ends the wait much sooner.
  EXPECT_TRUE(wait_for_messages(60000));
  worker.join();
  EXPECT_FALSE(ran);  // waiting does not run anything
  pump();
  EXPECT_TRUE(ran);
  // The queue is drained by pump, so a zero timeout returns false at once.
  EXPECT_FALSE(wait_for_messages(0));
}

// A source of its own: pump runs it before timers and messages; a post from another thread ends
// the source's wait.
TEST_F(MessageTest, PumpSourceRunsFirstAndIsWokenByAPost) {
  struct waiter_t {
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;
    int waits = 0;
  };
  // Shared so that the wait and wake lambdas keep the waiter alive for as long as the source holds
  // them.
  auto waiter = std::make_shared<waiter_t>();
  std::vector<char> order;
  auto source = std::make_shared<pump_source_t>();
  source->run = [&] { order.push_back('s'); };
  source->wait = [waiter](unsigned timeout_ms) {
    std::unique_lock<std::mutex> lock(waiter->mutex);
    ++waiter->waits;
    // Ends on a wake or on the timeout; woken is then reset, so each wake ends at most one wait.
    waiter->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return waiter->woken; });
    waiter->woken = false;
    return false;  // this source never has work of its own
  };
  source->wake = [waiter] {
    std::lock_guard<std::mutex> lock(waiter->mutex);
    waiter->woken = true;
    waiter->cv.notify_all();
  };
  set_pump_source(source);

  // Posting here also calls wake, which is why one wait later ends early.
  post_message(nullptr, nullptr, [&] { order.push_back('m'); });
  pump();
  // pump runs the source before the message.
  EXPECT_EQ(order, (std::vector<char>{'s', 'm'}));

  std::thread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    post_message(nullptr, "worker", [] {});
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_for_messages(60000));
  // Finishing far below the 60-second timeout shows that the worker's post ended the source's
  // wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  worker.join();
  // The wake left over from the first post ends one wait early; the worker's post ends the next
  // (or finds the message queued when it comes late).
  EXPECT_GE(waiter->waits, 1);
  EXPECT_LE(waiter->waits, 2);
  // Removing the source means the next pump no longer calls run.
  set_pump_source(nullptr);
  pump();
  EXPECT_EQ(order.size(), 2u);  // the removed source runs no more
}
