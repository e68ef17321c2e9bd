#pragma once
// What the favourites store's files share: the metadata keys and their forms, a read of the folder
// (its items and what a write needs of them), the helpers of names and paths. Internal to the store.
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/bookmarks/bookmark_node.h"
#include "platform/ini_file.h"
#include "tray/ie/fav_monitor.h"
#include "tray/ie/favourites_store.h"

namespace Tray_IE {
namespace detail {

namespace fs = std::filesystem;

constexpr wchar_t kInfoFile[] = L"Ravenquill.ini";
constexpr wchar_t kFolderSection[] = L"Ravenquill";
constexpr wchar_t kUrlSection[] = L"InternetShortcut";
constexpr size_t kMaxNameBytes = 200;  // room left for "~n" and ".url" within a file name

// ---- paths and the log (favourites_store.cpp) ----------------------------------------------

void log_line(const std::wstring& text);
// Conditions that last (a linked folder, an old name) are logged once, not at every sync.
void log_once(const std::wstring& text);
enum class entry_kind { missing, directory, regular, other };
entry_kind kind_of(const fs::path& p, bool follow);
bool is_directory(const std::wstring& path);
std::wstring strip_trailing_slashes(std::wstring s);
bool has_scheme(const std::string& url);
// Characters XML cannot carry become "_", as the text conversions do for everything read.
std::wstring xml_clean(std::wstring s);
// Values written as they are (addresses, identifiers) must stay on their line.
std::wstring escape_controls(const std::wstring& s);
std::wstring escaped(const std::wstring& text);
fs::path resolved(const fs::path& p);
// unique_path, also passing over one reserved path (resolved) that does not exist yet.
std::wstring unique_path_in(const std::wstring& extension, const std::wstring& parent, const std::wstring& base,
                            const fs::path* reserved);
bool parse_filetime(const std::wstring& text, uint64_t& out);
// The favourites folder when it exists; otherwise false and a log line.
bool existing_favourites_folder(std::wstring& fav);

template <class F>
auto with_monitor_paused(F&& f) -> decltype(f()) {
  CtrlIEFavMonitor* monitor = the_fav_monitor;
  bool paused = monitor != nullptr && monitor->is_watching();
  if (paused) monitor->pause();
  auto result = f();
  if (paused) monitor->resume();
  return result;
}

// ---- metadata keys (favourites_metadata.cpp) -----------------------------------------------

enum meta_key { kUrl, kGuid, kOriginalName, kFileName, kDescription, kKeyword, kTag, kCreated, kModified, kIconFile, kKeyCount };

// Our keys of one section as the file has them (trimmed UTF-8 bytes; a later duplicate wins).
struct meta_t {
  std::array<std::string, kKeyCount> value;
  uint16_t present = 0;
  bool any_line = false;  // the section has a line at all
  bool has(int k) const { return ((present >> k) & 1) != 0; }
};

// Our keys as a read understands them, kept to tell cheaply whether a write would change them.
struct decoded_t {
  uint16_t present = 0;
  std::string url, guid, iconfile;
  std::wstring original_name, file_name, description, keyword, tag;
  bool created_ok = false, modified_ok = false;
  uint32_t created = 0, modified = 0;  // seconds
  bool has(int k) const { return ((present >> k) & 1) != 0; }
};

// What a write compares an item with, small enough to keep for every item of a large folder:
// fingerprints of our decoded keys (a differing value is rewritten, an equal one never is).
struct meta_hash_t {
  uint16_t present = 0;
  std::array<uint64_t, kKeyCount> h{};
  bool created_ok = false, modified_ok = false;
  uint32_t created = 0, modified = 0;
  bool has(int k) const { return ((present >> k) & 1) != 0; }
};

// The times a read gives an item without "Created=" (its own) and always (its modification time).
struct read_times_t {
  int64_t created = 0;
  int64_t modified = 0;
  bool known = false;
};

extern const char* const kKeyText[kKeyCount];
bool parse_meta(const std::string& bytes, const std::wstring& section, meta_t& m);
decoded_t decode_meta(const meta_t& m);
meta_hash_t hash_meta(const decoded_t& d);
bool node_from_meta(const decoded_t& d, BookmarkNode& node, const std::wstring& current, bool& changed);
bool key_matches(int k, const meta_hash_t& d, const BookmarkNode& n, const std::wstring& on_disk, const read_times_t& t);
std::wstring key_line(int k, const BookmarkNode& n, const std::wstring& on_disk);
std::vector<Platform::ini_key_change_t> meta_changes(const meta_hash_t& m, const BookmarkNode& n, const std::wstring& on_disk,
                                                     const read_times_t& t = read_times_t());
bool has_line_break(const std::vector<Platform::ini_key_change_t>& changes);
// The keys a read of the file would find once the changes are made to it (by ini_edit_section),
// told from the keys before and the changed lines alone.
meta_hash_t meta_after(const meta_hash_t& before, const std::vector<Platform::ini_key_change_t>& changes);

// ---- identities written at a read (favourites_store.cpp) -----------------------------------

// Makes the keys of a favourite's file that a read has just read (in the folder dirfd) say what
// node says, from what that read saw (bytes, sx, meta) instead of reading the file again; they then
// describe the file as written. A file made read-only, and one changed, replaced or removed since
// the read, are left as they are. True when the file says what node says.
bool stamp_read_file(int dirfd, const std::string& name, const BookmarkNode& node, std::string& bytes, struct statx& sx,
                     meta_hash_t& meta);

}  // namespace detail

// What a read saw, per path: enough for a write based on it to tell, without reading the file
// again, whether an unchanged item needs anything.
struct FolderStamp::data_t {
  struct record_t {
    entry_t entry;
    detail::meta_hash_t meta;
    detail::read_times_t times;
    // The read made its node from the file alone (its identity and name as written there): a later
    // read may take that node again while the entry stays as it was.
    bool from_file = false;
  };
  std::unordered_map<std::string, record_t> entries;
  bool links_left_alone = false;
  bool links_read = false;      // the Links folder existed and was read
  int64_t read_started_ns = 0;  // wall clock when the read began (file times are on that clock)
  const record_t* find(const std::string& rel) const {
    auto it = entries.find(rel);
    return it == entries.end() ? nullptr : &it->second;
  }
};

namespace detail {

// ---- the folder as read (favourites_scan.cpp) ----------------------------------------------

extern std::atomic<uint64_t> g_files_read;
std::wstring decode_name(const std::string& raw, bool& invalid);
bool ends_with_url(const std::string& name);
std::string join_rel(const std::string& rel, const std::string& name);
int64_t ns_of(const struct statx_timestamp& t);
void times_from(const struct statx& sx, BookmarkNode& node);
bool statx_at(int dirfd, const char* name, struct statx& sx);
int read_at(int dirfd, const std::string& name, std::string& out, struct statx& sx);

struct item_t {
  int parent = -1;
  std::string name;  // the file-system name now (bytes)
  std::string rel;   // the path below the favourites folder when read
  bool dir = false;
  bool root = false;         // the favourites folder or the Links folder
  FolderStamp::entry_t key;  // with the guid the read gave it
  meta_hash_t meta;
  read_times_t times;     // as the read gave them
  bool from_file = false;  // see FolderStamp::data_t::record_t
  bool unlisted = false;   // a folder whose entries the write was told it need not look at
  std::string info_name;  // folders: their metadata file, when there is one
  std::vector<int> kids;
  std::vector<std::string> others;  // entries that are not ours: other files, links, devices
  // State of a write.
  const std::string* ident = nullptr;  // the guid the base read gave it
  int next_same = -1;                  // another item of the same identity
  bool locked = false;     // changed after the read the write is based on
  bool hands_off = false;  // locked, or inside something locked
  bool matched = false;
  bool touched = false;
  const BookmarkNode* placed = nullptr;
};

struct scan_t {
  fs::path fav;
  std::string links_name;     // the Links folder's name in the favourites folder
  bool links_linked = false;  // a symbolic link: left alone
  bool links_blocked = false; // something that is not a folder
  // A read brings the metadata of an item renamed on disk up to date; the read inside a write
  // leaves every file as it is (the user may be editing it), the write itself updates ours.
  bool rewrite_renamed = true;
  bool keep_files = true;  // the items of the ".url" files (a stamp or a write needs them)
  bool build_tree = true;  // the tree itself (a write alone does not)
  // The read a write is based on: an item unchanged since is taken from it, not read again.
  const FolderStamp::data_t* base = nullptr;
  int64_t started_ns = 0;
  // The read this one follows: an entry as that read saw it (and not written in or after the second
  // it began) is not read again, its node is taken from that read's tree (moved out of it).
  const FolderStamp::data_t* prev = nullptr;
  std::unordered_map<uint64_t, BookmarkNode*> prev_nodes;  // by the hash of their identity
  int64_t prev_settled_before = 0;
  std::unordered_set<std::string>* fresh = nullptr;  // identities of the nodes this read made
  // A write's scan: folders (by identity) the tree holds as the base read gave them; one still as
  // that read saw it is not listed. unlisted: the paths of those (the Links folder's too).
  const std::unordered_set<std::string>* unchanged = nullptr;
  std::unordered_set<std::string> unlisted;
  int links = -1;
  std::vector<item_t> items;
  std::wstring failed;
  // Identities the tree read so far holds, the well-known folders' from the start.
  std::unordered_set<std::string> identities{Core_Bookmarks::kGuidRoot, Core_Bookmarks::kGuidToolbar,
                                             Core_Bookmarks::kGuidMenu, Core_Bookmarks::kGuidUnfiled,
                                             Core_Bookmarks::kGuidNotes};
};

void claim_identity(scan_t& s, std::string& guid);
fs::path path_of(const scan_t& s, int idx);
void set_file_key(item_t& it, const struct statx& fsx);
// One folder of the tree (idx: its item) read into node.
bool scan_dir(scan_t& s, int idx, BookmarkNode& node);
bool scan_favourites(scan_t& s, BookmarkNode& tree, bool for_write);
// The stamp of a finished scan: it takes the scan's paths and identities (the scan is spent).
FolderStamp stamp_of(scan_t& s);
// The folders of tree whose whole sub-tree (fields, children and their order) is as in read_tree,
// the tree of the read base describes, and whose metadata file that read found saying so.
std::unordered_set<std::string> unchanged_folders(const BookmarkNode& tree, const BookmarkNode& read_tree,
                                                  const FolderStamp::data_t& base);

// ---- the write (favourites_write.cpp) ------------------------------------------------------

// The write of tree over the folder as s read it just now.
bool write_over(const BookmarkNode& tree, scan_t& s, WriteReport* report, const FolderStamp* based_on);

}  // namespace detail
}  // namespace Tray_IE
