#pragma once
// The bookmark file every browser exports and imports ("NETSCAPE-Bookmark-file-1", HTML), read
// into and written from the favourites folder.
//
// The file comes from outside: reading is one linear pass with a size cap, a nesting cap (deeper
// folders are flattened into the deepest one kept), an item cap, and only addresses of the web
// schemes (http, https, ftp, mailto) are taken; "javascript:", "data:" and the like are left out.
// Titles are text, never markup. An import only adds: folders of the same name are merged into,
// a bookmark already there with the same name and address is not added again, and nothing in the
// folder is overwritten or removed.
#include <cstddef>
#include <string>

#include "core/bookmarks/bookmark_node.h"

namespace Tray_IE {

struct netscape_limits_t {
  size_t max_bytes = 32u << 20;
  int max_depth = 32;  // folders below the file's top level
  size_t max_items = 100000;
};

struct netscape_read_t {
  Core_Bookmarks::BookmarkNode menu;     // a folder: everything outside the toolbar folder
  Core_Bookmarks::BookmarkNode toolbar;  // a folder: the items of the file's toolbar folder
  size_t bookmarks = 0;
  size_t folders = 0;
  size_t skipped_addresses = 0;  // bookmarks left out for their address
  size_t flattened_folders = 0;  // folders below the nesting cap
  bool truncated = false;        // the item cap was reached
};

// False (with a reason) when the text is too large or is not a bookmark file.
bool read_netscape_bookmarks(const std::string& bytes, netscape_read_t& out, std::string& error,
                             const netscape_limits_t& limits = netscape_limits_t());

// The file for a tree in the favourites' form (root with "BOOKMARK_TOOLBAR" and "BOOKMARK_MENU");
// the toolbar becomes the file's toolbar folder named toolbar_name.
std::string write_netscape_bookmarks(const Core_Bookmarks::BookmarkNode& tree, const std::wstring& toolbar_name);

struct netscape_import_report_t {
  netscape_read_t read;
  size_t added = 0;       // bookmarks written
  size_t duplicates = 0;  // bookmarks already there
  size_t failed = 0;      // items that could not be written (each logged)
  std::string error;      // why nothing was imported
};

// Adds the file's bookmarks to the favourites folder (its toolbar folder into the Links folder).
// False when the file could not be read or any item could not be written.
bool import_netscape_file(const std::string& path, netscape_import_report_t& report,
                          const netscape_limits_t& limits = netscape_limits_t());

// Writes the favourites as a bookmark file (replacing the file atomically). False when the
// favourites could not be read or the file not written; count gets the bookmarks written.
bool export_netscape_file(const std::string& path, size_t* count, std::string& error);

}  // namespace Tray_IE
