// The three interfaces: thin adapters between UTF-16 strings and the sync client.
#include "firefox/component/extension.h"

#include <new>
#include <string>

#include "core/bookmarks/bookmark_xml.h"
#include "core/bookmarks/tree_compare.h"
#include "core/bookmarks/tree_merge.h"
#include "core/client/ravenquill_client.h"
#include "core/common/message_queue.h"
#include "core/common/text.h"
#include "core/soap/soap_client.h"
#include "core/sync/deletion_guard.h"
#include "core/sync/out_of_step_marker.h"
#include "firefox/xpcom/xpcom_glue.h"

namespace rq_firefox {

using Core_RavenquillClient::ClientOperation;
using Core_RavenquillClient::the_client;

// The deletion guard's state for this profile: what the held sync would delete, and whether the
// user allowed the next one.
struct held_sync_t {
  // Result of the last deletion check. When hold is set, removed and total are what
  // GetHeldDeletions and GetHeldTotal report.
  Core_Sync::DeletionVerdict verdict;
  // A one-shot permission set by AllowDeletions; Sync clears it after any sync it sends.
  bool allowed = false;
};
// Profile-wide state, reset by SignOut; its address goes to post_message along with the held-sync
// notice.
held_sync_t g_guard;

namespace {

// UTF-16 argument to UTF-8 through the host's conversion.
std::string narrow_arg(const nsAString& text) {
  nsCStringContainer container;
  NS_CStringContainerInit(container);
  std::string out;
  // If conversion fails, out stays empty, so callers receive an empty string rather than an error.
  if (NS_SUCCEEDED(NS_UTF16ToCString(text, NS_CSTRING_ENCODING_UTF8, container))) {
    const char* data = nullptr;
    uint32_t length = NS_CStringGetData(container, &data, nullptr);
    out.assign(data, length);
  }
  // The container is finished on both paths, so whatever the host stored in it is released.
  NS_CStringContainerFinish(container);
  return out;
}

std::wstring wide_arg(const nsAString& text) { return Core_Common::utf8_to_wide(narrow_arg(text)); }

// UTF-8 to UTF-16; malformed bytes become U+FFFD (notes are the user's text, kept as they are).
std::u16string utf8_to_utf16(const std::string& s) {
  std::u16string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    unsigned char b = p[i];
    // The lead byte decides how many continuation bytes follow: 0xxxxxxx none, 110xxxxx one,
    // 1110xxxx two, 11110xxx three. A stray continuation byte, or a byte of 0xF8 and above, gives
    // -1.
    int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
    char32_t c = 0xFFFD;
    // By default one byte is consumed as U+FFFD, so any failure skips only the lead byte and
    // decoding picks up again at the next byte.
    size_t used = 1;
    if (extra == 0) {
      c = b;
    } else if (extra > 0 && n - i > static_cast<size_t>(extra)) {
      // This is reached only when all the continuation bytes fit before the end. The mask 0x3F >>
      // extra keeps the lead byte's payload bits: 5 bits for two-byte forms, 4 for three, 3 for
      // four.
      char32_t v = b & (0x3F >> extra);
      bool ok = true;
      for (int k = 1; k <= extra && ok; ++k) {
        ok = (p[i + k] & 0xC0) == 0x80;
        v = (v << 6) | (p[i + k] & 0x3F);
      }
      // Rejects overlong forms (C0 80 decodes to 0, which is below 0x80), values past U+10FFFF and
      // surrogate code points.
      static const char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
      if (ok && v >= minimum[extra] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
        c = v;
        used = static_cast<size_t>(extra) + 1;
      }
    }
    i += used;
    if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      // Code points above U+FFFF become a surrogate pair; for example, U+1F600 gives 0xD83D then
      // 0xDE00.
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  return out;
}

nsresult set_result(nsAString& result, const std::u16string& text) {
  NS_StringSetData(result, text.c_str(), RQX_NULL_TERMINATED);
  return NS_OK;
}

nsresult set_result_utf8(nsAString& result, const std::string& text) { return set_result(result, utf8_to_utf16(text)); }

// Reference counting of all three classes: plain counts (one thread); at zero the count is set
// to 1 so that the destruction cannot recurse into itself.
template <class C>
nsrefcnt release_object(C* self, int32_t& count) {
  if (--count == 0) {
    // With the count at 1, an AddRef and Release pair run during destruction goes 1 to 2 to 1 and
    // never reaches 0 again.
    count = 1;
    delete self;
    return 0;
  }
  return static_cast<nsrefcnt>(count);
}

}  // namespace

// --- IRavenquillExtension ------------------------------------------------------------------------

NS_IMETHODIMP InterfaceRavenquillExtension::QueryInterface(const nsIID& iid, void** result) {
  static const QITableEntry table[] = {{&IRavenquillExtension::IID, 0}, {&nsISupports::IID, 0}, {nullptr, 0}};
  return NS_TableDrivenQI(static_cast<IRavenquillExtension*>(this), table, iid, result);
}
nsrefcnt InterfaceRavenquillExtension::AddRef() { return static_cast<nsrefcnt>(++refcount_); }
nsrefcnt InterfaceRavenquillExtension::Release() { return release_object(this, refcount_); }

NS_IMETHODIMP InterfaceRavenquillExtension::SetUser(const nsAString& user, const nsAString& password) {
  // Ignored without a client; the credentials go to the client as wide strings.
  if (the_client) the_client->set_user(wide_arg(user), wide_arg(password));
  return NS_OK;
}

NS_IMETHODIMP InterfaceRavenquillExtension::SetService(const nsAString& address) {
  std::string text = Core_Common::wide_to_utf8(wide_arg(address));
  const size_t first = text.find_first_not_of(" \t");
  // Trims spaces and tabs at both ends, so "\t abc " becomes "abc"; all-blank input ends up empty,
  // which selects the default host.
  text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(" \t") - first + 1);
  Core_SOAPClient::set_service_host(text.empty() ? Core_SOAPClient::default_service_host : text);
  if (the_client) the_client->start();  // the servlet from the new address
  return NS_OK;
}

