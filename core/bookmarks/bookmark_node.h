#pragma once
// One node of a bookmark tree. A tree is a value: copying a node copies its whole sub-tree, and
// there are no parent pointers. The empty node (empty guid, type 0) stands for "no tree".
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Core_Bookmarks {

enum BookmarkType : int {
  TypeNone = 0,
  TypeFolder = 1,
  TypeBookmark = 2,
  TypeQuery = 3,
  TypeFeed = 4,
  TypeSeparator = 5,
  TypeNote = 6,
};

// Fixed guids of the well-known folders.
extern const char* const kGuidRoot;          // "ROOT"
extern const char* const kGuidToolbar;       // "BOOKMARK_TOOLBAR"
extern const char* const kGuidMenu;          // "BOOKMARK_MENU"
extern const char* const kGuidUnfiled;       // "BOOKMARK_UNFILED"
extern const char* const kGuidNotes;         // "BOOKMARK_NOTES"

// True for the five fixed guids above (exact, case-sensitive).
bool is_special_guid(const std::string& guid);

struct BookmarkNode {
  BookmarkNode() = default;
  BookmarkNode(std::string guid, int type);

  std::string guid;         // narrow (ANSI code page)
  int type = TypeNone;      // BookmarkType
  std::wstring name;
  std::wstring description; // a note's content
  std::wstring tag;
  std::wstring keyword;
  std::string url;          // stored form
  std::string feedurl;      // stored form
  std::string iconfile;     // favourites store only; never in the XML form
  int64_t created = 0;      // seconds since 1970-01-01 UTC
  int64_t modified = 0;
  int index = 0;            // position among siblings as read; not written back
  std::vector<BookmarkNode> children;

  bool empty() const { return guid.empty() && type == TypeNone; }

  // An empty folder created now.
  void reset_as_folder();
  // "ROOT" holding the toolbar, menu and unfiled folders, in that order.
  void make_default_root();
  void append_child(const BookmarkNode& node);
  // First direct child with exactly this guid; its 0-based position in *index when found.
  BookmarkNode* find_child(const std::string& guid, size_t* index = nullptr);
  const BookmarkNode* find_child(const std::string& guid, size_t* index = nullptr) const;
  bool is_special_root() const;
};

// "folder", "bookmark", ...; unknown values give "" and unknown texts (any case other than the
// table's) give TypeNone.
std::string type_to_text(int type);
int type_from_text(const std::string& text);

// Seconds since 1970 used for new folders. Tests may replace the source.
using clock_source_t = int64_t (*)();
void set_clock_source(clock_source_t source);  // nullptr restores the system clock

}  // namespace Core_Bookmarks
