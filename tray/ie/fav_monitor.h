#pragma once
// CtrlIEFavMonitor: watches the favourites folder and all its sub-folders for changes made by
// anyone, and hands each batch to its owner (the sync controller) through the change list and a
// posted message. The program pauses it while it writes into the folder itself.
//
// States: created -> started (thread waiting, not watching) -> watching (after resume) <-> paused
// -> stopped. Everything but the monitor thread's own loop runs on the GUI thread.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/singleton.h"
#include "core/common/threads.h"
#include "platform/dir_watch.h"

namespace Tray_IE {

// One change: the full path and the action (1 added, 2 removed, 3 modified, 4 old name and 5 new
// name of a rename).
struct fav_change_t {
  std::wstring path;
  int action = 0;
};

// The favourites change list and its lock, process-wide: the monitor thread appends a batch at a
// time; the sync controller reads and empties the list under the lock.
std::recursive_mutex& favourites_change_lock();
std::vector<fav_change_t>& favourites_change_list();

class CtrlIEFavMonitor : public Core_Common::Singleton<CtrlIEFavMonitor> {
public:
  // The favourites folder as the store finds it (favourites_folder()); nothing runs yet.
  CtrlIEFavMonitor();
  explicit CtrlIEFavMonitor(std::wstring folder);
  ~CtrlIEFavMonitor();  // stops
  CtrlIEFavMonitor(const CtrlIEFavMonitor&) = delete;
  CtrlIEFavMonitor& operator=(const CtrlIEFavMonitor&) = delete;

  // Installed by the owner before start: the call posted (with the owner key) after each batch.
  void set_changed_target(const void* owner, std::function<void()> handler);

  bool start();  // true also when already running; watching begins with the first resume
  void stop();   // wakes the thread, waits for it, releases the watches and the event
  void resume(); // only while running: opens the folder for notifications when not open
  void pause();  // only while running: closes it; changes while paused are never reported
  bool is_watching() const;
  bool is_running() const { return monitor_thread_handle.running(); }
  const std::wstring& folder() const { return folder_; }

private:
  void monitor_loop();

  Core_Common::thread_basic monitor_thread_handle;
  std::wstring folder_;
  std::mutex stop_mutex_;
  bool stop_ = false;
  mutable std::recursive_mutex handle_mutex_;  // guards the directory watch's open state
  Platform::dir_watch_t watch_;
  std::mutex target_mutex_;
  const void* owner_ = nullptr;
  std::function<void()> handler_;
};

// The one instance, set by the code that creates it and cleared by the code that destroys it.
extern CtrlIEFavMonitor* the_fav_monitor;

}  // namespace Tray_IE
