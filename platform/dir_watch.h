#pragma once
// Change notifications for a folder and all its sub-folders, with a wake-up event, for one waiting
// thread. Each change is a full path (the folder path as given, "/", the path below it) and the
// Windows action code: 1 added, 2 removed, 3 modified, 4 old name and 5 new name of a rename (always
// reported as that pair, in that order). Something moved in from outside the folder counts as
// added, something moved out as removed. Sub-folders that appear are watched from then on; what
// they already hold when they appear is reported as added. Symbolic links are not followed below
// the folder.
//
// Thread use: one thread calls wait(); any thread may call open(), close(), signal(). close()
// drops whatever is queued and wakes the waiter, like closing a handle with a request pending.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Platform {

enum dir_change_action { change_added = 1, change_removed = 2, change_modified = 3, change_renamed_old = 4, change_renamed_new = 5 };

struct dir_change_t {
  std::wstring path;
  int action = 0;
};

class dir_watch_t {
public:
  dir_watch_t();
  ~dir_watch_t();
  dir_watch_t(const dir_watch_t&) = delete;
  dir_watch_t& operator=(const dir_watch_t&) = delete;

  // The wake-up event: auto-reset, not signalled when created.
  bool create_event();
  void close_event();
  bool has_event() const;
  void signal();

  // Starts watching (true also when already watching); false when the folder cannot be watched.
  bool open(const std::wstring& folder);
  void close();
  bool is_open() const;
  size_t watch_count() const;  // folders watched now

  // Blocks, without a time limit, until changes arrive or the event is signalled, and appends the
  // changes read (possibly none). False at once when there is no event.
  bool wait(std::vector<dir_change_t>& out);

private:
  struct impl;
  std::unique_ptr<impl> d_;
};

}  // namespace Platform
