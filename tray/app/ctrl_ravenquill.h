#pragma once
// CtrlRavenquill, the sync controller: when the favourites folder is synchronised with the account
// and what happens with each answer. It signs in with the stored account, asks how to combine the
// two sides at a first sign-in, syncs every 300 s and a few seconds after a change, writes the
// server's tree back into the folder, publishes the sync state and keeps the notes.
//
// It has no windows: the conflict question and the error notice are interfaces that the front end
// (the tray program, the `ravenquill` command, the tests) implements. Everything runs on the thread
// that pumps the core's queues.
//
// Beyond the plain sequence it never loses a bookmark:
// - a first sign-in's "merge" is a union that matches items by content (no duplicates);
// - a folder that was not written completely (a failed or interrupted write, remembered across runs
//   by a marker file) is combined as a union at the next sync: what is missing from it is not
//   taken for the user's deletions;
// - a sync that would delete many of the account's bookmarks stops before committing and waits
//   for the user's confirmation;
// - the write back into the folder is based on the read the sync sent, so what the user saved in
//   between stays and is sent by the next sync.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "core/bookmarks/bookmark_node.h"
#include "core/common/clock.h"
#include "core/common/singleton.h"
#include "core/common/timer_queue.h"
#include "tray/app/sync_state.h"
#include "tray/ie/favourites_store.h"

namespace Tray_App {

// Answers of the conflict question at a first sign-in whose folder differs from the account.
enum MergeMode : int {
  MergeLocalToServer = 0,  // a union of both sides
  UseServerReplaceLocal = 1,
  UseLocalReplaceServer = 2,
  AbortSignIn = 3,
};

class InterfaceConflictQuestion {
public:
  virtual ~InterfaceConflictQuestion() = default;
  // Runs modally; returns a MergeMode.
  virtual int ask_merge_mode(const std::wstring& title) = 0;
};

class InterfaceErrorNotice {
public:
  virtual ~InterfaceErrorNotice() = default;
  virtual void show_error(const std::wstring& title, const std::wstring& text) = 0;
};

// Optional: what the controller is busy with, for a progress display (texts translated).
class InterfaceSyncProgress {
public:
  virtual ~InterfaceSyncProgress() = default;
  virtual void phase(const std::wstring& text) = 0;  // empty: done
};

struct Note {
  std::wstring content;
  std::wstring title;
  std::string id;
};

class NotesRefreshObserver {
public:
  virtual ~NotesRefreshObserver() = default;
  virtual void refresh() = 0;
};

class CtrlRavenquill : public Core_Common::Singleton<CtrlRavenquill> {
public:
  // data_folder: the cache folder (empty: the config folder). Sets the client's edition and
  // callbacks; the sync client module must exist. Sets g_controller while it lives.
  CtrlRavenquill(InterfaceConflictQuestion* question, InterfaceErrorNotice* notice,
                 const std::wstring& data_folder = std::wstring());
  ~CtrlRavenquill();
  CtrlRavenquill(const CtrlRavenquill&) = delete;
  CtrlRavenquill& operator=(const CtrlRavenquill&) = delete;

  void set_progress(InterfaceSyncProgress* progress) { progress_ = progress; }

  // Signs in with the stored account when automatic sign-in is on.
  void start();
  // From "Synchronize Now" and after the account was applied.
  void sign_in_now();
  void sign_out();
  // The user allowed the deletions a held sync (or a held "use local" answer) would make: it runs
  // now and commits them. Only meaningful in WaitingForConfirmation.
  void allow_deletions();
  // The other answer: the account's bookmarks go back into the folder (combined with what the
  // folder holds now) and the sync goes on deleting nothing.
  void restore_deletions();
  void notes_changed();

  void load_notes(std::vector<Note>& notes);
  bool save_notes(const std::vector<Note>& notes);
  void add_notes_observer(NotesRefreshObserver* observer);
  void remove_notes_observer(NotesRefreshObserver* observer);
  static Note new_note();

  SyncState state() const { return state_; }
  // Seconds until the scheduled sync; 0 when none is scheduled.
  int64_t seconds_to_next_sync() const;
  bool sync_scheduled() const { return sync_timer_ != nullptr; }
  // The folder was not written completely since the last full write (see the marker file).
  bool folder_out_of_step() const;
  // Deletions the held sync would make, and the account's bookmarks (for the confirmation text).
  size_t held_deletions() const { return held_deletions_; }
  size_t held_total() const { return held_total_; }
  // The last failure's cause in words (transport, unreadable reply, write); empty after success.
  const std::wstring& last_failure() const { return last_failure_; }
  // How many Sync and OverWrite answers have been handled (for front ends that wait for one).
  int answers_handled() const { return answers_handled_; }

  // Favourites changed (posted by the change monitor).
  void on_favourites_changed();

private:
  void set_state(SyncState s, const std::wstring& detail = std::wstring());
  void halt(SyncState s, const std::wstring& detail = std::wstring());
  void error_notice(SyncState s);
  void start_syncing(bool user_initiated);
  void schedule_sync(unsigned seconds, bool user_initiated);
  void sync_now();
  void check_changed();
  void set_check_timer(const char* name);

  // The folder read as a tree (with the notes folder), its text and the read's stamp; with
  // guard_tripped, whether sending it would delete enough to need the user's confirmation.
  bool read_local(std::string& text, bool* guard_tripped = nullptr);
  bool write_back(const Core_Bookmarks::BookmarkNode& tree);
  // After a write of a sync's answer failed: the next sync starts from what the folder held.
  void rebase_on_sent_tree();
  void resume_monitor();
  void pause_monitor();

  void on_sign_in_result(boost::system::error_code e);
  void resolve_conflict(int mode);
  void on_sync_result(boost::system::error_code e);
  void on_overwrite_result(boost::system::error_code e);

  // The mass-deletion guard for a commit of `tree` over the account's `server` tree.
  bool deletions_need_confirmation(const Core_Bookmarks::BookmarkNode& server, const Core_Bookmarks::BookmarkNode& tree);
  void hold_for_confirmation();

  void mark_folder_out_of_step(bool on);
  void take_notes_from(const Core_Bookmarks::BookmarkNode& tree);
  Core_Bookmarks::BookmarkNode notes_folder_node();
  void log(const std::wstring& line);
  void log_failure(const std::wstring& prefix, const boost::system::error_code& e);

  InterfaceConflictQuestion* question_;
  InterfaceErrorNotice* notice_;
  InterfaceSyncProgress* progress_ = nullptr;
  const char owner_ = 0;  // its address keys the controller's posted messages
  Core_Common::timer_handle sync_timer_ = nullptr;
  SyncState state_ = NotSignedIn;
  bool user_initiated_ = false;
  bool allow_deletions_ = false;
  bool held_overwrite_ = false;  // the held operation replaces the account by the folder
  size_t held_deletions_ = 0;
  size_t held_total_ = 0;
  std::wstring last_failure_;
  int answers_handled_ = 0;
  std::vector<NotesRefreshObserver*> notes_observers_;
  Core_Common::timestamp_auto next_sync_clock_;
  int64_t next_sync_delay_ = 0;
  // The read the running sync sent: the write back is based on it.
  std::string sent_text_;
  int sent_version_ = -1;  // the snapshot the running sync started from
  std::string sent_date_;
  Tray_IE::FolderStamp sent_stamp_;
  std::wstring marker_path_;
};

extern CtrlRavenquill* g_controller;

}  // namespace Tray_App