NS_IMETHODIMP InterfaceRavenquillExtension::SetDataFolder(const nsAString& folder) {
  Core_RavenquillClient::data_folder = wide_arg(folder);
  return NS_OK;
}

NS_IMETHODIMP InterfaceRavenquillExtension::GetInfo(IRavenquillInfo** result) {
  if (!result) return NS_ERROR_NULL_POINTER;
  *result = new (std::nothrow) InterfaceRavenquillInfo();
  if (!*result) return NS_ERROR_OUT_OF_MEMORY;
  (*result)->AddRef();
  return NS_OK;
}

NS_IMETHODIMP InterfaceRavenquillExtension::GetLocalNote(IRavenquillLocalNote** result) {
  if (!result) return NS_ERROR_NULL_POINTER;
  *result = new (std::nothrow) InterfaceRavenquillLocalNote();
  if (!*result) return NS_ERROR_OUT_OF_MEMORY;
  (*result)->AddRef();
  return NS_OK;
}

NS_IMETHODIMP InterfaceRavenquillExtension::Overwrite(const nsAString& bookmarks) {
  if (the_client) the_client->overwrite(narrow_arg(bookmarks));
  return NS_OK;
}

namespace {

// The profile's marker lives beside the cache of the data folder in use.
Core_Sync::OutOfStepMarker profile_marker() { return Core_Sync::OutOfStepMarker(Core_RavenquillClient::data_folder); }

}  // namespace

NS_IMETHODIMP InterfaceRavenquillExtension::MarkWriting() {
  Core_Sync::OutOfStepMarker marker = profile_marker();
  // A failed write is only logged; the call still returns NS_OK, as MarkWritten does.
  if (!marker.set(true))
    Core_RavenquillClient::client_log("The marker file " + Core_Common::wide_to_utf8(marker.path()) + " could not be written.");
  return NS_OK;
}

NS_IMETHODIMP InterfaceRavenquillExtension::MarkWritten() {
  Core_Sync::OutOfStepMarker marker = profile_marker();
  if (!marker.set(false))
    Core_RavenquillClient::client_log("The marker file " + Core_Common::wide_to_utf8(marker.path()) + " could not be removed.");
  return NS_OK;
}

NS_IMETHODIMP InterfaceRavenquillExtension::Sync(const nsAString& bookmarks) {
  if (!the_client) return NS_OK;
  Core_Bookmarks::BookmarkNode local;
  // The parse result is not checked; an empty tree is what the branches below test.
  Core_Bookmarks::from_xml_text(narrow_arg(bookmarks), local);
  // There are three paths. A marker left by an unfinished write means both sides are merged.
  // Otherwise a signed-in sync without permission is first checked for deletions. Anything else is
  // sent as given.
  if (the_client->signed_in && !local.empty() && profile_marker().present()) {
    // Our own write into the browser did not finish: what the profile lacks is no deletion. Both
    // sides are combined and sent; the marker goes when the script has written the answer.
    Core_RavenquillClient::client_log("The profile was not written completely; this sync keeps everything of both sides.");
    the_client->merge_local_tree(std::move(local));
    // The merged snapshot is what gets sent, so nothing missing from the profile is deleted on the
    // server.
    local = the_client->snapshot.tree;
  } else if (!g_guard.allowed && the_client->signed_in) {
    // Compares the last snapshot with the browser's tree under default guard settings; the verdict
    // is kept for the getters.
    g_guard.verdict = Core_Sync::judge_deletions(the_client->snapshot.tree, local, Core_Sync::DeletionGuard());
    if (g_guard.verdict.hold) {
      Core_RavenquillClient::client_log("Sync held: it would delete " + std::to_string(g_guard.verdict.removed) + " of " +
                                        std::to_string(g_guard.verdict.total) + " bookmarks; waiting for the user.");
      // Answered like any sync, at the next Poll: nothing was sent.
      Core_Common::post_message(&g_guard, "ravenquill deletions held", [] { notify_sync_held(); });
      // Returning before sync_tree keeps the verdict until a later Sync sends, which happens after
      // AllowDeletions or once the check no longer holds, or until SignOut.
      return NS_OK;
    }
  }
  // One sync spends the permission, and clearing the verdict makes the getters report 0 again.
  g_guard.allowed = false;
  g_guard.verdict = Core_Sync::DeletionVerdict();
  the_client->sync_tree(std::move(local));
  return NS_OK;
}

