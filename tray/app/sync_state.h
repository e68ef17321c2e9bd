#pragma once
// The published sync state: its value, the signed-in flag, the last successful sync, the detail
// text and the observers that show them. No GUI; the pictures belong to the tray program.
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "core/common/singleton.h"
#include "core/sync/sync_states.h"

namespace Tray_App {

// The states are the engine's (core/sync/sync_states.h).
using SyncState = Core_Sync::SyncState;
using Core_Sync::NotSignedIn;
using Core_Sync::WaitingForSync;
using Core_Sync::Syncing;
using Core_Sync::SyncOk;
using Core_Sync::ServerError;
using Core_Sync::IncorrectPassword;
using Core_Sync::ClientOutOfDate;
using Core_Sync::ConnectionFailed;
using Core_Sync::BookmarkWritingFailed;
using Core_Sync::WaitingForConfirmation;
using Core_Sync::BookmarkReadingFailed;

class CtrlSyncState_CallbBack {
public:
  virtual ~CtrlSyncState_CallbBack() = default;
  virtual void state_changed() = 0;
};

// Wall clock for the last-sync time (seconds since 1970); tests set their own, null restores.
using wall_clock_fn = std::time_t (*)();
void set_wall_clock_source(wall_clock_fn fn);
std::time_t wall_now();

class CtrlSyncState : public Core_Common::Singleton<CtrlSyncState> {
public:
  // Sets the process-wide pointer g_sync_state while it lives.
  CtrlSyncState();
  ~CtrlSyncState();
  CtrlSyncState(const CtrlSyncState&) = delete;
  CtrlSyncState& operator=(const CtrlSyncState&) = delete;

  // Stores state and flag, updates the last successful sync (set by SyncOk; cleared by
  // NotSignedIn only: a failure does not undo the last success) and the detail text, then calls
  // every observer in order. detail: shown as the detail text when not empty; otherwise the
  // default ("Bookmark Changed" while WaitingForSync, else "N/A"). changed: how many bookmarks the
  // last completed sync changed (negative: none completed since the sign-in).
  void publish(SyncState state, bool signed_in, const std::wstring& detail = std::wstring(), int64_t changed = -1);

  void add_observer(CtrlSyncState_CallbBack* observer);
  void remove_observer(CtrlSyncState_CallbBack* observer);

  SyncState state() const { return state_; }
  bool signed_in() const { return signed_in_; }
  bool has_last_sync() const { return has_last_sync_; }

  // Translated text of a state; empty for values outside the enum.
  static std::wstring state_text(int state);
  // "%Y-%m-%d %H:%M:%S" local time of the last successful sync, or "N/A".
  std::wstring last_sync_text() const;
  // "sync ok N min ago" / "sync ok N sec ago" (translated), or "N/A" without a last sync.
  std::wstring elapsed_text() const;
  const std::wstring& detail_text() const { return detail_; }
  // What the sync had to say beyond its state (a failure's cause, a held sync's question); empty
  // when nothing.
  const std::wstring& message() const { return message_; }
  // The count of bookmarks the last completed sync changed, or "N/A".
  std::wstring changed_text() const;

private:
  SyncState state_ = NotSignedIn;
  bool signed_in_ = false;
  bool has_last_sync_ = false;
  std::time_t last_sync_wall_ = 0;  // for the displayed date
  uint64_t last_sync_ms_ = 0;       // monotonic, for the elapsed time (immune to clock changes)
  std::wstring detail_;
  std::wstring message_;
  int64_t changed_ = -1;
  std::vector<CtrlSyncState_CallbBack*> observers_;
};

extern CtrlSyncState* g_sync_state;

}  // namespace Tray_App
