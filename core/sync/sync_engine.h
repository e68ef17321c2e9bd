#pragma once
// The sync engine of one signed-in account: when the edition's bookmarks are synchronised with the
// account and what happens with each answer. It signs in, asks how to combine the two sides at a
// first sign-in (and commits the union at once), syncs every 300 s and a few seconds after a
// change, writes the service's tree back through the edition's source, publishes the state and
// keeps the notes.
//
// Beyond the plain sequence it never loses a bookmark:
// - a first sign-in's "merge" is a union that matches items by content (no duplicates);
// - bookmarks that were not written completely (a failed or interrupted write, remembered across
//   runs by a marker file in the data folder) are combined as a union at the next sync: what is
//   missing is not taken for the user's deletions;
// - a sync that would delete many of the account's bookmarks stops before committing and waits
//   for the user (allow_deletions, restore_deletions);
// - a service whose history went back or forgot the account is rejoined as a union (the client);
// - the write back is based on the read the sync sent, so what the user saved in between stays
//   and is sent by the next sync; after a failed write the next sync starts from that read.
//
// Trees stay trees: the engine hands the client the tree it read. Everything runs on the thread that
// pumps the core's queues.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/system/error_code.hpp>

#include "core/bookmarks/bookmark_node.h"
#include "core/common/clock.h"
#include "core/common/timer_queue.h"
#include "core/sync/engine_interfaces.h"
#include "core/sync/last_read_file.h"
#include "core/sync/out_of_step_marker.h"

namespace Core_RavenquillClient {
class RavenquillClient;
}

namespace Core_Sync {

class SyncEngine {
public:
  // client: the account's sync client (its completion functions are the engine's while it lives);
  // data_folder: where the client's cache and the marker file live; edition: the client kind.
  SyncEngine(Core_RavenquillClient::RavenquillClient* client, BookmarkSource& source, EngineHost& host,
             const std::wstring& data_folder, int edition);
  ~SyncEngine();
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  void set_question(InterfaceConflictQuestion* question) { question_ = question; }
  void set_notice(InterfaceErrorNotice* notice) { notice_ = notice; }
  void set_progress(InterfaceSyncProgress* progress) { progress_ = progress; }

  // At program start: signs in with the stored account (empty user: none, or automatic sign-in off).
  void start(const std::wstring& user, const std::wstring& password);
  // The user asked for a sync (or applied the account): signs in first when needed. has_account
  // false: nothing stored; whatever was scheduled stops.
  void sign_in_now(bool has_account, const std::wstring& user, const std::wstring& password);
  void sign_out();
  // The user allowed the deletions a held sync (or a held "use local" answer) would make: it runs
  // now and commits them. Only meaningful in WaitingForConfirmation.
  void allow_deletions();
  // The other answer: the account's bookmarks go back (combined with what the edition holds now)
  // and the sync goes on deleting nothing.
  void restore_deletions();
  // The user changed bookmarks (a change that matters) or notes: a sync follows in a few seconds.
  void bookmarks_changed();
  void notes_changed();

  // Before the program ends: keeps what the last read saw beside the cache when its tree is the
  // account's, so the next run's first read looks only at what changed since (nothing when
  // nothing did). Costs nothing when the kept one is still current.
  void keep_last_read();

  void load_notes(std::vector<Note>& notes);
  bool save_notes(const std::vector<Note>& notes);
  void add_notes_observer(NotesRefreshObserver* observer);
  void remove_notes_observer(NotesRefreshObserver* observer);

  SyncState state() const { return state_; }
  bool signed_in() const;
  // The account's tree as last synchronised (empty before the first sign-in).
  const Core_Bookmarks::BookmarkNode& known_tree() const;
  int64_t seconds_to_next_sync() const;  // 0 when none is scheduled
  bool sync_scheduled() const { return sync_timer_ != nullptr; }
  // The bookmarks were not written completely since the last full write (see the marker file).
  bool out_of_step() const;
  size_t held_deletions() const { return held_deletions_; }
  size_t held_total() const { return held_total_; }
  // How many bookmarks the last completed sync (or overwrite) added, changed, moved or removed,
  // on either side; -1 before the first one of this sign-in.
  int64_t changed_bookmarks() const { return changed_bookmarks_; }
  // The last failure's cause in words (transport, unreadable reply, write); empty after success.
  const std::wstring& last_failure() const { return last_failure_; }
  // How many Sync and OverWrite answers have been handled (for front ends that wait for one).
  int answers_handled() const { return answers_handled_; }
  // How many syncs went out knowing the bookmarks in step with the account (no comparison, no guard).
  int syncs_in_step() const { return syncs_in_step_; }

private:
  void set_state(SyncState s, const std::wstring& detail = std::wstring());
  void halt(SyncState s, const std::wstring& detail = std::wstring());
  void error_notice(SyncState s);
  void start_syncing(bool user_initiated);
  void schedule_sync(unsigned seconds, bool user_initiated);
  void sync_now();
  void set_check_timer(const char* name);