NS_IMETHODIMP InterfaceRavenquillExtension::AllowDeletions() {
  g_guard.allowed = true;
  return NS_OK;
}

NS_IMETHODIMP InterfaceRavenquillExtension::GetHeldDeletions(int32_t* result) {
  if (!result) return NS_ERROR_NULL_POINTER;
  *result = static_cast<int32_t>(g_guard.verdict.hold ? g_guard.verdict.removed : 0);
  return NS_OK;
}

NS_IMETHODIMP InterfaceRavenquillExtension::GetHeldTotal(int32_t* result) {
  if (!result) return NS_ERROR_NULL_POINTER;
  *result = static_cast<int32_t>(g_guard.verdict.hold ? g_guard.verdict.total : 0);
  return NS_OK;
}

NS_IMETHODIMP InterfaceRavenquillExtension::Reconcile(const nsAString& bookmarks) {
  reconcile_snapshot(narrow_arg(bookmarks));
  return NS_OK;
}

NS_IMETHODIMP InterfaceRavenquillExtension::MatchesSnapshot(const nsAString& bookmarks, bool* result) {
  if (!result) return NS_ERROR_NULL_POINTER;
  *result = the_client && the_client->matches_snapshot(narrow_arg(bookmarks));
  return NS_OK;
}

NS_IMETHODIMP InterfaceRavenquillExtension::MergeLocal(const nsAString& bookmarks) {
  if (the_client) the_client->merge_local(narrow_arg(bookmarks));
  return NS_OK;
}

NS_IMETHODIMP InterfaceRavenquillExtension::Poll() {
  // Runs the queued messages on the calling thread, including the held-sync notice that Sync
  // posts.
  Core_Common::pump();
  return NS_OK;
}

NS_IMETHODIMP InterfaceRavenquillExtension::Update() {
  if (the_client) the_client->update();
  return NS_OK;
}

NS_IMETHODIMP InterfaceRavenquillExtension::SignOut() {
  // Forgets any held sync and any permission before the account signs out.
  g_guard = held_sync_t();
  if (the_client) {
    the_client->sign_out();
    // Notes are deleted on sign-out as well.
    the_client->delete_notes();
  }
  return NS_OK;
}

NS_IMETHODIMP InterfaceRavenquillExtension::DeleteLocalData() {
  if (the_client) {
    // Removes the snapshot and notes but leaves the sign-in in place.
    the_client->delete_snapshot();
    the_client->delete_notes();
  }
  return NS_OK;
}

NS_IMETHODIMP InterfaceRavenquillExtension::Cancel() {
  if (the_client) the_client->cancel();
  return NS_OK;
}

// --- IRavenquillInfo: reads the client at each call; an object that outlives the core reads
// the client's initial values instead of freed memory. ---------------------------------------------

NS_IMETHODIMP InterfaceRavenquillInfo::QueryInterface(const nsIID& iid, void** result) {
  static const QITableEntry table[] = {{&IRavenquillInfo::IID, 0}, {&nsISupports::IID, 0}, {nullptr, 0}};
  return NS_TableDrivenQI(static_cast<IRavenquillInfo*>(this), table, iid, result);
}
nsrefcnt InterfaceRavenquillInfo::AddRef() { return static_cast<nsrefcnt>(++refcount_); }
nsrefcnt InterfaceRavenquillInfo::Release() { return release_object(this, refcount_); }

NS_IMETHODIMP InterfaceRavenquillInfo::GetUserName(nsAString& result) {
  // Without a client each getter returns an empty or initial value: an empty name, false, version
  // -1, empty date, idle status.
  return set_result(result, Core_Common::wide_to_utf16(the_client ? the_client->user_name : std::wstring()));
}

NS_IMETHODIMP InterfaceRavenquillInfo::GetSignedIn(bool* result) {
  if (!result) return NS_ERROR_NULL_POINTER;
  *result = the_client && the_client->signed_in;
  return NS_OK;
}

