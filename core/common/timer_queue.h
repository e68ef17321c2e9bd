#pragma once
// Timers that fire on the GUI thread, run from the pump. GUI thread only ("crash" otherwise).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/common/clock.h"

namespace Core_Common {

class TimerQueue {
public:
  struct timer_t {
    timer_t** owner_handle = nullptr;  // where the caller keeps its pointer to this timer
    std::function<void()> function;
    timestamp_auto due;
    const char* name = nullptr;
    int64_t interval = -1;  // milliseconds, -1 for one-shot
  };

  TimerQueue() = default;
  ~TimerQueue();  // frees every timer still set and nulls its owner handle, without calling it
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  void set_timer_ms(timer_t*& handle, unsigned milliseconds, bool repeat, const char* name, std::function<void()> fn);
  void kill_timer(timer_t*& handle);
  void run_timers();
  size_t size() const;

private:
  void insert_sorted(timer_t* t);
  std::vector<timer_t*> timers_;
  mutable std::recursive_mutex mutex_;
};

using timer_handle = TimerQueue::timer_t*;

// Free functions of the InterfaceTimer module (GUI thread only).
void set_timer(TimerQueue::timer_t*& handle, unsigned seconds, bool repeat, const char* name, std::function<void()> fn);
void set_timer_ms(TimerQueue::timer_t*& handle, unsigned milliseconds, bool repeat, const char* name, std::function<void()> fn);
void kill_timer(TimerQueue::timer_t*& handle);
void run_timers();

// Module lifecycle: init creates the queue (destroying any previous one) and records the calling
// thread as the GUI thread; start records it again; release destroys the queue.
void timer_module_init();
void timer_module_start();
void timer_module_release();
bool timer_module_exists();

// Throws "crash" unless called on the recorded GUI thread.
void check_gui_thread();
bool on_gui_thread();

}  // namespace Core_Common