  // The bookmarks read, with the notes folder; with guard_tripped, whether sending them would
  // delete enough to need the user's confirmation.
  bool read_local(Core_Bookmarks::BookmarkNode& tree, bool* guard_tripped = nullptr);
  bool write_back(const Core_Bookmarks::BookmarkNode& tree);
  bool account_as_read(const std::string& fingerprint, Core_Bookmarks::BookmarkNode& tree) const;
  // A first read: what an earlier run kept, when its tree is the account's.
  void resume_last_read();
  void rebase_on_sent_tree();

  void on_sign_in_result(boost::system::error_code e);
  void resolve_conflict(int mode);
  void on_sync_result(boost::system::error_code e);
  void on_overwrite_result(boost::system::error_code e);

  bool deletions_need_confirmation(const Core_Bookmarks::BookmarkNode& account, const Core_Bookmarks::BookmarkNode& tree);
  void hold_for_confirmation();
  // A held operation is looked at again (after a change, and every sync interval): it goes on by
  // itself once it would delete nothing.
  void recheck_held();
  // A change the user made: a sync follows in a few seconds (a held one is looked at again).
  void check_soon(const char* name);
  // nothing_new: the answer left the snapshot as it was.
  void count_changes(bool nothing_new);

  void mark_out_of_step(bool on);
  void take_notes_from(const Core_Bookmarks::BookmarkNode& tree);
  Core_Bookmarks::BookmarkNode notes_folder_node();
  std::wstring tr(const wchar_t* key) const { return host_.translate(key); }
  void log(const std::wstring& line) { host_.log(line); }
  void log_failure(const std::wstring& prefix, const boost::system::error_code& e);
  // Why the client's last request failed, in words (the service's own refusal included).
  std::wstring failure_words() const;

  Core_RavenquillClient::RavenquillClient* client_;
  BookmarkSource& source_;
  EngineHost& host_;
  InterfaceConflictQuestion* question_ = nullptr;
  InterfaceErrorNotice* notice_ = nullptr;
  InterfaceSyncProgress* progress_ = nullptr;
  const char owner_ = 0;  // its address keys the engine's posted messages
  Core_Common::timer_handle sync_timer_ = nullptr;
  SyncState state_ = NotSignedIn;
  bool user_initiated_ = false;
  bool allow_deletions_ = false;
  bool held_overwrite_ = false;  // the held operation replaces the account by the local bookmarks
  size_t held_deletions_ = 0;
  size_t held_total_ = 0;
  // The user has not answered a held operation yet: until they do, nothing the account holds is
  // deleted without them, however few.
  bool awaiting_answer_ = false;
  // The account's bookmarks as of the last completed sync, hashes of identity and of title,
  // address and folder: what the next one changed is counted against it.
  std::unordered_map<uint64_t, uint64_t> base_digest_;
  bool base_valid_ = false;
  // The digest was taken from the snapshot as it is now (no merge or rebase touched it since).
  bool base_is_snapshot_ = false;
  int64_t changed_bookmarks_ = -1;
  std::wstring last_failure_;
  int answers_handled_ = 0;
  int syncs_in_step_ = 0;
  std::vector<NotesRefreshObserver*> notes_observers_;
  Core_Common::timestamp_auto next_sync_clock_;
  int64_t next_sync_delay_ = 0;
  // The notes the running sync sent and the snapshot it started from: with the read, the base
  // after a failed write.
  Core_Bookmarks::BookmarkNode sent_notes_;
  int sent_version_ = -1;
  std::string sent_date_;
  OutOfStepMarker marker_;
  // The last read of the bookmarks (normalized, without notes): a read that finds them unchanged
  // reuses it, one that finds changes takes the unchanged nodes from it, a write is told it (what
  // the answer holds as read need not be written), and a sync whose read was unchanged and whose
  // answer was "nothing new" writes nothing.
  Core_Bookmarks::BookmarkNode last_read_;
  bool last_read_valid_ = false;
  bool read_unchanged_ = false;
  LastReadFile last_read_file_;
  bool last_read_kept_ = false;  // the file holds the last read as it is
  // The last sync found its read equal to the account's tree, which its answer left as it was (no
  // merge, write failure, note, sign-in or overwrite since): an unchanged read is in step.
  bool in_step_ = false;
  bool read_in_step() const { return in_step_ && read_unchanged_ && !out_of_step(); }
  // The notes as the notes file holds them, read once (the file is encrypted).
  std::vector<Note> notes_;
  bool notes_loaded_ = false;
};

}  // namespace Core_Sync
