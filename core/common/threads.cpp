#include "core/common/threads.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#include "core/common/crash.h"

namespace Core_Common {

namespace {

// Thread priorities map onto the thread's nice value; raising it above normal needs privileges
// the program usually lacks, and a refusal leaves the thread at normal priority.
void set_current_thread_priority(thread_helper::thread_priority_enum priority) {
  int nice_value = 0;
  switch (priority) {
    case thread_helper::above_normal: nice_value = -1; break;
    case thread_helper::below_normal: nice_value = 1; break;
    case thread_helper::idle: nice_value = 19; break;
    default: nice_value = 0; break;
  }
  if (nice_value == 0) return;
  pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice_value);
}

}  // namespace

thread_basic::~thread_basic() { join(); }

void thread_basic::start(std::function<void()> fn, const char* /*name*/, thread_helper::thread_priority_enum priority) {
  join();  // a handle still holding an earlier thread waits for it rather than abandoning it
  running_ = true;
  thread_ = std::make_shared<std::thread>([this, fn = std::move(fn), priority]() {
    // No catch here: an exception that escapes fn reaches the crash handler with its stack intact.
    guard_current_thread();
    set_current_thread_priority(priority);
    fn();
    unguard_current_thread();
    running_ = false;
  });
}

void thread_basic::join() {
  std::shared_ptr<std::thread> t = std::move(thread_);
  if (!t) return;
  if (t->get_id() == std::this_thread::get_id()) {
    t->detach();  // a thread cannot wait for itself
    return;
  }
  if (t->joinable()) t->join();
}

thread_advanced::~thread_advanced() { stop(); }

void thread_advanced::set_idle_task(std::function<void()> task, unsigned interval_ms) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  idle_task_ = std::move(task);
  idle_interval_ms_ = interval_ms;
}

void thread_advanced::start(const char* name, thread_helper::thread_priority_enum priority) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    stop_ = false;
  }
  thread_basic::start([this] { loop(); }, name, priority);
}

void thread_advanced::post(std::function<void()> task) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  tasks_.push_back(std::move(task));
  wake_.notify_all();
}

void thread_advanced::stop() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    stop_ = true;
    wake_.notify_all();
  }
  join();
}

void thread_advanced::loop() {
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  while (!stop_) {
    bool run_idle = false;
    while (tasks_.empty()) {
      if (idle_interval_ms_ > 0) {
        if (wake_.wait_for(lock, std::chrono::milliseconds(idle_interval_ms_)) == std::cv_status::timeout) {
          run_idle = true;
          break;
        }
      } else {
        wake_.wait(lock);
      }
      if (stop_) return;
    }
    if (stop_) return;
    std::function<void()> task;
    if (run_idle) {
      task = idle_task_;
    } else {
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    lock.unlock();
    if (task) task();
    lock.lock();
  }
}

}  // namespace Core_Common
