#pragma once
// The component's three scriptable interfaces as the host sees them. The slot order, the argument
// and result types and the interface IDs are fixed: a script host calls them by slot.
#include <cstdint>

#include "firefox/xpcom/xpcom_base.h"
#include "firefox/xpcom/xpcom_strings.h"

// {54dda7a6-a0ed-42e5-9fee-0447c46525b6}
#define RAVENQUILL_EXTENSION_CID \
  { 0x54dda7a6, 0xa0ed, 0x42e5, { 0x9f, 0xee, 0x04, 0x47, 0xc4, 0x65, 0x25, 0xb6 } }
#define RAVENQUILL_EXTENSION_CLASSNAME "RavenquillExtension"
#define RAVENQUILL_EXTENSION_CONTRACTID "@ravenquill.org/RavenquillExtension;1"

// {5903225a-ca0d-4b10-98e0-4f45d2795a2d}
class IRavenquillInfo : public nsISupports {
public:
  RQX_IID(IID, 0x5903225a, 0xca0d, 0x4b10, 0x98, 0xe0, 0x4f, 0x45, 0xd2, 0x79, 0x5a, 0x2d);
  NS_IMETHOD GetUserName(nsAString& result) = 0;
  NS_IMETHOD GetSignedIn(bool* result) = 0;
  NS_IMETHOD GetBookmarks(nsAString& result) = 0;
  NS_IMETHOD GetVersion(int32_t* result) = 0;
  NS_IMETHOD GetDate(nsAString& result) = 0;
  NS_IMETHOD GetStatus(nsAString& result) = 0;
};

// {47e89fb9-6e87-449a-b8b0-ada9fc049c72}
class IRavenquillLocalNote : public nsISupports {
public:
  RQX_IID(IID, 0x47e89fb9, 0x6e87, 0x449a, 0xb8, 0xb0, 0xad, 0xa9, 0xfc, 0x04, 0x9c, 0x72);
  NS_IMETHOD GetNotes(nsAString& result) = 0;
  NS_IMETHOD SetNotes(const nsAString& notes) = 0;
  NS_IMETHOD DeleteNotes() = 0;
};

// {5d8f834e-2748-407f-9a21-005c66933f4b}
class IRavenquillExtension : public nsISupports {
public:
  RQX_IID(IID, 0x5d8f834e, 0x2748, 0x407f, 0x9a, 0x21, 0x00, 0x5c, 0x66, 0x93, 0x3f, 0x4b);
  NS_IMETHOD SetUser(const nsAString& user, const nsAString& password) = 0;
  NS_IMETHOD SetDataFolder(const nsAString& folder) = 0;
  NS_IMETHOD GetInfo(IRavenquillInfo** result) = 0;
  NS_IMETHOD GetLocalNote(IRavenquillLocalNote** result) = 0;
  NS_IMETHOD Overwrite(const nsAString& bookmarks) = 0;
  NS_IMETHOD Sync(const nsAString& bookmarks) = 0;
  NS_IMETHOD Reconcile(const nsAString& bookmarks) = 0;
  NS_IMETHOD MatchesSnapshot(const nsAString& bookmarks, bool* result) = 0;
  NS_IMETHOD MergeLocal(const nsAString& bookmarks) = 0;
  NS_IMETHOD Poll() = 0;
  NS_IMETHOD Update() = 0;
  NS_IMETHOD SignOut() = 0;
  NS_IMETHOD DeleteLocalData() = 0;
  NS_IMETHOD Cancel() = 0;
  // The deletion guard: a Sync that would delete many of the account's bookmarks (or all) is held
  // and answered "ravenquill.kernel.status.deletions_held"; AllowDeletions lets the next Sync go.
  NS_IMETHOD AllowDeletions() = 0;
  NS_IMETHOD GetHeldDeletions(int32_t* result) = 0;  // bookmarks the held Sync would delete
  NS_IMETHOD GetHeldTotal(int32_t* result) = 0;      // of that many on the account
  // The script writes the account's bookmarks into the browser between these two: a write that does
  // not end with MarkWritten (a failure, a crash, a closed browser) leaves the profile out of step,
  // remembered in the data folder, and the next Sync combines both sides instead of taking what is
  // missing for the user's deletions.
  NS_IMETHOD MarkWriting() = 0;
  NS_IMETHOD MarkWritten() = 0;
  // The service ("host[:port]"; empty: the default) the next SetUser signs in to, unless
  // RAVENQUILL_SERVICE_HOST overrides it. The same name on another service is another account:
  // the cache of one is never used for the other.
  NS_IMETHOD SetService(const nsAString& address) = 0;
};
