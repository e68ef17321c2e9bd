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
// in the metadata); symbolic links below the folder are neither followed nor removed; it removes
// only what it manages ("Ravenquill.ini" files, ".url" files holding an address with a scheme, and
// folders left empty by removing those) and of those only what the tree no longer holds; and it
// changes only our own keys in a file, byte for byte keeping the rest.
//
// A file the store changes is replaced whole: the new bytes go into a new file beside it, which is
// then renamed over it (a new item is linked into place only where nothing is). A crash or a kill
// leaves each file with its old bytes or its new ones, never a part of either; after a power cut
// the same holds where the file system orders a rename over a file after the new file's data
// (ext4's default, btrfs). Files are not flushed one by one: at the first sync, which writes an
// identity into every favourite, that would be one flush per favourite.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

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

// What one read saw of the folder: per item its path below the favourites folder, what identifies
// its bytes cheaply (inode, size, modification time; for a folder its inode and its metadata file)
// and the identity the read gave it. A copyable value; copies share the data.
class FolderStamp {
public:
  struct entry_t {
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    uint64_t info_inode = 0;  // folders: their "Ravenquill.ini" (0 when none)
    uint64_t info_size = 0;
    int64_t info_mtime_ns = 0;
    bool directory = false;
    std::string guid;
    bool operator==(const entry_t& o) const;  // same item, unchanged (the guid is not compared)
  };
  bool empty() const;
  size_t size() const;
  // The Links folder was a symbolic link: its toolbar was not read (and is not written).
  bool links_left_alone() const;
  // Path relative to the favourites folder, as file-system bytes ("Links/a.url").
  const entry_t* find(const std::string& relative_path) const;

  struct data_t;
  std::shared_ptr<const data_t> data;
};

// What a write did not do.
struct WriteReport {
  std::vector<std::wstring> failed;           // paths that could not be written/renamed/removed (each also logged)
  std::vector<std::wstring> changed_by_user;  // items that appeared or changed after the read the write is based on; left alone
  bool complete() const { return failed.empty(); }
};

// Reads the folder into tree (from make_default_root). A folder without a Links folder reads with
// an empty toolbar. Anything below the folder that cannot be read (a folder, a ".url" file, a
// metadata file) fails the read with a log line naming it, and tree is the empty node, so that a
// partial tree is never taken for the user's bookmarks. Symbolic links are never followed (a
// linked Links folder reads as an empty toolbar; see FolderStamp::links_left_alone). A name that
// is not UTF-8 is read with its other bytes as Windows-1252. The metadata of an item renamed on
// disk is brought up to date here, and a favourite without an identity gets one written into it,
// from the bytes just read and only while the file is still those bytes (a file made read-only,
// or changed meanwhile, stays as it is); a folder without a metadata file gets one (the folder
// keeps its time); seen receives what this read saw, for a later write.
bool read_favourites(BookmarkNode& tree, FolderStamp* seen = nullptr);
// A read of the folder after an earlier one (earlier: its stamp; earlier_tree: the tree it gave,
// as it gave it or with its nodes normalized): an entry as that read saw it, written before the
// second that read began, is not read again, and its node is moved out of earlier_tree as it is
// there; everything else is read as read_favourites reads it (identities written included). With
// earlier_tree as that read gave it, tree is what read_favourites would give. fresh receives the
// identities of the nodes this read made itself (the others come from earlier_tree). earlier_tree
// is spent: emptied by a read that succeeds, and it may have lost nodes when the read fails.
bool read_favourites_since(const FolderStamp& earlier, BookmarkNode& earlier_tree, BookmarkNode& tree,
                           FolderStamp* seen = nullptr, std::unordered_set<std::string>* fresh = nullptr);
// Whether the folder still holds exactly what the read that gave `stamp` saw, told from the
// file-system data of its entries (names, inodes, sizes, times) without reading a file. An entry
// written in or after the second that read began counts as changed. False when in doubt.
bool favourites_unchanged_since(const FolderStamp& stamp);
// A stamp as bytes, for a later run of the program (the favourites and Links folders it was taken
// in go with it). False for a stamp that has none or whose Links folder was left alone.
bool stamp_to_bytes(const FolderStamp& stamp, std::string& out);
// The stamp those bytes hold; false (stamp unchanged) for damaged bytes, another format, or a stamp
// taken in other favourites or Links folders than today's.
bool stamp_from_bytes(const std::string& bytes, FolderStamp& stamp);
// How many files of the folder the store has read (".url" and metadata files), for tests and
// benchmarks.
uint64_t favourites_files_read();
// Writes only what differs from the folder: unchanged items are not touched, changed ones are
// updated in place (keys and sections that are not ours stay), renamed ones renamed; new items
// are created and updated first, removals come last. Only items that `based_on` saw and that are
// unchanged since are overwritten, renamed or removed; anything else is left alone and listed in
// report->changed_by_user. Without based_on a fresh read is the base. False when anything could
// not be written (listed in report->failed and logged); the write goes on with the other items.
// With read_tree (the tree the read based_on gave, as it gave it or normalized), a folder whose
// whole sub-tree the tree holds as read_tree does, still as that read saw it, is neither listed nor
// changed inside (the folder itself may be moved or renamed): the write costs what differs.
bool write_favourites(const BookmarkNode& tree, WriteReport* report = nullptr, const FolderStamp* based_on = nullptr,
                      const BookmarkNode* read_tree = nullptr);
// The read tree as XML text; the read's result is not tested (a failure gives the empty node's text).
std::string favourites_as_xml();
// Reads the favourites into current; writes new_tree (pausing the change monitor when it is
// watching) unless both trees are valid and equal. An invalid new_tree is never written. With
// based_on, the write is based on that earlier read (see write_favourites): the controller passes
// the stamp of the read its sync started from.
bool apply_to_favourites(const BookmarkNode& new_tree, BookmarkNode& current, WriteReport* report = nullptr,
                         const FolderStamp* based_on = nullptr);

// Adds a node (and its children) under parent as new items, next to what is there (an import).
bool write_node(const std::wstring& parent, const BookmarkNode& node);
bool write_children(const std::wstring& directory, const BookmarkNode& folder);
bool read_folder(const std::wstring& directory, BookmarkNode& node);
bool read_metadata(const std::wstring& file, BookmarkNode& node, const std::wstring& section);
// Makes our keys in the section say what node says, changing only the keys that differ; false
// for a link, a folder or a file made read-only.
bool write_metadata(const BookmarkNode& node, const std::wstring& file, const std::wstring& section);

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
