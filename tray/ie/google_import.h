#pragma once
// Import of the user's Google Bookmarks (the XML lookup) as the folder "GBookMarks" in the Links
// folder, where the favourites change monitor sees it like any change and the next sync sends it.
#include <string>

#include "core/bookmarks/bookmark_node.h"

namespace Tray_IE {

enum GoogleImportResult : int {
  GoogleImportOk = 0,
  GoogleImportNotSignedIn = 1,  // the answer was not an XML document (typically the sign-in page)
  GoogleImportFailed = 2,
};

extern const char* const kGoogleFolderGuid;  // "{A1304C1E-50ED-4d52-A1E5-0CB90C979488}"
extern const wchar_t* const kGoogleFolderName;  // "GBookMarks"

// "host[:port]" of the lookup: $RAVENQUILL_GOOGLE_BOOKMARKS_HOST, else the value set, else the
// reference deployment's site ("127.0.0.1:8081").
std::string google_bookmarks_host();
void set_google_bookmarks_host(const std::string& host);
// "host[:port]" of the sign-in page: $RAVENQUILL_GOOGLE_ACCOUNTS_HOST, else the value set, else
// "accounts.google.com".
std::string google_accounts_host();
void set_google_accounts_host(const std::string& host);
// The sign-in page offered when the import gets no document: https://<host>/accounts/ServiceLogin.
std::wstring google_sign_in_address();

// The "GBookMarks" folder made from a downloaded body. Returns GoogleImportOk, NotSignedIn when
// the body is not an XML document, or Failed when it has no "bookmarks" element.
int build_google_folder(const std::string& body, Core_Bookmarks::BookmarkNode& folder);

// Downloads (blocking the calling thread), builds and writes the folder, replacing the one an
// earlier import wrote. A download that fails at the network level is Failed, not NotSignedIn.
int import_google_bookmarks();

}  // namespace Tray_IE
