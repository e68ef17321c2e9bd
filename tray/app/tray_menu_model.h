#pragma once
// The tray menus as data: the command menu's rows, the bookmarks menu built from a favourites
// tree, and the product's web pages. The tray icon turns the descriptors into toolkit menus.
#include <string>
#include <vector>

#include "core/bookmarks/bookmark_node.h"
#include "tray/app/web_pages.h"  // page_address: the pages the menus open

namespace Tray_App {

enum TrayCommand : int {
  ID_WELCOME_PAGE = 11000,
  ID_SYNC_NOW = 11001,
  ID_NOTES = 11002,
  ID_MANAGE_BOOKMARKS = 11003,
  ID_IMPORT_GOOGLE = 11004,
  ID_SETTINGS = 11005,
  ID_ABOUT = 11006,
  ID_EXIT = 11007,
  ID_FIRST_BOOKMARK = 11008,
  ID_LAST_BOOKMARK = 13008,
  ID_EMPTY = 13009,
  // Shown only while a sync waits for the user to allow its deletions.
  ID_ALLOW_DELETIONS = 13010,
  ID_IMPORT_FILE = 13011,
  ID_EXPORT_FILE = 13012,
  // The bookmarks menu as an entry of the one menu a panel shows.
  ID_FAVOURITES = 13013,
};

struct menu_item_t {
  enum Kind { Normal, Check, Separator } kind = Normal;
  int id = 0;
  std::wstring label;  // translated
  std::vector<menu_item_t> children;  // a sub-menu when not empty
  bool checked = false;
  bool enabled = true;
};

// One entry of the bookmarks menu's list: a bookmark (count 0, its address in display form) or
// the "Open All" of a folder (count = its bookmarks, the entries just before it).
struct bookmark_entry_t {
  std::wstring url;
  int count = 0;
};

struct bookmarks_menu_t {
  std::vector<menu_item_t> items;
  std::vector<bookmark_entry_t> entries;  // entry i belongs to id ID_FIRST_BOOKMARK + i
};

// The bookmarks menu of a favourites tree: "Links" (the toolbar folder, "Empty" when it has no
// item) first, then the menu folder's items; sub-folders before bookmarks; "Open All" after the
// bookmarks of every sub-folder. Ids beyond ID_LAST_BOOKMARK do nothing when chosen.
bookmarks_menu_t build_bookmarks_menu(const Core_Bookmarks::BookmarkNode& tree);

// The addresses an item id opens (one, or a folder's for "Open All"); empty for none.
std::vector<std::wstring> addresses_of(const bookmarks_menu_t& menu, int id);

// The command menu; signed_in enables Notes and the import, notes_shown checks Notes,
// confirm_deletions adds the entry that allows a held sync. Synchronize Now is enabled while
// signed in or while an account is stored (signed out, the account is forgotten: nothing to sync).
std::vector<menu_item_t> command_menu(bool signed_in, bool notes_shown, bool confirm_deletions,
                                      bool account_stored = false);

// The one menu of a panel that shows a single menu: the bookmarks menu as a sub-menu entry
// (disabled when it has no item) and a separator, then the command menu's entries in their order.
std::vector<menu_item_t> panel_menu(const std::vector<menu_item_t>& commands, const bookmarks_menu_t& bookmarks);

}  // namespace Tray_App
