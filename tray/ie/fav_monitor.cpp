/*
 * Runs a background thread that waits on a directory watch of the favourites folder, appends each
 * batch of changes to the process-wide change list under its lock, and posts the owner's handler
 * as a message. start launches the thread without watching; resume opens the watch and pause
 * closes it under handle_mutex_. stop sets the flag and signals the watch so that the blocked wait
 * returns and the loop sees the flag.
 */
#include "tray/ie/fav_monitor.h"

#include "core/common/message_queue.h"
#include "tray/ie/favourites_store.h"

namespace Tray_IE {

CtrlIEFavMonitor* the_fav_monitor = nullptr;

std::recursive_mutex& favourites_change_lock() {
  static std::recursive_mutex lock;
  return lock;
}

std::vector<fav_change_t>& favourites_change_list() {
  static std::vector<fav_change_t> list;
  return list;
}

CtrlIEFavMonitor::CtrlIEFavMonitor() : folder_(favourites_folder()) {}

CtrlIEFavMonitor::CtrlIEFavMonitor(std::wstring folder) : folder_(std::move(folder)) {}

CtrlIEFavMonitor::~CtrlIEFavMonitor() { stop(); }

void CtrlIEFavMonitor::set_changed_target(const void* owner, std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(target_mutex_);
  owner_ = owner;
  handler_ = std::move(handler);
}

bool CtrlIEFavMonitor::start() {
  // A running thread makes start report success without doing anything; the event is created
  // before the thread so the loop can be woken.
  if (monitor_thread_handle.running()) return true;
  if (!watch_.create_event()) return false;
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stop_ = false;
  }
  monitor_thread_handle.start([this] { monitor_loop(); }, "CtrlIEFavMonitor::monitor_thread_handle",
                              Core_Common::thread_helper::normal);
  return true;
}

void CtrlIEFavMonitor::stop() {
  // Without a running thread, stop still joins the handle and closes the event.
  if (!monitor_thread_handle.running()) {
    monitor_thread_handle.join();
    watch_.close_event();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stop_ = true;
  }
  // The signal wakes the blocked wait so the loop reaches its stop check; without it, join would
  // wait for a folder change.
  watch_.signal();
  monitor_thread_handle.join();
  watch_.close_event();
}

void CtrlIEFavMonitor::resume() {
  if (!monitor_thread_handle.running()) return;
  {
    std::lock_guard<std::recursive_mutex> lock(handle_mutex_);
    // No favourites folder, or one that cannot be watched: stays closed; the next resume tries again.
    if (!watch_.is_open() && !folder_.empty()) watch_.open(folder_);
  }
  watch_.signal();
}

void CtrlIEFavMonitor::pause() {
  if (!monitor_thread_handle.running()) return;
  std::lock_guard<std::recursive_mutex> lock(handle_mutex_);
  if (watch_.is_open()) watch_.close();
}

bool CtrlIEFavMonitor::is_watching() const {
  std::lock_guard<std::recursive_mutex> lock(handle_mutex_);
  return watch_.is_open();
}

void CtrlIEFavMonitor::monitor_loop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(stop_mutex_);
      if (stop_) break;
    }
    std::vector<Platform::dir_change_t> changes;
    // The watch keeps one outstanding read: waiting again after a wake-up simply goes on with it.
    if (!watch_.wait(changes)) break;
    // A wake-up without changes, as from resume or stop, goes back to the stop check.
    if (changes.empty()) continue;
    {
      std::lock_guard<std::recursive_mutex> lock(favourites_change_lock());
      auto& list = favourites_change_list();
      for (auto& c : changes) list.push_back(fav_change_t{std::move(c.path), c.action});
    }
    // The target is copied under its lock and posted outside it, so set_changed_target can replace
    // it meanwhile.
    const void* owner;
    std::function<void()> handler;
    {
      std::lock_guard<std::mutex> lock(target_mutex_);
      owner = owner_;
      handler = handler_;
    }
    if (handler) Core_Common::post_message(owner, "CtrlIEFavMonitor::favourites_changed", handler);
  }
  // The watch is closed under handle_mutex_ however the loop ended, whether by stop or by a failed
  // wait.
  std::lock_guard<std::recursive_mutex> lock(handle_mutex_);
  watch_.close();
}

}  // namespace Tray_IE
