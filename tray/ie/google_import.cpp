/*
 * Downloads the bookmarks lookup as XML over HTTP, turns it into one folder of bookmarks, and puts
 * that folder on the favourites toolbar. The two host names come from an environment variable when
 * it is set and non-empty, otherwise from process-wide settings guarded by one mutex.
 * import_google_bookmarks passes the body to build_google_folder, then reads the favourites tree,
 * swaps in the new folder and writes the tree back. build_google_folder can also be called alone,
 * since it only parses a body and touches no files.
 */
#include "tray/ie/google_import.h"

#include <algorithm>
#include <sys/stat.h>

#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <mutex>

#include "core/bookmarks/url_forms.h"
#include "core/common/http.h"
#include "core/common/log.h"
#include "core/common/text.h"
#include "core/common/xml_node.h"
#include "tray/ie/favourites_store.h"

namespace Tray_IE {

using Core_Bookmarks::BookmarkNode;
using Core_Common::xml_node_t;

const char* const kGoogleFolderGuid = "{A1304C1E-50ED-4d52-A1E5-0CB90C979488}";
const wchar_t* const kGoogleFolderName = L"GBookMarks";

namespace {

// One mutex guards both settings. Function-local statics are built on first call, so they are
// constructed even when a setter runs during another file's static initialisation.
std::mutex& host_mutex() {
  static std::mutex m;
  return m;
}
std::string& bookmarks_host_setting() {
  static std::string s = "127.0.0.1:8081";
  return s;
}
std::string& accounts_host_setting() {
  static std::string s = "accounts.google.com";
  return s;
}

std::string host_from(const char* env_name, std::string& setting) {
  // The environment wins over any value that was set, and it is read without the lock. An empty
  // variable counts as unset.
  if (const char* env = std::getenv(env_name); env && *env) return env;
  std::lock_guard<std::mutex> g(host_mutex());
  return setting;
}

}  // namespace

std::string google_bookmarks_host() { return host_from("RAVENQUILL_GOOGLE_BOOKMARKS_HOST", bookmarks_host_setting()); }
void set_google_bookmarks_host(const std::string& host) {
  std::lock_guard<std::mutex> g(host_mutex());
  bookmarks_host_setting() = host;
}
std::string google_accounts_host() { return host_from("RAVENQUILL_GOOGLE_ACCOUNTS_HOST", accounts_host_setting()); }
void set_google_accounts_host(const std::string& host) {
  std::lock_guard<std::mutex> g(host_mutex());
  accounts_host_setting() = host;
}

std::wstring google_sign_in_address() {
  return L"https://" + Core_Common::utf8_to_wide(google_accounts_host()) + L"/accounts/ServiceLogin";
}

int build_google_folder(const std::string& body, BookmarkNode& folder) {
  // The text is read as the program's own encoding whatever the document declares: the
  // declaration goes before parsing.
  std::string text = body;
  // A UTF-8 byte order mark is dropped first, so a declaration that follows it is still
  // recognised.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  if (text.compare(0, 5, "<?xml") == 0) {
    const size_t end = text.find("?>");
    // An unterminated declaration removes the whole text. The empty check below then turns that
    // into NotSignedIn.
    text.erase(0, end == std::string::npos ? text.size() : end + 2);
  }
  if (Core_Common::ansi_to_wide(text).empty()) return GoogleImportNotSignedIn;
  xml_node_t doc;
  // A body that does not parse, or has no root name, is taken for a non-XML answer such as a
  // sign-in page.
  if (!doc.parse(text) || doc.name.empty()) return GoogleImportNotSignedIn;
  // A sign-in page that happens to be well-formed is still a page, not the lookup's document.
  std::wstring element = doc.name;
  // Lower-casing lets a root of "HTML" or "Html" match as well.
  for (auto& c : element) c = static_cast<wchar_t>(std::towlower(c));
  if (element == L"html") return GoogleImportNotSignedIn;
  const xml_node_t* bookmarks = doc.child(L"bookmarks");
  // A well-formed document without a bookmarks child is Failed, not NotSignedIn.
  if (!bookmarks) return GoogleImportFailed;

