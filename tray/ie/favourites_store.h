#pragma once
// The favourites folder as a bookmark tree, and a bookmark tree written back into it.
//
// Mapping: the folder itself is "BOOKMARK_MENU" (without its Links folder), the Links folder is
// "BOOKMARK_TOOLBAR"; a folder node is a directory with its metadata in "Ravenquill.ini" (section
// "Ravenquill"); a bookmark is a ".url" file with its metadata beside "URL=" in the section
// "InternetShortcut". Queries, feeds, separators and notes are not stored.
//
// The folder is the user's data. The store only ever creates, changes or removes entries below the
// favourites folder; server-sent names are made into safe single file names (the exact title stays
// in the metadata); symbolic links below the folder are neither followed nor removed; and it removes
// only what it manages: "Ravenquill.ini" files, ".url" files holding an address with a scheme, and
// folders left empty by removing those.
#include <cstdint>
#include <string>

#include "core/bookmarks/bookmark_node.h"

namespace Core_Common {
class ActivityLog;
}

namespace Tray_IE {

using Core_Bookmarks::BookmarkNode;

// Where the store's activity-log lines go; null (the default) drops them. Set by the tray program.
void set_favourites_log(Core_Common::ActivityLog* log);

std::wstring favourites_folder();  // empty when unknown
std::wstring links_folder();       // empty when favourites_folder() is

// Reads the folder into tree (from make_default_root). A folder without a Links folder reads with
// an empty toolbar. On failure (no favourites folder, a folder that cannot be listed) tree is the
// empty node, so that a partial tree is never taken for the user's bookmarks.
bool read_favourites(BookmarkNode& tree);
// Removes the managed items, then writes the tree's menu and toolbar folders.
bool write_favourites(const BookmarkNode& tree);
// The read tree as XML text; the read's result is not tested (a failure gives the empty node's text).
std::string favourites_as_xml();
// Reads the favourites into current; writes new_tree (pausing the change monitor when it is
// watching) unless both trees are valid and equal. An invalid new_tree is never written.
bool apply_to_favourites(const BookmarkNode& new_tree, BookmarkNode& current);

bool write_node(const std::wstring& parent, const BookmarkNode& node);
bool write_children(const std::wstring& directory, const BookmarkNode& folder);
bool read_folder(const std::wstring& directory, BookmarkNode& node);
bool read_metadata(const std::wstring& file, BookmarkNode& node, const std::wstring& section);
bool write_metadata(const BookmarkNode& node, const std::wstring& file, const std::wstring& section);
// Returns whether the directory is now empty of everything the store manages.
bool clear_managed_items(const std::wstring& directory);

// A name fit to be one file name: "\/:*?"<>|" and control characters become "-"; a name that is
// empty or only dots and blanks becomes dashes; a name longer than 200 UTF-8 bytes is cut short.
std::wstring sanitize_file_name(const std::wstring& name);
// parent/base+extension, or the first free parent/base~n+extension (n = 1, 2, ...).
std::wstring unique_path(const std::wstring& extension, const std::wstring& parent, const std::wstring& base);
bool read_item_times(const std::wstring& path, BookmarkNode& node);
bool write_item_times(const BookmarkNode& node, const std::wstring& path);
std::string new_guid_text();

// Seconds since 1970 and file time (100 ns since 1601), on the low 32 bits of the seconds.
uint64_t seconds_to_filetime(int64_t seconds);
int64_t filetime_to_seconds(uint64_t filetime);

}  // namespace Tray_IE
