#pragma once
// Worker threads: thread_basic runs one function; thread_advanced runs a task queue.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace Core_Common {

namespace thread_helper {
enum thread_priority_enum { above_normal = 0, normal = 1, below_normal = 2, idle = 3 };
}

class thread_basic {
public:
  thread_basic() = default;
  virtual ~thread_basic();  // joins a thread still running
  thread_basic(const thread_basic&) = delete;
  thread_basic& operator=(const thread_basic&) = delete;

  void start(std::function<void()> fn, const char* name, thread_helper::thread_priority_enum priority);
  void join();
  bool running() const { return running_; }

protected:
  std::atomic<bool> running_{false};
  std::shared_ptr<std::thread> thread_;
};

class thread_advanced : public thread_basic {
public:
  thread_advanced() = default;
  ~thread_advanced() override;  // stops the loop before the members it uses go away
  // Set before start: called after interval_ms without a task (0 = no idle task).
  void set_idle_task(std::function<void()> task, unsigned interval_ms);
  void start(const char* name, thread_helper::thread_priority_enum priority);
  void post(std::function<void()> task);
  // Returns after the current task ends; queued tasks are dropped.
  void stop();

private:
  void loop();
  std::function<void()> idle_task_;
  unsigned idle_interval_ms_ = 0;
  std::deque<std::function<void()>> tasks_;
  std::recursive_mutex mutex_;
  std::condition_variable_any wake_;
  bool stop_ = false;
};

}  // namespace Core_Common
