#pragma once
// CtrlRavenquill, the sync controller of the favourites folder: the tray program's (and the
// `ravenquill` command's) adapter to the core's sync engine. It gives the engine the favourites
// folder as its bookmark source, the stored account and settings, the catalogue's texts, the log
// and the published sync state; the sync rules (when to sync, the first sign-in's question and
// union, the deletion guard, the out-of-step marker, the write based on the read, the notes) are
// the engine's (core/sync/sync_engine.h).
//
// It has no windows: the conflict question and the error notice are interfaces that the front end
// (the tray program, the `ravenquill` command, the tests) implements. Everything runs on the thread
// that pumps the core's queues.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/singleton.h"
#include "core/sync/engine_interfaces.h"
#include "core/sync/sync_engine.h"
#include "tray/app/sync_state.h"
#include "tray/ie/favourites_source.h"

namespace Tray_App {

using MergeMode = Core_Sync::MergeMode;
using Core_Sync::MergeLocalToServer;
using Core_Sync::UseServerReplaceLocal;
using Core_Sync::UseLocalReplaceServer;
using Core_Sync::AbortSignIn;
using InterfaceConflictQuestion = Core_Sync::InterfaceConflictQuestion;
using InterfaceErrorNotice = Core_Sync::InterfaceErrorNotice;
using InterfaceSyncProgress = Core_Sync::InterfaceSyncProgress;
using Note = Core_Sync::Note;
using NotesRefreshObserver = Core_Sync::NotesRefreshObserver;

// Points requests at a service, "host[:port]" (empty: the default service), unless
// RAVENQUILL_SERVICE_HOST overrides it. The next sign-in notices a change: another service is
// another account, with caches of its own.
void use_service_address(const std::wstring& address);

class CtrlRavenquill : public Core_Common::Singleton<CtrlRavenquill>, public Core_Sync::EngineHost {
public:
  // data_folder: the cache folder (empty: the config folder). The sync client module must exist.
  // Sets g_controller while it lives.
  CtrlRavenquill(InterfaceConflictQuestion* question, InterfaceErrorNotice* notice,
                 const std::wstring& data_folder = std::wstring());
  ~CtrlRavenquill() override;
  CtrlRavenquill(const CtrlRavenquill&) = delete;
  CtrlRavenquill& operator=(const CtrlRavenquill&) = delete;

  void set_progress(InterfaceSyncProgress* progress) { engine_->set_progress(progress); }

  // Signs in with the stored account when automatic sign-in is on.
  void start();
  // From "Synchronize Now" and after the account was applied.
  void sign_in_now();
  // Signs in with an account that is not stored (yet): the wizard checks it with the service first.
  void sign_in_with(const std::wstring& user, const std::wstring& password) { engine_->sign_in_now(true, user, password); }
  bool signed_in() const { return engine_->signed_in(); }
  void sign_out() { engine_->sign_out(); }
  // Also done when the controller goes (see SyncEngine::keep_last_read).
  void keep_last_read() { engine_->keep_last_read(); }
  void allow_deletions() { engine_->allow_deletions(); }
  void restore_deletions() { engine_->restore_deletions(); }
  void notes_changed() { engine_->notes_changed(); }

  void load_notes(std::vector<Note>& notes) { engine_->load_notes(notes); }
  bool save_notes(const std::vector<Note>& notes) { return engine_->save_notes(notes); }
  void add_notes_observer(NotesRefreshObserver* observer) { engine_->add_notes_observer(observer); }
  void remove_notes_observer(NotesRefreshObserver* observer) { engine_->remove_notes_observer(observer); }
  static Note new_note();

  SyncState state() const { return engine_->state(); }
  int64_t seconds_to_next_sync() const { return engine_->seconds_to_next_sync(); }
  bool sync_scheduled() const { return engine_->sync_scheduled(); }
  bool folder_out_of_step() const { return engine_->out_of_step(); }
  size_t held_deletions() const { return engine_->held_deletions(); }
  size_t held_total() const { return engine_->held_total(); }
  int64_t changed_bookmarks() const { return engine_->changed_bookmarks(); }
  const std::wstring& last_failure() const { return engine_->last_failure(); }
  int answers_handled() const { return engine_->answers_handled(); }
  int syncs_in_step() const { return engine_->syncs_in_step(); }

  // Favourites changed (posted by the change monitor).
  void on_favourites_changed();

private:
  std::wstring translate(const std::wstring& key) const override;
  void log(const std::wstring& line) override;
  void publish(Core_Sync::SyncState state, bool signed_in, const std::wstring& detail) override;
  std::wstring state_text(Core_Sync::SyncState state) const override;
  std::wstring notice_title() const override;
  Core_Sync::DeletionGuard deletion_guard() const override;

  const char owner_ = 0;  // its address keys the change monitor's posted messages
  Tray_IE::FavouritesSource source_;
  std::unique_ptr<Core_Sync::SyncEngine> engine_;
};

extern CtrlRavenquill* g_controller;

}  // namespace Tray_App
