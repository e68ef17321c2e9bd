/*
 * Reads the favourites folder into a bookmark tree, and writes a tree back as directories that
 * each hold an info file, plus .url files whose metadata lives in an INI section. Reads and writes
 * both run through scan_favourites with a scan_t. That scan_t can carry an earlier FolderStamp, so
 * items unchanged since that read are taken from the earlier tree instead of being read again, and
 * a write knows what it saw before replacing a file. Item times go to and from whole seconds held
 * in 32 bits. Problems are written to the log set by set_favourites_log, and lasting conditions
 * are logged once per log.
 */
#include "tray/ie/favourites_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "core/bookmarks/bookmark_xml.h"
#include "core/bookmarks/tree_compare.h"
#include "core/bookmarks/url_forms.h"
#include "core/common/log.h"
#include "core/common/text.h"
#include "platform/favorites_location.h"
#include "platform/file_attributes.h"
#include "platform/file_times.h"
#include "platform/guid.h"
#include "platform/native_path.h"
#include "platform/os_version.h"
#include "platform/registry.h"
#include "tray/ie/favourites_internal.h"

namespace Tray_IE {
namespace detail {

using Platform::from_native;
using Platform::to_native;

namespace {
// Null until set_favourites_log is called; until then log_line writes nothing.
Core_Common::ActivityLog* g_log = nullptr;
const wchar_t kToolbarKey[] = L"HKEY_CURRENT_USER\\Software\\Microsoft\\Internet Explorer\\Toolbar";
std::mutex g_once_mutex;
// Texts already logged through log_once, guarded by g_once_mutex; the set is cleared whenever a
// new log is set.
std::set<std::wstring> g_logged_once;
}  // namespace




void log_line(const std::wstring& text) {
  if (g_log != nullptr) g_log->write_line(text);
}


// With follow false, a symbolic link counts as other, never as the folder or file it points to;
// any stat failure counts as missing.
entry_kind kind_of(const fs::path& p, bool follow) {
  struct stat st {};
  int r = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  if (r != 0) return entry_kind::missing;
  if (S_ISDIR(st.st_mode)) return entry_kind::directory;
  if (S_ISREG(st.st_mode)) return entry_kind::regular;
  return entry_kind::other;
}

// An empty path is not a directory, and it is never passed to stat.
bool is_directory(const std::wstring& path) { return !path.empty() && kind_of(to_native(path), true) == entry_kind::directory; }



// A lone "/" is kept, so the root never becomes an empty path.
std::wstring strip_trailing_slashes(std::wstring s) {
  while (s.size() > 1 && s.back() == L'/') s.pop_back();
  return s;
}

// A URL whose parsed scheme is empty, such as "example.org/page", is not written as a bookmark
// (see write_node).
bool has_scheme(const std::string& url) {
  Core_Bookmarks::UrlParts parts;
  Core_Bookmarks::parse_url(url, parts);
  return !parts.scheme.empty();
}

// Characters XML cannot carry become "_", as the text conversions do for everything read.
std::wstring xml_clean(std::wstring s) {
  for (auto& c : s) {
    auto v = static_cast<uint32_t>(c);
    bool bad = (v < 0x20 && v != 0x09 && v != 0x0A && v != 0x0D) || (v >= 0xD800 && v <= 0xDFFF) || v == 0xFFFE ||
               v == 0xFFFF || v > 0x10FFFF;
    if (bad) c = L'_';
  }
  return s;
}

// Values written as they are (addresses, identifiers) must stay on their line.
std::wstring escape_controls(const std::wstring& s) {
  static const wchar_t hex[] = L"0123456789ABCDEF";
  std::wstring out;
  for (wchar_t c : s) {
    auto v = static_cast<uint32_t>(c);
    // Each control and DEL becomes "%" plus two upper-case hex digits, so a line feed (0x0A)
    // becomes %0A and cannot start a new line.
    if (v < 0x20 || v == 0x7F) {
      out += L'%';
      out += hex[v >> 4];
      out += hex[v & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// Percent-encodes through the bookmarks library and widens the UTF-8 result back.
std::wstring escaped(const std::wstring& text) { return Core_Common::utf8_to_wide(Core_Bookmarks::percent_encode_text(text)); }



// weakly_canonical resolves links and dot segments in the part of the path that exists; on error
// the path is compared as given.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p : r;
}

// unique_path, also passing over one reserved path (resolved) that does not exist yet.
std::wstring unique_path_in(const std::wstring& extension, const std::wstring& parent, const std::wstring& base,
                            const fs::path* reserved) {
  fs::path dir = to_native(parent);
  fs::path candidate = dir / to_native(base + extension);
  // Tries base+extension first, then base~1, base~2 and so on, for example "News.url" and then
  // "News~1.url". Because lstat is used, anything at the path counts as taken, even a dangling
  // link.
  for (unsigned n = 1;
       kind_of(candidate, false) != entry_kind::missing || (reserved != nullptr && resolved(candidate) == *reserved); ++n)
    candidate = dir / to_native(base + L"~" + std::to_wstring(n) + extension);
  return from_native(candidate);
}


bool parse_filetime(const std::wstring& text, uint64_t& out) {
  // Only plain decimal digits are taken, so a sign, a blank or empty text fails. errno catches a
  // value too large for 64 bits, where wcstoull returns its maximum and sets ERANGE.
  if (text.empty() || text.find_first_not_of(L"0123456789") != std::wstring::npos) return false;
  errno = 0;
  out = std::wcstoull(text.c_str(), nullptr, 10);
  return errno == 0;
}


void log_once(const std::wstring& text) {
  {
    // The lock covers only the set; the line itself is written outside it.
    std::lock_guard<std::mutex> lock(g_once_mutex);
    if (!g_logged_once.insert(text).second) return;
  }
  log_line(text);
}

// fav receives the path either way; the log line says whether the path was missing or is not a
// directory.
bool existing_favourites_folder(std::wstring& fav) {
  fav = favourites_folder();
  if (fav.empty()) {
    log_line(L"failed to retrieve path of favorites directory");
    return false;
  }
  if (!is_directory(fav)) {
    log_line(L"favorites directory doesn't exist : " + fav);
    return false;
  }
  return true;
}

// Rewrites the .url file name in dirfd so its metadata section matches node, using the bytes and
// statx from the earlier read. On success, bytes, sx and meta describe the file as written, so the
// caller's record stays current. Returns true without writing when nothing differs, and false when
// the file is read-only, a value would break a line, or the replace fails.
bool stamp_read_file(int dirfd, const std::string& name, const BookmarkNode& node, std::string& bytes, struct statx& sx,
                     meta_hash_t& meta) {
  // A file the user made read-only stays as it is (its times too).
  if (::faccessat(dirfd, name.c_str(), W_OK, AT_EACCESS) != 0) return false;
  bool bad = false;
  const std::wstring on_disk = decode_name(fs::path(name).stem().native(), bad);
  auto changes = meta_changes(meta, node, on_disk);
  if (has_line_break(changes)) return false;
  if (changes.empty()) return true;
  std::string edited = Platform::ini_edit_section(bytes, Platform::wide_to_utf8_lenient(kUrlSection), changes);
  // The modification time the item's own times give it, whole seconds (see write_item_times).
  struct timespec modified {0, UTIME_OMIT};
  // A zero modified time is passed as UTIME_OMIT. Otherwise node.modified goes through
  // seconds_to_filetime and back to Unix seconds, so only its low 32 bits count.
  if (node.modified != 0) {
    modified.tv_sec = static_cast<time_t>((seconds_to_filetime(node.modified) - Platform::filetime_unix_epoch) / 10000000ULL);
    modified.tv_nsec = 0;
  }
  struct statx written {};
  // Never through a link, never over a folder, never over what the user saved since the read.
  if (Platform::replace_seen_file_at(dirfd, name, edited, sx, &modified, &written) != 0) return false;
  bytes = std::move(edited);
  sx = written;
  meta = meta_after(meta, changes);
  return true;
}

}  // namespace detail
}  // namespace Tray_IE

namespace Tray_IE {

using namespace detail;
using Platform::from_native;
using Platform::to_native;


void set_favourites_log(Core_Common::ActivityLog* log) {
  g_log = log;
  // A new log hears again about the lasting conditions.
  std::lock_guard<std::mutex> lock(g_once_mutex);
  // Clearing the set lets each new log hear again about conditions an earlier log was already told
  // of.
  g_logged_once.clear();
}

// guid is not compared; only what the file system reports for the entry and its info file decides
// whether the entry changed.
bool FolderStamp::entry_t::operator==(const entry_t& o) const {
  return directory == o.directory && inode == o.inode && size == o.size && mtime_ns == o.mtime_ns &&
         info_inode == o.info_inode && info_size == o.info_size && info_mtime_ns == o.info_mtime_ns;
}
// A stamp without data and a stamp with no entries both count as empty.
bool FolderStamp::empty() const { return !data || data->entries.empty(); }
size_t FolderStamp::size() const { return data ? data->entries.size() : 0; }
bool FolderStamp::links_left_alone() const { return data && data->links_left_alone; }
const FolderStamp::entry_t* FolderStamp::find(const std::string& relative_path) const {
  if (!data) return nullptr;
  auto it = data->entries.find(relative_path);
  return it == data->entries.end() ? nullptr : &it->second.entry;
}

// Only the low 32 bits of seconds are kept, as unsigned. They are shifted by 11644473600 seconds
// from 1601 to 1970 and scaled to 100 ns units, so -1 becomes 4294967295 seconds after 1970.
uint64_t seconds_to_filetime(int64_t seconds) {
  uint64_t low = static_cast<uint32_t>(seconds);
  return (low + 11644473600ULL) * 10000000ULL;
}

// The result is cut to 32 bits unsigned, so it lies between 0 and 4294967295, matching what
// seconds_to_filetime keeps.
int64_t filetime_to_seconds(uint64_t filetime) {
  return static_cast<uint32_t>((filetime - Platform::filetime_unix_epoch) / 10000000ULL);
}

std::wstring favourites_folder() { return strip_trailing_slashes(Platform::favorites_folder_path()); }

std::wstring links_folder() {
  std::wstring fav = favourites_folder();
  if (fav.empty()) return fav;
  std::wstring name = L"Links";
  // For os_version codes 106 and 107 the registry is not asked, and the toolbar folder keeps the
  // name Links.
  int code = Platform::os_version().code;
  if (code != 106 && code != 107) {
    std::wstring value;
    Platform::registry_t registry;
    // The value names a folder inside the favourites; anything that is not one plain name is ignored.
    if (registry.read_string(kToolbarKey, L"LinksFolderName", value) && !value.empty() && value != L"." &&
        value != L".." && value.find_first_of(std::wstring(L"/\\\0", 3)) == std::wstring::npos) {
      name = value;
    }
  }
  return from_native(to_native(fav) / to_native(name));
}


// On failure the tree is reset to an empty node, so no partial tree escapes. keep_files is set
// only when a stamp is wanted, because only a stamp needs the per-file records.
bool read_favourites(BookmarkNode& tree, FolderStamp* seen) {
  scan_t s;
  s.keep_files = seen != nullptr;
  if (!scan_favourites(s, tree, false)) {
    tree = BookmarkNode();
    return false;
  }
  if (seen != nullptr) *seen = stamp_of(s);
  return true;
}

bool read_favourites_since(const FolderStamp& earlier, BookmarkNode& earlier_tree, BookmarkNode& tree, FolderStamp* seen,
                           std::unordered_set<std::string>* fresh) {
  scan_t s;
  s.keep_files = true;
  s.fresh = fresh;
  if (fresh != nullptr) fresh->clear();
  // A toolbar the earlier read did not read has no nodes to take.
  if (earlier.data && !earlier.data->links_left_alone) {
    s.prev = earlier.data.get();
    s.prev_settled_before = earlier.data->read_started_ns - 1000000000;
    s.prev_nodes.reserve(earlier.data->entries.size());
    s.items.reserve(earlier.data->entries.size() + 64);
    s.identities.reserve(earlier.data->entries.size() + 64);
    // Walks the earlier tree with an explicit stack and indexes each node by the hash of its guid,
    // so the scan can take unchanged items from it.
    std::vector<BookmarkNode*> pending{&earlier_tree};
    while (!pending.empty()) {
      BookmarkNode* n = pending.back();
      pending.pop_back();
      // Two nodes of one identity (or of one hash): neither is taken.
      auto placed = s.prev_nodes.emplace(std::hash<std::string>{}(n->guid), n);
      if (!placed.second) placed.first->second = nullptr;
      for (BookmarkNode& c : n->children) pending.push_back(&c);
    }
  }
  if (!scan_favourites(s, tree, false)) {
    tree = BookmarkNode();
    return false;
  }
  if (fresh != nullptr) {
    // When fresh is wanted, the new root and its top-level children are added to it, on top of
    // whatever the scan recorded.
    fresh->insert(tree.guid);
    for (const BookmarkNode& c : tree.children) fresh->insert(c.guid);
  }
  // What is left of the earlier tree are the husks of the nodes taken from it: let them go before
  // the stamp is made, not after (at 100,000 favourites they hold 30 MB).
  s.prev_nodes.clear();
  earlier_tree = BookmarkNode();
  if (seen != nullptr) *seen = stamp_of(s);
  return true;
}

bool read_folder(const std::wstring& directory, BookmarkNode& node) {
  fs::path dir = to_native(strip_trailing_slashes(directory));
  if (directory.empty() || kind_of(dir, true) != entry_kind::directory) return false;
  scan_t s;
  s.fav = dir;
  item_t root;
  root.dir = true;
  // The top item is marked as the root only when node already carries a guid.
  root.root = !node.guid.empty();
  s.items.push_back(std::move(root));
  return scan_dir(s, 0, node);
}

// Reads one info or .url file into node. For a folder, the item is the directory that holds the
// file and the name comes from that directory; for a bookmark, the name comes from the file's
// stem. When node_from_meta reports a change, the metadata and times are written back with the
// change monitor paused.
bool read_metadata(const std::wstring& file, BookmarkNode& node, const std::wstring& section) {
  fs::path path = to_native(file);
  std::string bytes;
  struct statx sx {};
  if (read_at(AT_FDCWD, path.native(), bytes, sx) != 0) return false;
  meta_t m;
  if (!parse_meta(bytes, section, m)) return false;
  bool folder = node.type == Core_Bookmarks::TypeFolder;
  fs::path item = folder ? path.parent_path() : path;
  bool bad = false;
  std::wstring current = decode_name(folder ? path.parent_path().filename().native() : path.stem().native(), bad);
  bool changed = false;
  decoded_t d = decode_meta(m);
  if (!node_from_meta(d, node, current, changed)) return false;
  std::wstring item_path = from_native(item);
  read_item_times(item_path, node);
  // This platform cannot set a creation time, so the one stored at the last write is the item's.
  if (d.created_ok) node.created = d.created;
  if (changed) {
    with_monitor_paused([&] {
      write_metadata(node, file, section);
      write_item_times(node, item_path);
      return true;
    });
  }
  return true;
}

bool write_metadata(const BookmarkNode& node, const std::wstring& file, const std::wstring& section) {
  fs::path path = to_native(file);
  bool folder = node.type == Core_Bookmarks::TypeFolder;
  bool bad = false;
  std::wstring on_disk = decode_name(folder ? path.parent_path().filename().native() : path.stem().native(), bad);
  std::string bytes;
  int err = Platform::read_regular_file(path, bytes);
  // A missing file is created by the write below; any other read error stops here.
  if (err != 0 && err != ENOENT) return false;  // never through a link, never over a folder
  // A file the user made read-only stays as it is.
  if (err == 0 && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return false;
  meta_t m;
  parse_meta(bytes, section, m);
  auto changes = meta_changes(hash_meta(decode_meta(m)), node, on_disk);
  if (has_line_break(changes)) return false;
  // An existing file that already matches is left untouched, but a missing file is always created.
  if (changes.empty() && err == 0) return true;
  std::string name = Platform::wide_to_utf8_lenient(section);
  // A section name containing "]" or a line break would end the INI header early, so it is
  // refused.
  if (name.empty() || name.find_first_of("]\r\n") != std::string::npos) return false;
  return Platform::write_user_file(path, Platform::ini_edit_section(bytes, name, changes), err == ENOENT) == 0;
}

// When both a stamp and the read tree are given, folders that are equal in both are listed in
// unchanged for the scan. Otherwise the whole folder is scanned. A failed scan puts s.failed in
// the report and writes nothing.
bool write_favourites(const BookmarkNode& tree, WriteReport* report, const FolderStamp* based_on,
                      const BookmarkNode* read_tree) {
  scan_t s;
  s.build_tree = false;
  if (based_on != nullptr) s.base = based_on->data.get();
  std::unordered_set<std::string> unchanged;
  if (s.base != nullptr && read_tree != nullptr) {
    unchanged = unchanged_folders(tree, *read_tree, *s.base);
    s.unchanged = &unchanged;
  }
  BookmarkNode seen;
  if (!scan_favourites(s, seen, true)) {
    // What cannot be read cannot be told apart from what may be replaced.
    if (report != nullptr) report->failed.push_back(s.failed);
    return false;
  }
  return write_over(tree, s, report, based_on);
}

std::string favourites_as_xml() {
  BookmarkNode tree;
  read_favourites(tree);
  std::string text;
  Core_Bookmarks::to_xml_text(tree, text);
  return text;
}

bool apply_to_favourites(const BookmarkNode& new_tree, BookmarkNode& current, WriteReport* report,
                         const FolderStamp* based_on) {
  scan_t s;
  // Based on an earlier read, the write itself finds what differs (nothing, when the trees are
  // equal) and the items unchanged since that read are not read again.
  const bool based = based_on != nullptr && based_on->data;
  if (based) {
    s.build_tree = false;
    s.base = based_on->data.get();
  }
  BookmarkNode seen;
  bool read_ok = scan_favourites(s, based ? seen : current, true);
  if (!read_ok) current = BookmarkNode();
  // An unbased write compares the trees first and skips writing when they are equal for the IE
  // client. This shortcut is not taken when the read failed or the Links folder was blocked.
  if (!based && read_ok && !s.links_blocked && new_tree.type != Core_Bookmarks::TypeNone &&
      current.type != Core_Bookmarks::TypeNone && Core_Bookmarks::trees_equal(new_tree, current, Core_Bookmarks::ClientIE)) {
    return true;
  }
  // Writing "no tree" would only empty the folder.
  if (new_tree.type == Core_Bookmarks::TypeNone || new_tree.guid.empty()) return false;
  if (!read_ok) {
    if (report != nullptr) report->failed.push_back(s.failed);
    return false;
  }
  bool ok = with_monitor_paused([&] { return write_over(new_tree, s, report, based_on); });
  s = scan_t();  // before the copy: a large folder's records and the tree need not be held together
  current = new_tree;
  return ok;
}

// Children whose names sanitize_file_name changes are written last, so a child whose name is
// already valid claims its plain name first. For example, with "a/b" and "a-b", the second gets
// a-b.url and "a/b" gets a-b~1.url.
bool write_children(const std::wstring& directory, const BookmarkNode& folder) {
  if (folder.type != Core_Bookmarks::TypeFolder) return false;
  std::vector<const BookmarkNode*> later;
  for (const auto& child : folder.children) {
    if (sanitize_file_name(child.name) != child.name) {
      later.push_back(&child);
      continue;
    }
    if (!write_node(directory, child)) return false;
  }
  for (const BookmarkNode* child : later)
    if (!write_node(directory, *child)) return false;
  return true;
}

// A folder or bookmark that cannot be written (no guid, or a bookmark without a scheme or with
// children) returns false. Queries, feeds, separators, notes and other childless types are skipped
// and return true.
bool write_node(const std::wstring& parent, const BookmarkNode& node) {
  bool writable = false;
  if (!node.guid.empty()) {
    switch (node.type) {
      case Core_Bookmarks::TypeFolder: writable = true; break;
      case Core_Bookmarks::TypeBookmark: writable = has_scheme(node.url) && node.children.empty(); break;
      case Core_Bookmarks::TypeQuery:
      case Core_Bookmarks::TypeFeed:
      case Core_Bookmarks::TypeSeparator:
      case Core_Bookmarks::TypeNote: writable = false; break;  // the folder cannot hold them
      default: writable = node.children.empty(); break;
    }
  }
  bool is_folder = node.type == Core_Bookmarks::TypeFolder;
  bool is_bookmark = node.type == Core_Bookmarks::TypeBookmark;
  if (!writable) return !(is_folder || is_bookmark);

  fs::path parent_path = to_native(parent);
  if (parent.empty() || kind_of(parent_path, true) != entry_kind::directory) {
    log_line(L"parent directory doesn't exist : " + parent);
    return false;
  }

  if (is_bookmark) {
    std::wstring path = unique_path(L".url", parent, sanitize_file_name(node.name));
    if (!write_metadata(node, path, kUrlSection)) {
      // Reporting success here would lose the bookmark at the next read.
      log_line(L"save info file failed : " + path);
      return false;
    }
    write_item_times(node, path);
    return true;
  }

  if (is_folder) {
    std::wstring name = sanitize_file_name(node.name);
    std::wstring path = from_native(parent_path / to_native(name));
    fs::path target = to_native(path);
    entry_kind kind = kind_of(target, false);
    bool taken = kind == entry_kind::regular || kind == entry_kind::other;
    // A sibling of the same name written earlier in this pass keeps apart.
    if (kind == entry_kind::directory) taken = kind_of(target / kInfoFile, false) != entry_kind::missing;
    // So does a menu folder that would land in the Links folder and be read back as the toolbar.
    std::wstring links = links_folder();
    fs::path links_resolved = links.empty() ? fs::path() : resolved(to_native(links));
    if (!links.empty() && resolved(target) == links_resolved) taken = true;
    if (taken) {
      path = unique_path_in(L"", parent, name, links.empty() ? nullptr : &links_resolved);
      target = to_native(path);
    }
    // An existing directory at target is reused; mkdir runs only when target is not one.
    if (kind_of(target, false) != entry_kind::directory && ::mkdir(target.c_str(), 0777) != 0) {
      log_line(L"create directory failed : " + path);
      return false;
    }
    std::wstring info = from_native(target / kInfoFile);
    if (!write_metadata(node, info, kFolderSection)) {
      log_line(L"save info file failed : " + info);
      return false;
    }
    Platform::set_hidden_archive(info);
    if (!write_children(path, node)) return false;
    if (!write_item_times(node, path)) {
      log_line(L"set file time failed : " + path);
      return false;
    }
    return true;
  }
  return false;
}

// For example, "a:b" becomes "a-b" and ".." becomes "--". The name is cut at a whole character
// once its UTF-8 size would pass kMaxNameBytes.
std::wstring sanitize_file_name(const std::wstring& name) {
  static const std::wstring forbidden = L"\\/:*?\"<>|";
  std::wstring out = name;
  for (auto& c : out)
    if (static_cast<uint32_t>(c) < 0x20 || forbidden.find(c) != std::wstring::npos) c = L'-';
  // "", "." and ".." name no new entry; names of only dots and blanks are not names on Windows.
  if (out.find_first_not_of(L". ") == std::wstring::npos) out.assign(std::max<size_t>(out.size(), 1), L'-');
  size_t bytes = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    auto v = static_cast<uint32_t>(out[i]);
    // The UTF-8 size of each code unit; a value above 0x10FFFF is counted as 3 bytes.
    size_t n = v < 0x80 ? 1 : v < 0x800 ? 2 : (v < 0x10000 || v > 0x10FFFF) ? 3 : 4;
    if (bytes + n > kMaxNameBytes) {
      out.resize(i);
      break;
    }
    bytes += n;
  }
  return out;
}

std::wstring unique_path(const std::wstring& extension, const std::wstring& parent, const std::wstring& base) {
  return unique_path_in(extension, parent, base, nullptr);
}

bool read_item_times(const std::wstring& path, BookmarkNode& node) {
  Platform::item_times_t times;
  if (!Platform::read_item_times(path, times)) return false;
  // Both times pass through filetime_to_seconds, so the node holds whole seconds in the 32-bit
  // range.
  node.created = filetime_to_seconds(times.created);
  node.modified = filetime_to_seconds(times.modified);
  return true;
}

bool write_item_times(const BookmarkNode& node, const std::wstring& path) {
  // A zero time is passed on as 0 rather than converted, since converting it would give the 1970
  // FILETIME instead.
  return Platform::write_item_times(path, node.created != 0 ? seconds_to_filetime(node.created) : 0,
                                    node.modified != 0 ? seconds_to_filetime(node.modified) : 0);
}

// Returns empty text when no guid could be made, which write_node treats as not writable.
std::string new_guid_text() {
  Platform::guid_bytes_t g{};
  if (!Platform::new_guid(g)) return std::string();
  return Platform::guid_to_text(g);
}

}  // namespace Tray_IE
