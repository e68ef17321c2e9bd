/*
 * Implements the bookmark node value: fresh folders, a default ROOT holding the toolbar, menu and
 * unfiled folders, child lookup by guid, the five fixed guids, and conversion between type numbers
 * and their texts. New folders take their creation time from a replaceable clock held in an atomic
 * pointer, falling back to the system time cut to 32 bits.
 */
#include "core/bookmarks/bookmark_node.h"

#include <atomic>
#include <ctime>
#include <utility>

namespace Core_Bookmarks {

const char* const kGuidRoot = "ROOT";
const char* const kGuidToolbar = "BOOKMARK_TOOLBAR";
const char* const kGuidMenu = "BOOKMARK_MENU";
const char* const kGuidUnfiled = "BOOKMARK_UNFILED";
const char* const kGuidNotes = "BOOKMARK_NOTES";

namespace {

int64_t system_seconds() {
  // The stored creation time has always been a 32-bit count; keep that so trees compare alike.
  const int32_t now = static_cast<int32_t>(std::time(nullptr));
  return static_cast<int64_t>(now);
}

// Atomic, so a test setting the source and another thread creating folders do not race.
std::atomic<clock_source_t> g_clock{nullptr};

int64_t now_seconds() {
  const clock_source_t source = g_clock.load();
  return source ? source() : system_seconds();
}

// Indexed by BookmarkType. Slot 0 is the empty text for TypeNone; type_from_text starts at
// TypeFolder, so "" never matches a real type.
const char* const kTypeTexts[] = {"", "folder", "bookmark", "query", "feed", "separator", "note"};

}  // namespace

void set_clock_source(clock_source_t source) { g_clock.store(source); }

bool is_special_guid(const std::string& guid) {
  return guid == kGuidRoot || guid == kGuidToolbar || guid == kGuidMenu || guid == kGuidUnfiled || guid == kGuidNotes;
}

BookmarkNode::BookmarkNode(std::string guid_in, int type_in) : guid(std::move(guid_in)), type(type_in) {}

void BookmarkNode::reset_as_folder() {
  type = TypeFolder;
  guid.clear();
  name.clear();
  description.clear();
  tag.clear();
  keyword.clear();
  url.clear();
  feedurl.clear();
  iconfile.clear();
  // Only the creation time is set; modified stays 0 for a new folder.
  created = now_seconds();
  modified = 0;
  index = 0;
  children.clear();
}

void BookmarkNode::make_default_root() {
  // The reset clears the guid and children first, so a reused node starts empty. The notes folder
  // is not created.
  reset_as_folder();
  guid = kGuidRoot;
  const struct {
    const char* guid;
    const wchar_t* name;
  } folders[] = {
      {kGuidToolbar, L"Bookmarks Toolbar"},
      {kGuidMenu, L"Bookmarks Menu"},
      {kGuidUnfiled, L"Unsorted Bookmarks"},
  };
  for (const auto& f : folders) {
    BookmarkNode child;
    child.reset_as_folder();
    child.guid = f.guid;
    child.name = f.name;
    children.push_back(std::move(child));
  }
}

void BookmarkNode::append_child(const BookmarkNode& node) { children.push_back(node); }

const BookmarkNode* BookmarkNode::find_child(const std::string& g, size_t* position) const {
  for (size_t i = 0; i < children.size(); ++i) {
    if (children[i].guid == g) {
      if (position) *position = i;
      return &children[i];
    }
  }
  return nullptr;
}

BookmarkNode* BookmarkNode::find_child(const std::string& g, size_t* position) {
  // Delegates to the const overload so there is one search; casting away const is sound because
  // this object is not const.
  return const_cast<BookmarkNode*>(static_cast<const BookmarkNode*>(this)->find_child(g, position));
}

bool BookmarkNode::is_special_root() const { return type == TypeFolder && is_special_guid(guid); }

std::string type_to_text(int type) {
  // Range check before indexing the table; for example 7 or -1 gives "".
  if (type < 0 || type > TypeNote) return std::string();
  return kTypeTexts[type];
}

int type_from_text(const std::string& text) {
  if (text.empty()) return TypeNone;
  for (int t = TypeFolder; t <= TypeNote; ++t)
    if (text == kTypeTexts[t]) return t;
  return TypeNone;
}

}  // namespace Core_Bookmarks
