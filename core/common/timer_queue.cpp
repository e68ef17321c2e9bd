/*
 * Runs one-shot and repeating timers for the GUI thread from one queue that the timer module
 * creates on init and destroys on release. Pooled timers sit in timers_ sorted by due time, and
 * each remembers the address of the caller's handle so that firing a one-shot, killing it or
 * destroying the queue nulls that handle. set_timer, kill_timer and run_timers crash when called
 * off the thread recorded by timer_module_init or timer_module_start.
 */
#include "core/common/timer_queue.h"

#include <algorithm>
#include <new>
#include <thread>

#include "core/common/crash.h"
#include "core/common/memory.h"

namespace Core_Common {

namespace {

pool_allocate_fast<TimerQueue::timer_t>& timer_pool() {
  static pool_allocate_fast<TimerQueue::timer_t> pool;
  return pool;
}

TimerQueue::timer_t* new_timer() {
  void* mem = timer_pool().allocate(sizeof(TimerQueue::timer_t));
  return new (mem) TimerQueue::timer_t();
}

void delete_timer(TimerQueue::timer_t* t) {
  t->~timer_t();
  timer_pool().deallocate(t, sizeof(TimerQueue::timer_t));
}

std::mutex g_gui_mutex;
std::thread::id g_gui_thread;

std::unique_ptr<TimerQueue>& module_queue() {
  static std::unique_ptr<TimerQueue> q;
  return q;
}

void record_gui_thread() {
  std::lock_guard<std::mutex> lock(g_gui_mutex);
  g_gui_thread = std::this_thread::get_id();
}

// Diagnostic text for a timer that fires without a function.
std::wstring empty_timer_text(const char* name) {
  std::wstring text = L"empty timer func:";
  if (name) {
    for (const char* p = name; *p; ++p) text += static_cast<wchar_t>(static_cast<unsigned char>(*p));
  }
  return text;
}

}  // namespace

TimerQueue::~TimerQueue() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (timer_t* t : timers_) {
    // Clears each caller's handle so none keeps pointing at a freed timer once the queue is gone.
    if (t->owner_handle) *t->owner_handle = nullptr;
    delete_timer(t);
  }
  timers_.clear();
}

void TimerQueue::insert_sorted(timer_t* t) {
  // Before the first timer due later; among equal due times the newcomer goes last.
  auto it = std::find_if(timers_.begin(), timers_.end(), [t](const timer_t* other) {
    // Strictly greater, so among equal due times earlier timers stay ahead and fire first.
    return static_cast<int64_t>(other->due.time_point() - t->due.time_point()) > 0;
  });
  timers_.insert(it, t);
}

void TimerQueue::set_timer_ms(timer_t*& handle, unsigned milliseconds, bool repeat, const char* name,
                              std::function<void()> fn) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  timer_t* t = handle;
  // Reusing a live handle restarts the same timer with the new function, period and due time; its
  // name and owner handle stay as first set.
  if (t) {
    auto it = std::find(timers_.begin(), timers_.end(), t);
    if (it == timers_.end()) crash();  // a handle to a timer this queue does not hold
    timers_.erase(it);
    t->due.reset();
    t->function = std::move(fn);
  } else {
    t = new_timer();
    // The timer stores where the handle lives, so that variable must stay at the same address
    // until the timer fires once, is killed or the queue is destroyed.
    t->owner_handle = &handle;
    t->function = std::move(fn);
    t->name = name;
  }
  t->due.add_milliseconds(milliseconds);
  t->interval = repeat ? static_cast<int64_t>(milliseconds) : -1;
  insert_sorted(t);
  handle = t;
}

void TimerQueue::kill_timer(timer_t*& handle) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  timer_t* t = handle;
  if (!t) return;
  auto it = std::find(timers_.begin(), timers_.end(), t);
  if (it == timers_.end()) crash();
  timers_.erase(it);
  delete_timer(t);
  handle = nullptr;
}

void TimerQueue::run_timers() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  static timestamp_auto pass;  // one pass at a time: the pump runs on the GUI thread only
  pass.reset();
  const timestamp_auto now;
  while (!timers_.empty()) {
    timer_t* t = timers_.front();
    if (t->due.milliseconds_to(now) <= 0) break;  // fires only once now is strictly past due
    // The timer is removed, then deleted or rescheduled, and its function copied, all before the
    // function runs, so the callback can set or kill timers, its own included, under the recursive
    // lock.
    timers_.erase(timers_.begin());
    std::function<void()> fn = t->function;
    const char* name = t->name;
    if (t->interval < 0) {
      // A fired one-shot's handle is already null when fn runs, so fn can start a fresh timer
      // through the same handle.
      if (t->owner_handle) *t->owner_handle = nullptr;
      delete_timer(t);
    } else {
      // Missed periods are not caught up: a late timer fires once and keeps its period from now.
      t->due.add_milliseconds(t->interval);
      if (t->due.milliseconds_to(now) > 0) t->due.set_time_point(now.time_point());
      insert_sorted(t);
    }
    if (!fn) {
      set_crash_text(empty_timer_text(name));
      crash();
    }
    fn();
    // A pass running longer than a second stops here, leaving the remaining due timers for the
    // next call.
    if (pass.elapsed_milliseconds() > 1000) break;
  }
}

size_t TimerQueue::size() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return timers_.size();
}

bool on_gui_thread() {
  std::lock_guard<std::mutex> lock(g_gui_mutex);
  return g_gui_thread == std::this_thread::get_id();
}

void check_gui_thread() {
  if (!on_gui_thread()) crash();
}

static TimerQueue& gui_queue() {
  check_gui_thread();
  std::unique_ptr<TimerQueue>& q = module_queue();
  if (!q) crash();  // timers used before the timer module was initialised or after its release
  return *q;
}

void set_timer(TimerQueue::timer_t*& handle, unsigned seconds, bool repeat, const char* name, std::function<void()> fn) {
  set_timer_ms(handle, seconds * 1000u, repeat, name, std::move(fn));
}

void set_timer_ms(TimerQueue::timer_t*& handle, unsigned milliseconds, bool repeat, const char* name,
                  std::function<void()> fn) {
  gui_queue().set_timer_ms(handle, milliseconds, repeat, name, std::move(fn));
}

void kill_timer(TimerQueue::timer_t*& handle) {
  // A null handle has nothing to kill and needs no queue, but the call must still come from the
  // GUI thread.
  if (!handle) {
    check_gui_thread();
    return;
  }
  gui_queue().kill_timer(handle);
}

void run_timers() {
  check_gui_thread();
  if (module_queue()) module_queue()->run_timers();
}

void timer_module_init() {
  record_gui_thread();
  // Any old queue is destroyed first, nulling its handles, before the new empty one takes its
  // place.
  module_queue().reset();
  module_queue().reset(new TimerQueue);
}

void timer_module_start() { record_gui_thread(); }

void timer_module_release() { module_queue().reset(); }

bool timer_module_exists() { return module_queue() != nullptr; }

}  // namespace Core_Common
