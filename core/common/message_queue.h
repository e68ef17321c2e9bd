#pragma once
// The main-thread message queue: worker threads post bound calls, the GUI thread runs them.
#include <functional>
#include <memory>
#include <mutex>

namespace Core_Common {

// Any thread. Dropped silently when the message module does not exist.
void post_message(const void* owner, const char* name, std::function<void()> fn);
// Any thread. Removes every queued message of that owner (one already running is not stopped).
void remove_messages(const void* owner);
// GUI thread. Runs queued messages, for at most about one second.
void run_messages();

// Blocks until a message is queued (or the pump source has work) or timeout_ms passes; returns
// whether there is work. Lets a host that has nothing else to do sleep between pumps instead of
// polling.
bool wait_for_messages(unsigned timeout_ms);

// Posts its function at most once until that message is taken off the queue: many wake-ups
// from worker threads become one GUI-thread call.
class coalescing_poster {
public:
  coalescing_poster() = default;
  ~coalescing_poster();  // removes its queued message
  coalescing_poster(const coalescing_poster&) = delete;
  coalescing_poster& operator=(const coalescing_poster&) = delete;

  void post(std::function<void()> fn);
  bool posted() const;
  void clear_posted();  // called by the queue just before the message runs

private:
  mutable std::recursive_mutex mutex_;
  bool posted_ = false;
};

// Work of the GUI thread besides timers and messages (the fallback transport polls its sockets
// here). pump runs `run` first; wait_for_messages sleeps in `wait`, which returns true when the
// source has work, and false when `wake` was called (a message was queued, perhaps earlier) or
// the time is up.
struct pump_source_t {
  std::function<void()> run;
  std::function<bool(unsigned timeout_ms)> wait;
  std::function<void()> wake;  // any thread
};
// Null removes the source.
void set_pump_source(std::shared_ptr<pump_source_t> source);

// Module lifecycle: init creates the queue; stop runs the queued messages once; release destroys
// the queue with its messages unrun.
void message_module_init();
void message_module_stop();
void message_module_release();
bool message_module_exists();

// The pump: checks the GUI thread, then runs timers and then messages.
void pump();

}  // namespace Core_Common