NS_IMETHODIMP InterfaceRavenquillInfo::GetBookmarks(nsAString& result) {
  std::string xml;
  // An empty snapshot tree gives an empty string rather than XML for an empty tree.
  if (the_client && !the_client->snapshot.tree.empty()) Core_Bookmarks::to_xml_text(the_client->snapshot.tree, xml);
  return set_result_utf8(result, xml);
}

NS_IMETHODIMP InterfaceRavenquillInfo::GetVersion(int32_t* result) {
  if (!result) return NS_ERROR_NULL_POINTER;
  *result = the_client ? the_client->snapshot.version : -1;
  return NS_OK;
}

NS_IMETHODIMP InterfaceRavenquillInfo::GetDate(nsAString& result) {
  return set_result_utf8(result, the_client ? the_client->snapshot.date : std::string());
}

NS_IMETHODIMP InterfaceRavenquillInfo::GetStatus(nsAString& result) {
  return set_result(result, operation_text(the_client ? static_cast<int>(the_client->operation) : 0));
}

// --- IRavenquillLocalNote --------------------------------------------------------------------------

NS_IMETHODIMP InterfaceRavenquillLocalNote::QueryInterface(const nsIID& iid, void** result) {
  static const QITableEntry table[] = {{&IRavenquillLocalNote::IID, 0}, {&nsISupports::IID, 0}, {nullptr, 0}};
  return NS_TableDrivenQI(static_cast<IRavenquillLocalNote*>(this), table, iid, result);
}
nsrefcnt InterfaceRavenquillLocalNote::AddRef() { return static_cast<nsrefcnt>(++refcount_); }
nsrefcnt InterfaceRavenquillLocalNote::Release() { return release_object(this, refcount_); }

NS_IMETHODIMP InterfaceRavenquillLocalNote::GetNotes(nsAString& result) {
  std::string notes;
  // Empty when there is no client.
  if (the_client) the_client->load_notes(notes);
  return set_result_utf8(result, notes);
}

NS_IMETHODIMP InterfaceRavenquillLocalNote::SetNotes(const nsAString& notes) {
  if (the_client) the_client->save_notes(narrow_arg(notes));
  return NS_OK;
}

NS_IMETHODIMP InterfaceRavenquillLocalNote::DeleteNotes() {
  if (the_client) the_client->delete_notes();
  return NS_OK;
}

// --- texts and the Firefox edition's reconcile -----------------------------------------------------

std::u16string status_text(int code) {
  switch (code) {
    // Codes 3, 9 and 10 share the connect-failed text; unlisted codes such as 1 or 4 fall through
    // to the exception text.
    case 0: return u"OK";
    case 2: return u"ravenquill.kernel.status.out_of_date";
    case 3:
    case 9:
    case 10: return u"ravenquill.kernel.status.connect_failed";
    case 5: return u"ravenquill.kernel.status.no_record";
    case 6: return u"ravenquill.kernel.status.invalid_password";
    default: return u"ravenquill.kernel.status.exception";
  }
}

std::u16string operation_text(int operation) {
  switch (static_cast<ClientOperation>(operation)) {
    // Any operation other than Update, Sync and OverWrite, including the 0 used when there is no
    // client, reads as idle.
    case ClientOperation::Update: return u"ravenquill.kernel.status.updating";
    case ClientOperation::Sync: return u"ravenquill.kernel.status.syncing";
    case ClientOperation::OverWrite: return u"ravenquill.kernel.status.overwriting";
    default: return u"ravenquill.kernel.status.idle";
  }
}

void reconcile_snapshot(const std::string& tree_text) {
  // Nothing to reconcile without a snapshot; an unparsable or empty browser tree also leaves the
  // snapshot untouched.
  if (!the_client || the_client->snapshot.tree.empty()) return;
  Core_Bookmarks::BookmarkNode browser;
  if (!Core_Bookmarks::from_xml_text(tree_text, browser) || browser.empty()) return;
  const std::string& submitter = the_client->submit_client_type;
  Core_Bookmarks::BookmarkNode candidate;
  // Only a Firefox-edition client whose last submitter was some other edition merges the browser's
  // tree in; otherwise the candidate is a copy of the snapshot and the browser tree goes unused.
  if (the_client->kind() == Core_Bookmarks::ClientFirefox && submitter != "FIREFOX" && submitter != "WEB")
    Core_Bookmarks::cross_edition_merge(browser, the_client->snapshot.tree, candidate);
  else
    candidate = the_client->snapshot.tree;
  // The flag is set here but never cleared here, so a change noted earlier is kept.
  if (!Core_Bookmarks::trees_equal(candidate, the_client->snapshot.tree)) the_client->local_changed = true;
  // The snapshot is replaced even when the candidate equals it.
  the_client->snapshot.tree = std::move(candidate);
}

}  // namespace rq_firefox
