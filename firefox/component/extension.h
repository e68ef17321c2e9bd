#pragma once
// The component's classes. Each object holds only its operation table and a reference count: all
// state lives in the shared core's sync client and in the process-wide values of the module.
#include <cstdint>
#include <string>

#include "firefox/component/ravenquill_interfaces.h"

namespace rq_firefox {

class InterfaceRavenquillExtension final : public IRavenquillExtension {
public:
  InterfaceRavenquillExtension();  // instance accounting: starts the core for the first one

  NS_IMETHOD QueryInterface(const nsIID& iid, void** result) override;
  nsrefcnt AddRef() override;
  nsrefcnt Release() override;

  NS_IMETHOD SetUser(const nsAString& user, const nsAString& password) override;
  NS_IMETHOD SetDataFolder(const nsAString& folder) override;
  NS_IMETHOD GetInfo(IRavenquillInfo** result) override;
  NS_IMETHOD GetLocalNote(IRavenquillLocalNote** result) override;
  NS_IMETHOD Overwrite(const nsAString& bookmarks) override;
  NS_IMETHOD Sync(const nsAString& bookmarks) override;
  NS_IMETHOD Reconcile(const nsAString& bookmarks) override;
  NS_IMETHOD MatchesSnapshot(const nsAString& bookmarks, bool* result) override;
  NS_IMETHOD MergeLocal(const nsAString& bookmarks) override;
  NS_IMETHOD Poll() override;
  NS_IMETHOD Update() override;
  NS_IMETHOD SignOut() override;
  NS_IMETHOD DeleteLocalData() override;
  NS_IMETHOD Cancel() override;
  NS_IMETHOD AllowDeletions() override;
  NS_IMETHOD GetHeldDeletions(int32_t* result) override;
  NS_IMETHOD GetHeldTotal(int32_t* result) override;
  NS_IMETHOD MarkWriting() override;
  NS_IMETHOD MarkWritten() override;
  NS_IMETHOD SetService(const nsAString& address) override;

  virtual ~InterfaceRavenquillExtension();  // the last one stops the core

private:
  int32_t refcount_ = 0;
};

class InterfaceRavenquillInfo final : public IRavenquillInfo {
public:
  NS_IMETHOD QueryInterface(const nsIID& iid, void** result) override;
  nsrefcnt AddRef() override;
  nsrefcnt Release() override;

  NS_IMETHOD GetUserName(nsAString& result) override;
  NS_IMETHOD GetSignedIn(bool* result) override;
  NS_IMETHOD GetBookmarks(nsAString& result) override;
  NS_IMETHOD GetVersion(int32_t* result) override;
  NS_IMETHOD GetDate(nsAString& result) override;
  NS_IMETHOD GetStatus(nsAString& result) override;

  virtual ~InterfaceRavenquillInfo() = default;

private:
  int32_t refcount_ = 0;
};

class InterfaceRavenquillLocalNote final : public IRavenquillLocalNote {
public:
  NS_IMETHOD QueryInterface(const nsIID& iid, void** result) override;
  nsrefcnt AddRef() override;
  nsrefcnt Release() override;

  NS_IMETHOD GetNotes(nsAString& result) override;
  NS_IMETHOD SetNotes(const nsAString& notes) override;
  NS_IMETHOD DeleteNotes() override;

  virtual ~InterfaceRavenquillLocalNote() = default;

private:
  int32_t refcount_ = 0;
};

// Process-wide state of the component.
extern int32_t core_instances;
void start_core();
void stop_core();

// The text a script sees for a completion code and for the operation in flight.
std::u16string status_text(int code);
// Answers a Sync the deletion guard held on the sync topic ("ravenquill.kernel.status.deletions_held").
void notify_sync_held();
std::u16string operation_text(int operation);

// The Firefox edition's operation behind Reconcile: adopt the snapshot into the browser's tree
// unless the snapshot was last submitted by this edition or the web.
void reconcile_snapshot(const std::string& tree_text);

// The component's log file: <state folder>/Ravenquill/<host program name>.log.
std::string component_log_path();

}  // namespace rq_firefox