  folder = BookmarkNode(kGoogleFolderGuid, Core_Bookmarks::TypeFolder);
  folder.name = kGoogleFolderName;
  for (const xml_node_t* b : bookmarks->children) {
    if (b->name != L"bookmark") continue;
    const xml_node_t* url = b->child(L"url");
    const xml_node_t* title = b->child(L"title");
    // An entry that lacks either a url or a title is skipped silently.
    if (!url || !title) continue;
    BookmarkNode mark(new_guid_text(), Core_Bookmarks::TypeBookmark);
    mark.name = title->text_wide();
    mark.url = Core_Bookmarks::stored_url(url->text_wide());
    const xml_node_t* labels = b->child(L"labels");
    const xml_node_t* label = labels ? labels->child(L"label") : nullptr;
    if (!label) {
      folder.append_child(mark);
      continue;
    }
    const std::wstring name = label->text_wide();
    // A label element with empty text drops the bookmark entirely; it is not placed at the top
    // level.
    if (name.empty()) continue;
    BookmarkNode* target = nullptr;
    // Only direct child folders are searched, so two bookmarks labelled "news" share one "news"
    // subfolder.
    for (auto& c : folder.children)
      if (c.type == Core_Bookmarks::TypeFolder && c.name == name) {
        target = &c;
        break;
      }
    if (!target) {
      BookmarkNode sub(new_guid_text(), Core_Bookmarks::TypeFolder);
      sub.name = name;
      folder.append_child(sub);
      // The pointer is used only in this iteration, before anything else is appended to folder.
      target = &folder.children.back();
    }
    target->append_child(mark);
  }
  return GoogleImportOk;
}

int import_google_bookmarks() {
  Core_Common::HTTP::http_request_t request;
  request.url = "http://" + google_bookmarks_host() + "/bookmarks/lookup?output=xml";
  Core_Common::HTTP::http_progress_t progress;
  Core_Common::HTTP::http_response_t response;
  // The lock and abort flag are local and never set, so nothing can cancel the request, and the
  // call blocks until it ends.
  std::recursive_mutex lock;
  std::atomic<bool> abort{false};
  Core_Common::HTTP::http_perform(progress, response, request, lock, abort);
  if (response.error) {
    // Not the sign-in page: nothing came back at all.
    Core_Common::log("Google Bookmarks download failed: " + response.error_text, Core_Common::LOG_WARNING,
                     Core_Common::LOG_HTTP_CLIENT);
    return GoogleImportFailed;
  }
  BookmarkNode folder;
  const int built = build_google_folder(response.body, folder);
  if (built != GoogleImportOk) return built;

  const std::wstring links = links_folder();
  if (links.empty()) return GoogleImportFailed;
  std::error_code ec;
  if (!std::filesystem::is_directory(Core_Common::wide_to_utf8(links), ec)) {
    std::filesystem::create_directories(Core_Common::wide_to_utf8(links), ec);
    if (ec) return GoogleImportFailed;
  }
  // The download replaces the earlier one: the toolbar's folder of that name takes the new
  // content (keeping its identity), and the store's write changes only what differs, removes only
  // what it manages and follows no symbolic link.
  BookmarkNode tree;
  FolderStamp seen;
  // seen records the state at read time and is passed unchanged to write_favourites together with
  // the edited tree.
  if (!read_favourites(tree, &seen)) return GoogleImportFailed;
  BookmarkNode* toolbar = tree.find_child(Core_Bookmarks::kGuidToolbar);
  if (!toolbar) return GoogleImportFailed;
  // Only the first toolbar folder with this name is replaced. Any later duplicates stay as they
  // are.
  auto previous = std::find_if(toolbar->children.begin(), toolbar->children.end(), [](const BookmarkNode& n) {
    return n.type == Core_Bookmarks::TypeFolder && n.name == kGoogleFolderName;
  });
  if (previous != toolbar->children.end()) {
    folder.guid = previous->guid;
    *previous = std::move(folder);
  } else {
    toolbar->children.push_back(std::move(folder));
  }
  WriteReport report;
  if (!write_favourites(tree, &report, &seen)) return GoogleImportFailed;
  return GoogleImportOk;
}

}  // namespace Tray_IE
