#include "core/common/message_queue.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>

#include "core/common/clock.h"
#include "core/common/timer_queue.h"

namespace Core_Common {

namespace {

struct message_t {
  const void* owner;
  const char* name;
  std::function<void()> fn;
  coalescing_poster* guard;
};

struct message_queue_t {
  std::deque<message_t> fifo;
};

// Both locks outlive the queue so posts racing the module's release stay safe.
std::recursive_mutex& run_mutex() {
  static std::recursive_mutex m;
  return m;
}
std::recursive_mutex& fifo_mutex() {
  static std::recursive_mutex m;
  return m;
}
// Signalled when the FIFO goes from empty to non-empty, for hosts that sleep between pumps.
std::condition_variable_any& fifo_filled() {
  static std::condition_variable_any cv;
  return cv;
}
std::unique_ptr<message_queue_t>& queue() {
  static std::unique_ptr<message_queue_t> q;
  return q;
}

std::mutex& source_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<pump_source_t>& source_slot() {
  static std::shared_ptr<pump_source_t> s;
  return s;
}
std::shared_ptr<pump_source_t> current_source() {
  std::lock_guard<std::mutex> lock(source_mutex());
  return source_slot();
}

bool append(message_t msg) {
  bool was_empty;
  {
    std::lock_guard<std::recursive_mutex> lock(fifo_mutex());
    if (!queue()) return false;
    was_empty = queue()->fifo.empty();
    queue()->fifo.push_back(std::move(msg));
  }
  // Woken outside the lock, so the waiter does not wake only to block on it.
  if (was_empty) {
    fifo_filled().notify_all();
    if (auto source = current_source())
      if (source->wake) source->wake();
  }
  return true;
}

}  // namespace

void post_message(const void* owner, const char* name, std::function<void()> fn) {
  append(message_t{owner, name, std::move(fn), nullptr});
}

void remove_messages(const void* owner) {
  std::deque<message_t> removed;  // destroyed outside the lock: their bound calls may post again
  {
    std::lock_guard<std::recursive_mutex> lock(fifo_mutex());
    if (!queue()) return;
    std::deque<message_t>& fifo = queue()->fifo;
    std::deque<message_t> kept;
    for (message_t& m : fifo) {
      if (m.owner == owner) {
        // A removed coalesced message must not keep its poster from posting again.
        if (m.guard) m.guard->clear_posted();
        removed.push_back(std::move(m));
      } else
        kept.push_back(std::move(m));
    }
    fifo.swap(kept);
  }
}

void run_messages() {
  timestamp_auto started;
  std::lock_guard<std::recursive_mutex> run_lock(run_mutex());
  for (;;) {
    message_t msg;
    {
      std::lock_guard<std::recursive_mutex> lock(fifo_mutex());
      if (!queue() || queue()->fifo.empty()) break;
      msg = std::move(queue()->fifo.front());
      queue()->fifo.pop_front();
      // Cleared while the FIFO is still locked, so a poster destroyed on another thread (which
      // removes its messages under this lock) is never touched after it is gone.
      if (msg.guard) msg.guard->clear_posted();
    }
    msg.fn();  // an empty function throws std::bad_function_call
    if (started.elapsed_milliseconds() > 1000) break;
  }
}

bool wait_for_messages(unsigned timeout_ms) {
  auto queued = [] {
    std::lock_guard<std::recursive_mutex> lock(fifo_mutex());
    return queue() && !queue()->fifo.empty();
  };
  if (auto source = current_source()) {
    if (source->wait) {
      // A message queued after this check wakes the source's wait, so none is slept through.
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      for (;;) {
        if (queued()) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        // A wake left over from an earlier post ends a wait early; then the loop waits again.
        if (source->wait(static_cast<unsigned>(left.count()))) return true;
      }
    }
  }
  std::unique_lock<std::recursive_mutex> lock(fifo_mutex());
  return fifo_filled().wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                [] { return queue() && !queue()->fifo.empty(); });
}

coalescing_poster::~coalescing_poster() { remove_messages(this); }

void coalescing_poster::post(std::function<void()> fn) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (posted_) return;
    posted_ = true;
  }
  // The FIFO lock is taken without this poster's lock held: the queue takes them the other way.
  if (!append(message_t{this, nullptr, std::move(fn), this})) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    posted_ = false;
  }
}

bool coalescing_poster::posted() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return posted_;
}

void coalescing_poster::clear_posted() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  posted_ = false;
}

void message_module_init() {
  std::unique_ptr<message_queue_t> fresh(new message_queue_t);
  std::unique_ptr<message_queue_t> old;
  {
    std::lock_guard<std::recursive_mutex> lock(fifo_mutex());
    old = std::move(queue());
    queue() = std::move(fresh);
  }
}

void message_module_stop() { run_messages(); }

void message_module_release() {
  std::unique_ptr<message_queue_t> old;
  {
    std::lock_guard<std::recursive_mutex> lock(fifo_mutex());
    old = std::move(queue());
  }
  // The unrun messages are destroyed here, outside the lock.
}

bool message_module_exists() {
  std::lock_guard<std::recursive_mutex> lock(fifo_mutex());
  return queue() != nullptr;
}

void set_pump_source(std::shared_ptr<pump_source_t> source) {
  std::lock_guard<std::mutex> lock(source_mutex());
  source_slot() = std::move(source);
}

void pump() {
  check_gui_thread();
  if (auto source = current_source())
    if (source->run) source->run();
  if (timer_module_exists()) run_timers();
  if (message_module_exists()) run_messages();
}

}  // namespace Core_Common
