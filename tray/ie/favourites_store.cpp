#include "tray/ie/favourites_store.h"

#include <dirent.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <array>
#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/bookmarks/bookmark_xml.h"
#include "core/bookmarks/tree_compare.h"
#include "core/bookmarks/url_forms.h"
#include "core/common/log.h"
#include "core/common/text.h"
#include "platform/favorites_location.h"
#include "platform/file_attributes.h"
#include "platform/file_times.h"
#include "platform/guid.h"
#include "platform/ini_file.h"
#include "platform/native_path.h"
#include "platform/os_version.h"
#include "platform/registry.h"
#include "tray/ie/fav_monitor.h"

namespace Tray_IE {

namespace fs = std::filesystem;
using Platform::from_native;
using Platform::to_native;

namespace {

Core_Common::ActivityLog* g_log = nullptr;

const wchar_t kInfoFile[] = L"Ravenquill.ini";
const wchar_t kFolderSection[] = L"Ravenquill";
const wchar_t kUrlSection[] = L"InternetShortcut";
const size_t kMaxNameBytes = 200;  // room left for "~n" and ".url" within a file name
const wchar_t kToolbarKey[] = L"HKEY_CURRENT_USER\\Software\\Microsoft\\Internet Explorer\\Toolbar";


void log_line(const std::wstring& text) {
  if (g_log != nullptr) g_log->write_line(text);
}

enum class entry_kind { missing, directory, regular, other };

entry_kind kind_of(const fs::path& p, bool follow) {
  struct stat st {};
  int r = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  if (r != 0) return entry_kind::missing;
  if (S_ISDIR(st.st_mode)) return entry_kind::directory;
  if (S_ISREG(st.st_mode)) return entry_kind::regular;
  return entry_kind::other;
}

bool is_directory(const std::wstring& path) { return !path.empty() && kind_of(to_native(path), true) == entry_kind::directory; }



std::wstring strip_trailing_slashes(std::wstring s) {
  while (s.size() > 1 && s.back() == L'/') s.pop_back();
  return s;
}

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

std::wstring escaped(const std::wstring& text) { return Core_Common::utf8_to_wide(Core_Bookmarks::percent_encode_text(text)); }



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
  for (unsigned n = 1;
       kind_of(candidate, false) != entry_kind::missing || (reserved != nullptr && resolved(candidate) == *reserved); ++n)
    candidate = dir / to_native(base + L"~" + std::to_wstring(n) + extension);
  return from_native(candidate);
}

template <class F>
auto with_monitor_paused(F&& f) -> decltype(f()) {
  CtrlIEFavMonitor* monitor = the_fav_monitor;
  bool paused = monitor != nullptr && monitor->is_watching();
  if (paused) monitor->pause();
  auto result = f();
  if (paused) monitor->resume();
  return result;
}

bool parse_filetime(const std::wstring& text, uint64_t& out) {
  if (text.empty() || text.find_first_not_of(L"0123456789") != std::wstring::npos) return false;
  errno = 0;
  out = std::wcstoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

// The favourites folder when it exists; otherwise false and a log line.
bool existing_favourites_folder(std::wstring& fav);

// ---- metadata keys -------------------------------------------------------------------------

enum meta_key { kUrl, kGuid, kOriginalName, kFileName, kDescription, kKeyword, kTag, kCreated, kModified, kIconFile, kKeyCount };
const char* const kKeyText[kKeyCount] = {"URL",     "GUID", "OriginalName", "FileName", "Description",
                                         "Keyword", "Tag",  "Created",      "Modified", "IconFile"};

// Our keys of one section as the file has them (trimmed UTF-8 bytes; a later duplicate wins).
struct meta_t {
  std::array<std::string, kKeyCount> value;
  uint16_t present = 0;
  bool any_line = false;  // the section has a line at all
  bool has(int k) const { return ((present >> k) & 1) != 0; }
};

std::string trim_n(const std::string& s) {
  const char* blanks = " \t\r\n";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

bool parse_meta(const std::string& bytes, const std::wstring& section, meta_t& m) {
  m = meta_t();
  Platform::ini_document_t doc;
  doc.parse(bytes);
  std::vector<std::string> lines = doc.section_lines(Platform::wide_to_utf8_lenient(section));
  m.any_line = !lines.empty();
  for (const auto& line : lines) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim_n(line.substr(0, eq));
    for (int k = 0; k < kKeyCount; ++k) {
      if (Platform::ini_equal_nocase(key, kKeyText[k])) {
        m.value[k] = trim_n(line.substr(eq + 1));
        m.present = static_cast<uint16_t>(m.present | (1u << k));
      }
    }
  }
  return m.any_line;
}

std::wstring unescaped_n(const std::string& value) {
  return Core_Common::utf8_to_wide(Core_Bookmarks::percent_decode(value));
}

std::string url_of(const std::string& value) {
  return Core_Bookmarks::stored_url(xml_clean(Platform::utf8_to_wide_lenient(value)));
}

std::string guid_of(const std::string& value) {
  return Platform::wide_to_utf8_lenient(xml_clean(Platform::utf8_to_wide_lenient(value)));
}

// Our keys as a read understands them, kept to tell cheaply whether a write would change them.
struct decoded_t {
  uint16_t present = 0;
  std::string url, guid, iconfile;
  std::wstring original_name, file_name, description, keyword, tag;
  bool created_ok = false, modified_ok = false;
  uint32_t created = 0, modified = 0;  // seconds
  bool has(int k) const { return ((present >> k) & 1) != 0; }
};

bool key_seconds(const std::string& value, uint32_t& out) {
  uint64_t ft = 0;
  if (!parse_filetime(Platform::utf8_to_wide_lenient(value), ft) || ft == 0) return false;
  out = static_cast<uint32_t>(filetime_to_seconds(ft));
  return true;
}

decoded_t decode_meta(const meta_t& m) {
  decoded_t d;
  d.present = m.present;
  if (m.has(kUrl)) d.url = url_of(m.value[kUrl]);
  if (m.has(kGuid)) d.guid = guid_of(m.value[kGuid]);
  if (m.has(kIconFile)) d.iconfile = Core_Bookmarks::stored_url(Platform::utf8_to_wide_lenient(m.value[kIconFile]));
  if (m.has(kOriginalName)) d.original_name = unescaped_n(m.value[kOriginalName]);
  if (m.has(kFileName)) d.file_name = Platform::utf8_to_wide_lenient(Core_Bookmarks::percent_decode(m.value[kFileName]));
  if (m.has(kDescription)) d.description = unescaped_n(m.value[kDescription]);
  if (m.has(kKeyword)) d.keyword = unescaped_n(m.value[kKeyword]);
  if (m.has(kTag)) d.tag = unescaped_n(m.value[kTag]);
  if (m.has(kCreated)) d.created_ok = key_seconds(m.value[kCreated], d.created);
  if (m.has(kModified)) d.modified_ok = key_seconds(m.value[kModified], d.modified);
  return d;
}

// What a write compares an item with, small enough to keep for every item of a large folder:
// fingerprints of our decoded keys (a differing value is rewritten, an equal one never is).
struct meta_hash_t {
  uint16_t present = 0;
  std::array<uint64_t, kKeyCount> h{};
  bool created_ok = false, modified_ok = false;
  uint32_t created = 0, modified = 0;
  bool has(int k) const { return ((present >> k) & 1) != 0; }
};

uint64_t hs(const std::string& s) { return std::hash<std::string>{}(s); }
uint64_t hw(const std::wstring& s) { return std::hash<std::wstring>{}(s); }

meta_hash_t hash_meta(const decoded_t& d) {
  meta_hash_t m;
  m.present = d.present;
  m.h[kUrl] = hs(d.url);
  m.h[kGuid] = hs(d.guid);
  m.h[kIconFile] = hs(d.iconfile);
  m.h[kOriginalName] = hw(d.original_name);
  m.h[kFileName] = hw(d.file_name);
  m.h[kDescription] = hw(d.description);
  m.h[kKeyword] = hw(d.keyword);
  m.h[kTag] = hw(d.tag);
  m.created_ok = d.created_ok;
  m.modified_ok = d.modified_ok;
  m.created = d.created;
  m.modified = d.modified;
  return m;
}

// Fills node from the metadata; `current` is the item's name on disk. False for a bookmark
// without an address that has a scheme (not a favourite the store manages).
bool node_from_meta(const decoded_t& d, BookmarkNode& node, const std::wstring& current, bool& changed) {
  node.url = d.url;
  if (node.type == Core_Bookmarks::TypeBookmark && !has_scheme(node.url)) {
    node.url.clear();
    return false;
  }
  node.name = d.original_name;
  changed = d.file_name != current;
  if (node.name.empty() || changed) node.name = xml_clean(current);
  node.guid = d.guid;
  if (node.guid.empty()) node.guid = new_guid_text();
  node.keyword = d.keyword;
  node.tag = d.tag;
  node.description = d.description;
  node.iconfile = d.iconfile;
  return true;
}


// The times a read gives an item without "Created=" (its own) and always (its modification time).
struct read_times_t {
  int64_t created = 0;
  int64_t modified = 0;
  bool known = false;
};

// Whether the file's line for key k already says what writing node would say, or reading the
// item already gives what node holds.
bool key_matches(int k, const meta_hash_t& d, const BookmarkNode& n, const std::wstring& on_disk, const read_times_t& t) {
  bool has = d.has(k);
  switch (k) {
    case kUrl: return n.url.empty() ? !has : has && d.h[k] == hs(n.url);
    case kGuid: return n.guid.empty() ? !has : has && d.h[k] == hs(n.guid);
    case kOriginalName: return n.name.empty() ? !has : has && d.h[k] == hw(n.name);
    case kFileName: return n.name.empty() ? !has : has && d.h[k] == hw(on_disk);
    case kDescription: return n.description.empty() ? !has : has && d.h[k] == hw(n.description);
    case kKeyword: return n.keyword.empty() ? !has : has && d.h[k] == hw(n.keyword);
    case kTag: return n.tag.empty() ? !has : has && d.h[k] == hw(n.tag);
    case kCreated:
      if (n.created == 0) return !has;
      return has ? d.created_ok && d.created == static_cast<uint32_t>(n.created)
                 : t.known && static_cast<uint32_t>(t.created) == static_cast<uint32_t>(n.created);
    case kModified:
      if (n.modified == 0) return !has;
      return has ? d.modified_ok && d.modified == static_cast<uint32_t>(n.modified)
                 : t.known && static_cast<uint32_t>(t.modified) == static_cast<uint32_t>(n.modified);
    // The shell's own key: a tree without an icon (the service does not carry it) leaves it alone.
    case kIconFile: return n.iconfile.empty() || (has && d.h[k] == hs(n.iconfile));
    default: return true;
  }
}

std::wstring key_line(int k, const BookmarkNode& n, const std::wstring& on_disk) {
  std::wstring key = Core_Common::utf8_to_wide(kKeyText[k]) + L"=";
  switch (k) {
    case kUrl: return key + escape_controls(Core_Bookmarks::display_url(n.url));
    case kGuid: return key + escape_controls(Platform::utf8_to_wide_lenient(n.guid));
    case kOriginalName: return key + escaped(n.name);
    case kFileName: return key + escaped(on_disk);
    case kDescription: return key + escaped(n.description);
    case kKeyword: return key + escaped(n.keyword);
    case kTag: return key + escaped(n.tag);
    case kCreated: return key + std::to_wstring(seconds_to_filetime(n.created));
    case kModified: return key + std::to_wstring(seconds_to_filetime(n.modified));
    case kIconFile: return key + escape_controls(Core_Bookmarks::display_url(n.iconfile));
    default: return std::wstring();
  }
}

// The key changes that make the file say what node says; empty when it already does.
std::vector<Platform::ini_key_change_t> meta_changes(const meta_hash_t& m, const BookmarkNode& n, const std::wstring& on_disk,
                                                     const read_times_t& t = read_times_t()) {
  std::vector<Platform::ini_key_change_t> out;
  for (int k = 0; k < kKeyCount; ++k) {
    if (key_matches(k, m, n, on_disk, t)) continue;
    Platform::ini_key_change_t c;
    c.key = kKeyText[k];
    bool wanted = k == kUrl ? !n.url.empty() : k == kGuid ? !n.guid.empty() : (k == kOriginalName || k == kFileName) ? !n.name.empty()
                  : k == kDescription ? !n.description.empty() : k == kKeyword ? !n.keyword.empty() : k == kTag ? !n.tag.empty()
                  : k == kCreated ? n.created != 0 : k == kModified ? n.modified != 0 : !n.iconfile.empty();
    if (wanted) c.line = Platform::wide_to_utf8_lenient(key_line(k, n, on_disk));
    else c.remove = true;
    out.push_back(std::move(c));
  }
  return out;
}

bool has_line_break(const std::vector<Platform::ini_key_change_t>& changes) {
  for (const auto& c : changes)
    if (c.line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return true;
  return false;
}

}  // namespace

// What a read saw, per path: enough for a write based on it to tell, without reading the file
// again, whether an unchanged item needs anything.
struct FolderStamp::data_t {
  struct record_t {
    entry_t entry;
    meta_hash_t meta;
    read_times_t times;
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

namespace {

// ---- names ---------------------------------------------------------------------------------

// Windows-1252 for the bytes 0x80-0x9F (the rest of the high half is Latin-1); the five unused
// bytes keep their C1 code points, as Windows converts them.
const uint16_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
                                  0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                                  0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// A file-system name as text: UTF-8 where it is valid, each other byte as Windows-1252.
std::wstring decode_name(const std::string& raw, bool& invalid) {
  invalid = false;
  std::wstring out;
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  size_t n = raw.size();
  for (size_t i = 0; i < n;) {
    unsigned char b = p[i];
    size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      else c = (c << 6) | (p[i + k] & 0x3Fu);
    }
    static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && len > 1 && (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
    if (ok) {
      out.push_back(static_cast<wchar_t>(c));
      i += len;
    } else {
      invalid = true;
      out.push_back(static_cast<wchar_t>(b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : b));
      ++i;
    }
  }
  return out;
}

std::mutex g_once_mutex;
std::set<std::wstring> g_logged_once;

// Conditions that last (a linked folder, an old name) are logged once, not at every sync.
void log_once(const std::wstring& text) {
  {
    std::lock_guard<std::mutex> lock(g_once_mutex);
    if (!g_logged_once.insert(text).second) return;
  }
  log_line(text);
}

bool ends_with_url(const std::string& name) {
  return name.size() >= 4 && Platform::ini_equal_nocase(name.substr(name.size() - 4), ".url");
}

std::string join_rel(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

int64_t ns_of(const struct statx_timestamp& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

int64_t wall_clock_ns() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint64_t filetime_of(const struct statx_timestamp& t) {
  return static_cast<uint64_t>(t.tv_sec) * 10000000ULL + t.tv_nsec / 100 + Platform::filetime_unix_epoch;
}

void times_from(const struct statx& sx, BookmarkNode& node) {
  uint64_t modified = filetime_of(sx.stx_mtime);
  node.modified = filetime_to_seconds(modified);
  node.created = filetime_to_seconds((sx.stx_mask & STATX_BTIME) != 0 ? filetime_of(sx.stx_btime) : modified);
}

bool statx_at(int dirfd, const char* name, struct statx& sx) {
  int flags = AT_SYMLINK_NOFOLLOW | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  return ::statx(dirfd, name, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0;
}

// Reads a regular file in a directory without following a link. 0 or the errno value (ELOOP for
// a link, EINVAL for something that is not a regular file).
std::atomic<uint64_t> g_files_read{0};

int read_at(int dirfd, const std::string& name, std::string& out, struct statx& sx) {
  g_files_read.fetch_add(1, std::memory_order_relaxed);
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno;
  if (!statx_at(fd, "", sx) || !S_ISREG(sx.stx_mode)) {
    ::close(fd);
    return EINVAL;
  }
  out.clear();
  out.reserve(static_cast<size_t>(sx.stx_size));
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return 0;
}

// ---- the folder as read --------------------------------------------------------------------

struct item_t {
  int parent = -1;
  std::string name;  // the file-system name now (bytes)
  std::string rel;   // the path below the favourites folder when read
  bool dir = false;
  bool root = false;         // the favourites folder or the Links folder
  FolderStamp::entry_t key;  // with the guid the read gave it
  meta_hash_t meta;
  read_times_t times;     // as the read gave them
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
  int links = -1;
  std::vector<item_t> items;
  std::wstring failed;
  // Identities the tree read so far holds, the well-known folders' from the start.
  std::unordered_set<std::string> identities{Core_Bookmarks::kGuidRoot, Core_Bookmarks::kGuidToolbar,
                                             Core_Bookmarks::kGuidMenu, Core_Bookmarks::kGuidUnfiled,
                                             Core_Bookmarks::kGuidNotes};
};

// A second item with an identity the read already gave (a folder or favourite copied in a file
// manager, metadata naming a well-known folder) is a new item and gets its own: one identity in
// two places would make a sync join or double them.
void claim_identity(scan_t& s, std::string& guid) {
  if (!s.build_tree || s.identities.insert(guid).second) return;
  do guid = new_guid_text();
  while (!s.identities.insert(guid).second);
}

fs::path path_of(const scan_t& s, int idx) {
  if (idx <= 0) return s.fav;
  return path_of(s, s.items[static_cast<size_t>(idx)].parent) / s.items[static_cast<size_t>(idx)].name;
}

bool scan_fail(scan_t& s, const std::wstring& line, const fs::path& path) {
  log_line(line + from_native(path));
  s.failed = from_native(path);
  return false;
}

// What identifies a favourite's file as the read saw it.
void set_file_key(item_t& it, const struct statx& fsx) {
  it.key.inode = fsx.stx_ino;
  it.key.size = fsx.stx_size;
  it.key.mtime_ns = ns_of(fsx.stx_mtime);
}

// Writes a folder's metadata file anew from node (the monitor paused) and takes what the file then
// holds into the item, so a write based on this read sees it unchanged.
void rewrite_folder_meta(int fd, const fs::path& dir, const std::string& info, const BookmarkNode& node, item_t& it) {
  with_monitor_paused([&] {
    write_metadata(node, from_native(dir / info), kFolderSection);
    write_item_times(node, from_native(dir));
    return true;
  });
  std::string again;
  struct statx isx {};
  if (read_at(fd, info, again, isx) != 0) return;
  meta_t m;
  parse_meta(again, kFolderSection, m);
  it.meta = hash_meta(decode_meta(m));
  it.key.info_inode = isx.stx_ino;
  it.key.info_size = isx.stx_size;
  it.key.info_mtime_ns = ns_of(isx.stx_mtime);
}

// The same for a favourite's file; fsx receives the file's state after the write.
void rewrite_url_meta(int fd, const fs::path& dir, const std::string& name, const BookmarkNode& b, item_t& it,
                      struct statx& fsx) {
  const std::wstring file = from_native(dir / name);
  with_monitor_paused([&] {
    write_metadata(b, file, kUrlSection);
    write_item_times(b, file);
    return true;
  });
  std::string again;
  if (read_at(fd, name, again, fsx) == 0) {
    meta_t m;
    parse_meta(again, kUrlSection, m);
    it.meta = hash_meta(decode_meta(m));
  }
  BookmarkNode t;
  times_from(fsx, t);
  it.times.modified = t.modified;
}

// Reads the metadata and entries of the folder items[idx] into node; false (logged) when
// anything in it cannot be read.
bool scan_dir(scan_t& s, int idx, BookmarkNode& node) {
  fs::path dir = path_of(s, idx);
  bool is_fav = idx == 0;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (is_fav ? 0 : O_NOFOLLOW));
  if (fd < 0) return scan_fail(s, L"failed to read directory : ", dir);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return scan_fail(s, L"failed to read directory : ", dir);
  }
  struct closer {
    DIR* d;
    ~closer() { ::closedir(d); }
  } close_dir{d};
  struct statx dsx {};
  if (!statx_at(fd, "", dsx)) return scan_fail(s, L"failed to read directory : ", dir);
  std::vector<std::string> dirs, files, links;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    if (type == DT_DIR) dirs.emplace_back(name);
    else if (type == DT_REG) files.emplace_back(name);
    else if (type == DT_LNK) links.emplace_back(name);
    else {
      s.items[static_cast<size_t>(idx)].others.emplace_back(name);
      bool bad = false;
      if (ends_with_url(name)) log_once(L"not a file, not synchronised : " + from_native(dir) + L"/" + decode_name(name, bad));
    }
    errno = 0;
  }
  if (errno != 0) return scan_fail(s, L"failed to read directory : ", dir);
  std::sort(dirs.begin(), dirs.end());
  std::sort(files.begin(), files.end());

  {
    item_t& it = s.items[static_cast<size_t>(idx)];
    it.key.directory = true;
    it.key.inode = dsx.stx_ino;
  }
  node.type = Core_Bookmarks::TypeFolder;
  std::string info;
  for (const auto& f : files)
    if (f == "Ravenquill.ini") info = f;
  if (info.empty())
    for (const auto& f : files)
      if (info.empty() && Platform::ini_equal_nocase(f, "Ravenquill.ini")) info = f;

  bool bad_name = false;
  std::wstring dir_name = decode_name(s.items[static_cast<size_t>(idx)].name, bad_name);
  if (bad_name) log_once(L"name is not valid UTF-8, read as Windows-1252 : " + from_native(dir.parent_path()) + L"/" + dir_name);

  const FolderStamp::data_t::record_t* same = nullptr;
  if (node.guid.empty() && s.base != nullptr && !s.build_tree && !info.empty()) {
    const FolderStamp::data_t::record_t* rec = s.base->find(s.items[static_cast<size_t>(idx)].rel);
    struct statx isx {};
    if (rec != nullptr && rec->entry.directory && rec->entry.inode == dsx.stx_ino && statx_at(fd, info.c_str(), isx) &&
        S_ISREG(isx.stx_mode) && isx.stx_ino == rec->entry.info_inode && isx.stx_size == rec->entry.info_size &&
        ns_of(isx.stx_mtime) == rec->entry.info_mtime_ns)
      same = rec;
  }
  if (same != nullptr) {
    item_t& it = s.items[static_cast<size_t>(idx)];
    it.info_name = info;
    it.key = same->entry;
    it.meta = same->meta;
    it.times = same->times;
    node.guid = same->entry.guid;
  } else if (node.guid.empty()) {
    bool have = false;
    if (!info.empty()) {
      std::string bytes;
      struct statx isx {};
      int err = read_at(fd, info, bytes, isx);
      if (err != 0 && err != ENOENT && err != ELOOP && err != EINVAL)
        return scan_fail(s, L"failed to read file : ", dir / info);
      if (err == 0) {
        item_t& it = s.items[static_cast<size_t>(idx)];
        it.info_name = info;
        it.key.info_inode = isx.stx_ino;
        it.key.info_size = isx.stx_size;
        it.key.info_mtime_ns = ns_of(isx.stx_mtime);
        meta_t m;
        parse_meta(bytes, kFolderSection, m);
        decoded_t d = decode_meta(m);
        it.meta = hash_meta(d);
        bool changed = false;
        if (m.any_line && node_from_meta(d, node, dir_name, changed)) {
          have = true;
          times_from(dsx, node);
          it.times = read_times_t{node.created, node.modified, true};
          if (d.created_ok) node.created = d.created;
          if (changed && s.rewrite_renamed) rewrite_folder_meta(fd, dir, info, node, s.items[static_cast<size_t>(idx)]);
        }
      }
    }
    if (!have) {
      node.guid = new_guid_text();
      node.name = xml_clean(dir_name);
      times_from(dsx, node);
    }
  }
  if (!s.items[static_cast<size_t>(idx)].root) {
    const std::string read_guid = node.guid;
    claim_identity(s, node.guid);
    // A copy's file says its own identity at once: a read before the next write must not find the
    // original's there again.
    item_t& it = s.items[static_cast<size_t>(idx)];
    if (node.guid != read_guid && s.rewrite_renamed && !it.info_name.empty()) rewrite_folder_meta(fd, dir, it.info_name, node, it);
  }
  s.items[static_cast<size_t>(idx)].key.guid = node.guid;
  const std::string rel = s.items[static_cast<size_t>(idx)].rel;

  for (const auto& name : links) {
    if (is_fav && name == s.links_name) continue;  // reported on its own
    s.items[static_cast<size_t>(idx)].others.push_back(name);
    bool bad = false;
    log_once(L"symbolic link not followed : " + from_native(dir) + L"/" + decode_name(name, bad));
  }

  for (const auto& name : dirs) {
    if (is_fav && name == s.links_name) continue;
    item_t child_item;
    child_item.parent = idx;
    child_item.name = name;
    child_item.rel = join_rel(rel, name);
    child_item.dir = true;
    int c = static_cast<int>(s.items.size());
    s.items.push_back(std::move(child_item));
    s.items[static_cast<size_t>(idx)].kids.push_back(c);
    BookmarkNode child;
    if (!scan_dir(s, c, child)) return false;
    // An empty folder is the user's too: it is part of the tree like any other.
    if (s.build_tree) node.children.push_back(std::move(child));
  }

  // A favourite renamed on disk (a copy among them) yields its identity to one still under the
  // name it was written with: those claim theirs after the loop.
  std::vector<std::pair<size_t, int>> renamed;  // position among node's children, item or -1
  for (const auto& name : files) {
    if (name == info) continue;
    if (!ends_with_url(name)) {
      s.items[static_cast<size_t>(idx)].others.push_back(name);
      continue;
    }
    if (s.base != nullptr && s.keep_files && !s.build_tree) {
      std::string frel = join_rel(rel, name);
      const FolderStamp::data_t::record_t* rec = s.base->find(frel);
      struct statx qsx {};
      if (rec != nullptr && !rec->entry.directory && statx_at(fd, name.c_str(), qsx) && S_ISREG(qsx.stx_mode) &&
          qsx.stx_ino == rec->entry.inode && qsx.stx_size == rec->entry.size && ns_of(qsx.stx_mtime) == rec->entry.mtime_ns) {
        item_t bi;
        bi.parent = idx;
        bi.name = name;
        bi.rel = std::move(frel);
        bi.key = rec->entry;
        bi.meta = rec->meta;
        bi.times = rec->times;
        int c = static_cast<int>(s.items.size());
        s.items.push_back(std::move(bi));
        s.items[static_cast<size_t>(idx)].kids.push_back(c);
        continue;
      }
    }
    std::string bytes;
    struct statx fsx {};
    int err = read_at(fd, name, bytes, fsx);
    if (err == ENOENT) continue;  // removed since the listing
    if (err == ELOOP || err == EINVAL) {
      s.items[static_cast<size_t>(idx)].others.push_back(name);
      bool bad = false;
      log_once(L"not a file, not synchronised : " + from_native(dir) + L"/" + decode_name(name, bad));
      continue;
    }
    if (err != 0) return scan_fail(s, L"failed to read file : ", dir / name);
    item_t bi;
    meta_t m;
    parse_meta(bytes, kUrlSection, m);
    decoded_t d = decode_meta(m);
    bi.meta = hash_meta(d);
    BookmarkNode b(std::string(), Core_Bookmarks::TypeBookmark);
    bool bad = false;
    std::wstring stem = decode_name(name.substr(0, name.size() - 4), bad);
    bool changed = false;
    if (!node_from_meta(d, b, stem, changed)) {
      s.items[static_cast<size_t>(idx)].others.push_back(name);  // not a favourite we manage
      log_once(L"shortcut without an address with a scheme, not synchronised : " + from_native(dir) + L"/" + stem + L".url");
      continue;
    }
    if (bad) log_once(L"name is not valid UTF-8, read as Windows-1252 : " + from_native(dir) + L"/" + stem + L".url");
    times_from(fsx, b);
    bi.times = read_times_t{b.created, b.modified, true};
    if (d.created_ok) b.created = d.created;
    if (changed && s.rewrite_renamed) rewrite_url_meta(fd, dir, name, b, bi, fsx);
    bi.parent = idx;
    bi.name = name;
    bi.rel = join_rel(rel, name);
    set_file_key(bi, fsx);
    const bool claim_later = changed && s.build_tree;
    if (!claim_later) {
      const std::string read_guid = b.guid;
      claim_identity(s, b.guid);
      // Inside a copied folder: the file says its own identity at once (see the folders above).
      if (b.guid != read_guid && s.rewrite_renamed) {
        rewrite_url_meta(fd, dir, name, b, bi, fsx);
        set_file_key(bi, fsx);
      }
    }
    bi.key.guid = b.guid;
    int c = -1;
    if (s.keep_files) {
      c = static_cast<int>(s.items.size());
      s.items.push_back(std::move(bi));
      s.items[static_cast<size_t>(idx)].kids.push_back(c);
    }
    if (claim_later) renamed.emplace_back(node.children.size(), c);
    if (s.build_tree) node.children.push_back(std::move(b));
  }
  for (const auto& [at, c] : renamed) {
    BookmarkNode& b = node.children[at];
    const std::string read_guid = b.guid;
    claim_identity(s, b.guid);
    if (c < 0) continue;
    item_t& it = s.items[static_cast<size_t>(c)];
    it.key.guid = b.guid;
    if (b.guid == read_guid || !s.rewrite_renamed) continue;
    // A copy: its file says its own identity at once (see the folders above).
    struct statx fsx {};
    rewrite_url_meta(fd, dir, it.name, b, it, fsx);
    set_file_key(it, fsx);
  }
  return true;
}

// Reads the whole favourites folder. for_write: a Links entry that is not a folder is left for
// the writer to report instead of failing the read.
bool scan_favourites(scan_t& s, BookmarkNode& tree, bool for_write) {
  std::wstring fav;
  if (!existing_favourites_folder(fav)) {
    s.failed = fav;
    return false;
  }
  s.fav = to_native(fav);
  s.started_ns = wall_clock_ns();
  s.rewrite_renamed = !for_write;
  tree.make_default_root();
  item_t root;
  root.root = true;
  root.dir = true;
  std::wstring links = links_folder();
  fs::path links_path = to_native(links);
  if (!links.empty() && links_path.parent_path() == s.fav) s.links_name = links_path.filename().native();
  s.items.push_back(std::move(root));
  BookmarkNode* menu = tree.find_child(Core_Bookmarks::kGuidMenu);
  if (menu == nullptr || !scan_dir(s, 0, *menu)) {
    tree = BookmarkNode();
    return false;
  }
  if (s.links_name.empty()) return true;
  struct stat st {};
  if (::lstat(links_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;  // appears with the first write; until then the toolbar is empty
    log_line(L"failed to read Link directory : " + links);
    s.failed = links;
    tree = BookmarkNode();
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    s.links_linked = true;
    log_once(L"Link directory is a symbolic link, left alone : " + links);
    return true;
  }
  if (!S_ISDIR(st.st_mode)) {
    s.links_blocked = true;
    if (for_write) return true;
    log_line(L"failed to read Link directory : " + links);
    s.failed = links;
    tree = BookmarkNode();
    return false;
  }
  item_t li;
  li.parent = 0;
  li.name = s.links_name;
  li.rel = s.links_name;
  li.dir = true;
  li.root = true;
  s.links = static_cast<int>(s.items.size());
  s.items.push_back(std::move(li));
  BookmarkNode* toolbar = tree.find_child(Core_Bookmarks::kGuidToolbar);
  if (toolbar == nullptr || !scan_dir(s, s.links, *toolbar)) {
    log_line(L"failed to read Link directory : " + links);
    tree = BookmarkNode();
    return false;
  }
  return true;
}

FolderStamp stamp_of(const scan_t& s) {
  auto data = std::make_shared<FolderStamp::data_t>();
  data->links_left_alone = s.links_linked;
  data->links_read = s.links >= 0;
  data->read_started_ns = s.started_ns;
  data->entries.reserve(s.items.size());
  for (const auto& it : s.items)
    if (!it.root) data->entries.emplace(it.rel, FolderStamp::data_t::record_t{it.key, it.meta, it.times});
  FolderStamp stamp;
  stamp.data = std::move(data);
  return stamp;
}

// ---- the quick check -------------------------------------------------------------------------

// Whether a folder's entries are still what the read saw, by their file-system data alone (no file
// is read). A time in or after the second the read began could hide a later write of the same
// size within the clock's resolution: such an entry counts as changed, as version-control tools do.
class unchanged_check_t {
public:
  explicit unchanged_check_t(const FolderStamp::data_t& d) : d_(d), racy_from_(d.read_started_ns - 1000000000) {}

  bool folder(int fd, const std::string& rel, bool root, const std::string& skip) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return false;
    }
    struct closer {
      DIR* d;
      ~closer() { ::closedir(d); }
    } close_dir{dir};
    std::vector<std::string> dirs, files;
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
      const char* name = e->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR && name != skip) dirs.emplace_back(name);
      else if (type == DT_REG) files.emplace_back(name);
      errno = 0;
    }
    if (errno != 0) return false;
    std::string info;
    for (const auto& f : files)
      if (f == "Ravenquill.ini" || (info.empty() && Platform::ini_equal_nocase(f, "Ravenquill.ini"))) info = f;
    if (!root) {
      const FolderStamp::data_t::record_t* rec = d_.find(rel);
      struct statx dsx {};
      if (rec == nullptr || !rec->entry.directory || !statx_at(fd, "", dsx) || dsx.stx_ino != rec->entry.inode) return false;
      if (info.empty() != (rec->entry.info_inode == 0)) return false;
      if (!info.empty()) {
        struct statx isx {};
        if (!statx_at(fd, info.c_str(), isx) || isx.stx_ino != rec->entry.info_inode || isx.stx_size != rec->entry.info_size ||
            ns_of(isx.stx_mtime) != rec->entry.info_mtime_ns || racy(isx))
          return false;
      }
      ++seen_;
    }
    for (const auto& name : files) {
      if (name == info || !ends_with_url(name)) continue;
      const FolderStamp::data_t::record_t* rec = d_.find(join_rel(rel, name));
      struct statx fsx {};
      if (rec == nullptr || rec->entry.directory || !statx_at(fd, name.c_str(), fsx) || fsx.stx_ino != rec->entry.inode ||
          fsx.stx_size != rec->entry.size || ns_of(fsx.stx_mtime) != rec->entry.mtime_ns || racy(fsx))
        return false;
      ++seen_;
    }
    for (const auto& name : dirs) {
      const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
      if (child < 0 || !folder(child, join_rel(rel, name), false, std::string())) return false;
    }
    return true;
  }

  bool all_seen() const { return seen_ == d_.entries.size(); }

private:
  bool racy(const struct statx& sx) const { return ns_of(sx.stx_mtime) >= racy_from_ || ns_of(sx.stx_ctime) >= racy_from_; }

  const FolderStamp::data_t& d_;
  const int64_t racy_from_;
  size_t seen_ = 0;
};

// A rename that never replaces what is at the target (something the user made there meanwhile).
bool rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without that flag: check, then rename.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0 || errno != ENOENT) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool writable_node(const BookmarkNode& node) {
  if (node.guid.empty()) return false;
  switch (node.type) {
    case Core_Bookmarks::TypeFolder: return true;
    case Core_Bookmarks::TypeBookmark: return has_scheme(node.url) && node.children.empty();
    case Core_Bookmarks::TypeQuery:
    case Core_Bookmarks::TypeFeed:
    case Core_Bookmarks::TypeSeparator:
    case Core_Bookmarks::TypeNote: return false;  // the folder cannot hold them
    default: return node.children.empty();
  }
}

bool is_folder_or_bookmark(const BookmarkNode& n) {
  return n.type == Core_Bookmarks::TypeFolder || n.type == Core_Bookmarks::TypeBookmark;
}

// ---- the write -----------------------------------------------------------------------------

class writer_t {
public:
  writer_t(scan_t& s, WriteReport& report) : s_(s), r_(report) {}

  bool run(const BookmarkNode& tree, const FolderStamp* based_on) {
    // New items are added as the tree is written; the maps keep views into the items' strings.
    s_.items.reserve(s_.items.size() + count_nodes(tree) + 2);
    judge(based_on);
    if (const BookmarkNode* menu = tree.find_child(Core_Bookmarks::kGuidMenu)) write_folder(0, *menu);
    const BookmarkNode* toolbar = tree.find_child(Core_Bookmarks::kGuidToolbar);
    std::wstring links = links_folder();
    if (links.empty() || s_.links_name.empty()) {
      log_line(L"failed to retrieve path of Link directory");
      r_.failed.push_back(links);
    } else if (s_.links_linked) {
      log_once(L"Link directory is a symbolic link, left alone : " + links);
    } else {
      if (s_.links < 0 && !s_.links_blocked && ::mkdir(to_native(links).c_str(), 0777) == 0) {
        item_t li;
        li.parent = 0;
        li.name = s_.links_name;
        li.dir = true;
        li.root = true;
        s_.links = static_cast<int>(s_.items.size());
        s_.items.push_back(std::move(li));
      }
      if (s_.links < 0) {
        log_line(L"failed to create Link directory : path = " + links);
        r_.failed.push_back(links);
      } else if (toolbar != nullptr) {
        write_folder(s_.links, *toolbar);
      }
    }
    remove_unmatched();
    set_folder_times();
    return r_.failed.empty();
  }

private:
  static size_t count_nodes(const BookmarkNode& n) {
    size_t total = 1;
    for (const auto& c : n.children) total += count_nodes(c);
    return total;
  }
  item_t& at(int i) { return s_.items[static_cast<size_t>(i)]; }
  std::wstring wpath(int i) const { return from_native(path_of(s_, i)); }
  // An entry of a folder: the folder's item and a name held by an item (or by the caller).
  struct slot_t {
    int dir;
    std::string_view name;
    bool operator==(const slot_t& o) const { return dir == o.dir && name == o.name; }
  };
  struct slot_hash {
    size_t operator()(const slot_t& k) const { return std::hash<std::string_view>{}(k.name) * 31 + static_cast<size_t>(k.dir); }
  };
  static slot_t slot(int dir, const std::string& name) { return slot_t{dir, std::string_view(name)}; }

  void fail(const std::wstring& line, const std::wstring& path) {
    log_line(line + path);
    r_.failed.push_back(path);
  }
  void by_user(const std::wstring& path) { r_.changed_by_user.push_back(path); }

  // Which items this write may change: those the base read saw, unchanged since.
  void judge(const FolderStamp* based_on) {
    std::unordered_map<std::string, int> by_rel;
    if (based_on != nullptr && based_on->data) {
      for (size_t i = 1; i < s_.items.size(); ++i)
        if (!s_.items[i].root) by_rel.emplace(s_.items[i].rel, static_cast<int>(i));
      for (const auto& entry : based_on->data->entries) {
        if (by_rel.count(entry.first) != 0) continue;
        // Gone or renamed by the user since: the tree must not bring it back.
        skip_.insert(entry.second.entry.guid);
        by_user(from_native(s_.fav / entry.first));
      }
    }
    for (size_t i = 1; i < s_.items.size(); ++i) {
      item_t& it = s_.items[i];
      if (it.root) continue;
      it.ident = &it.key.guid;
      if (based_on != nullptr && based_on->data) {
        const FolderStamp::entry_t* e = based_on->find(it.rel);
        if (e == nullptr || !(*e == it.key)) {
          it.locked = true;
          skip_.insert(it.key.guid);
          by_user(wpath(static_cast<int>(i)));
        } else {
          it.ident = &e->guid;
        }
      }
    }
    for (size_t i = 1; i < s_.items.size(); ++i) {
      item_t& it = s_.items[i];
      if (it.root) continue;
      it.hands_off = it.locked || skip_.count(*it.ident) != 0 || (it.parent >= 0 && at(it.parent).hands_off);
      if (it.hands_off) continue;
      auto first = by_guid_.emplace(std::string_view(*it.ident), static_cast<int>(i));
      if (!first.second) {
        it.next_same = first.first->second;
        first.first->second = static_cast<int>(i);
      }
      at_[slot(it.parent, it.name)] = static_cast<int>(i);
    }
  }

  struct plan_t {
    const BookmarkNode* node;
    std::string base;  // sanitized name, bytes
    std::string ext;   // ".url" or ""
    std::string name;
  };

  static std::string numbered(const plan_t& p, unsigned n) {
    return n == 0 ? p.base + p.ext : p.base + "~" + std::to_string(n) + p.ext;
  }

  void write_folder(int dir, const BookmarkNode& folder) {
    // Clean names first, then the ones that needed cleaning, as a fresh write orders them.
    std::vector<plan_t> plans;
    plans.reserve(folder.children.size());
    std::vector<plan_t> later;
    for (const auto& c : folder.children) {
      std::wstring clean = sanitize_file_name(c.name);
      plan_t p{&c, Platform::wide_to_utf8_lenient(clean), c.type == Core_Bookmarks::TypeFolder ? "" : ".url", std::string()};
      bool writable = writable_node(c);
      if (!writable || !is_folder_or_bookmark(c)) {
        // Kinds the folder cannot hold are skipped; a favourite that cannot be one fails.
        if (writable || is_folder_or_bookmark(c)) fail(L"bookmark cannot be written : ", from_native(path_of(s_, dir) / (p.base + p.ext)));
        continue;
      }
      if (skip_.count(c.guid) != 0) continue;  // as the user left it
      (clean == c.name ? plans : later).push_back(std::move(p));
    }
    for (auto& p : later) plans.push_back(std::move(p));
    // Names as a fresh write would give them: the entries that are not ours stay where they are.
    std::unordered_set<std::string_view> taken;
    taken.reserve(plans.size() + at(dir).others.size());
    for (const auto& o : at(dir).others) taken.insert(o);
    for (int k : at(dir).kids)
      if (at(k).hands_off) taken.insert(at(k).name);
    if (dir == 0 && !s_.links_name.empty()) taken.insert(s_.links_name);
    for (auto& p : plans) {
      p.name = p.base + p.ext;
      for (unsigned n = 1; taken.count(p.name) != 0; ++n) p.name = numbered(p, n);
      taken.insert(p.name);
    }
    for (auto& p : plans) {
      int idx = ensure(dir, p);
      if (p.node->type != Core_Bookmarks::TypeFolder) continue;
      if (idx >= 0) write_folder(idx, *p.node);
      else if (idx == kFailed) fail_children(path_of(s_, dir) / p.name, *p.node);
    }
  }

  void fail_children(const fs::path& dir, const BookmarkNode& folder) {
    for (const auto& c : folder.children) {
      if (!is_folder_or_bookmark(c)) continue;
      fs::path p = dir / Platform::wide_to_utf8_lenient(sanitize_file_name(c.name) + (c.type == Core_Bookmarks::TypeFolder ? L"" : L".url"));
      fail(L"not written, its folder could not be made : ", from_native(p));
      if (c.type == Core_Bookmarks::TypeFolder) fail_children(p, c);
    }
  }

  static const int kFailed = -1;
  static const int kLeft = -2;

  // The item that now holds node's identity, preferring the one at its place.
  int pick(const BookmarkNode& node, int dir, const std::string& name) {
    auto it = by_guid_.find(std::string_view(node.guid));
    if (it == by_guid_.end()) return -1;
    bool want_dir = node.type == Core_Bookmarks::TypeFolder;
    int best = -1;
    int best_score = -1;
    for (int i = it->second; i >= 0; i = at(i).next_same) {
      const item_t& c = at(i);
      if (c.matched || c.hands_off || c.dir != want_dir) continue;
      int score = c.parent == dir ? (c.name == name ? 2 : 1) : 0;
      if (score > best_score) {
        best = i;
        best_score = score;
      }
    }
    return best;
  }

  // A name that nothing on disk or in this pass holds.
  std::string free_name(int dir, const plan_t& p) {
    fs::path d = path_of(s_, dir);
    for (unsigned n = 1;; ++n) {
      std::string candidate = numbered(p, n);
      struct stat st {};
      if (at_.count(slot(dir, candidate)) == 0 && ::lstat((d / candidate).c_str(), &st) != 0 && errno == ENOENT) return candidate;
    }
  }

  // A favourite made read-only is kept as it is, as on Windows, although its folder would allow
  // replacing it.
  bool read_only(const fs::path& file) {
    return ::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EROFS || errno == EPERM);
  }

  // Whether the file or folder is still as the read found it.
  bool unchanged(int i) {
    const item_t& it = at(i);
    struct statx sx {};
    if (!statx_at(AT_FDCWD, path_of(s_, i).c_str(), sx)) return false;
    if (it.dir) return S_ISDIR(sx.stx_mode) && sx.stx_ino == it.key.inode;
    return S_ISREG(sx.stx_mode) && sx.stx_ino == it.key.inode && sx.stx_size == it.key.size && ns_of(sx.stx_mtime) == it.key.mtime_ns;
  }

  void leave_alone(int i) {
    at(i).hands_off = true;
    for (int k : at(i).kids) leave_alone(k);
  }

  bool move(int i, int dir, const std::string& name) {
    fs::path from = path_of(s_, i);
    fs::path to = path_of(s_, dir) / name;
    if (!rename_no_replace(from, to)) {
      fail(L"rename failed : " + from_native(from) + L" -> ", from_native(to));
      return false;
    }
    item_t& it = at(i);
    at_.erase(slot(it.parent, it.name));
    at(it.parent).touched = true;
    if (it.parent != dir) {
      auto& old_kids = at(it.parent).kids;
      old_kids.erase(std::remove(old_kids.begin(), old_kids.end(), i), old_kids.end());
      at(dir).kids.push_back(i);
    }
    at(i).parent = dir;
    at(i).name = name;
    at_[slot(dir, at(i).name)] = i;
    at(dir).touched = true;
    if (at(i).dir) at(i).touched = true;
    return true;
  }

  // Puts node in place under dir: the item holding it is renamed or moved there and updated
  // where it differs, or a new one is made. Returns the item, kFailed or kLeft.
  int ensure(int dir, plan_t& p) {
    const BookmarkNode& node = *p.node;
    bool folder = node.type == Core_Bookmarks::TypeFolder;
    int cand = pick(node, dir, p.name);
    auto occ_it = at_.find(slot(dir, p.name));
    int occ = occ_it != at_.end() && occ_it->second != cand ? occ_it->second : -1;
    if (occ >= 0) {
      item_t& o = at(occ);
      if (folder && o.dir && !o.matched && cand < 0) {
        cand = occ;  // an unused folder of that name takes the node, as a fresh write would reuse it
      } else if (o.matched || !unchanged(occ)) {
        p.name = free_name(dir, p);
      } else {
        plan_t aside{nullptr, p.base, p.ext, std::string()};
        if (!move(occ, dir, free_name(dir, aside))) p.name = free_name(dir, p);
      }
    }
    if (cand >= 0) {
      at(cand).matched = true;
      at(cand).placed = &node;
      if (at(cand).parent != dir || at(cand).name != p.name) {
        if (!unchanged(cand)) {
          by_user(wpath(cand));
          leave_alone(cand);
          return kLeft;
        }
        struct stat st {};
        if (::lstat((path_of(s_, dir) / p.name).c_str(), &st) == 0) p.name = free_name(dir, p);
        move(cand, dir, p.name);  // on failure it stays where it is, and is updated there
      }
      int done = update(cand, node);
      if (done == kLeft || (done == kFailed && !folder)) return done;
      return cand;
    }
    return create(dir, p);
  }

  std::wstring on_disk_name(int i) {
    bool bad = false;
    const std::string& n = at(i).name;
    return decode_name(at(i).dir ? n : n.substr(0, n.size() - 4), bad);
  }

  // Rewrites the keys of ours that differ, nothing else. 0, kFailed or kLeft.
  int update(int i, const BookmarkNode& node) {
    item_t& it = at(i);
    auto changes = meta_changes(it.meta, node, on_disk_name(i), it.times);
    bool have_file = !it.dir || !it.info_name.empty();
    bool times_differ = node.modified != 0 && (!it.times.known || static_cast<uint32_t>(it.times.modified) != static_cast<uint32_t>(node.modified));
    if (changes.empty() && have_file) {
      if (times_differ && !it.dir) {
        if (!write_item_times(node, wpath(i))) fail(L"set file time failed : ", wpath(i));
      } else if (times_differ) {
        it.touched = true;
      }
      return 0;
    }
    fs::path item_path = path_of(s_, i);
    fs::path file = it.dir ? item_path / (have_file ? it.info_name : std::string("Ravenquill.ini")) : item_path;
    if (has_line_break(changes)) {
      fail(L"save info file failed : ", from_native(file));
      return kFailed;
    }
    std::string bytes;
    if (have_file) {
      struct statx sx {};
      int err = read_at(AT_FDCWD, file.native(), bytes, sx);
      if (err != 0 && err != ENOENT && err != ELOOP && err != EINVAL) {
        fail(L"save info file failed : ", from_native(file));
        return kFailed;
      }
      bool same = err == 0 && (it.dir ? sx.stx_ino == it.key.info_inode && sx.stx_size == it.key.info_size &&
                                            ns_of(sx.stx_mtime) == it.key.info_mtime_ns
                                      : sx.stx_ino == it.key.inode && sx.stx_size == it.key.size &&
                                            ns_of(sx.stx_mtime) == it.key.mtime_ns);
      if (!same) {
        by_user(from_native(file));
        leave_alone(i);
        return kLeft;
      }
    }
    if (have_file && read_only(file)) {
      fail(L"save info file failed : ", from_native(file));
      return kFailed;
    }
    const char* section = it.dir ? "Ravenquill" : "InternetShortcut";
    // Checked again at the last moment: the user may have saved it while we wrote.
    auto still_ours = [&] {
      struct statx sx {};
      if (!statx_at(AT_FDCWD, file.c_str(), sx)) return false;
      return it.dir ? sx.stx_ino == it.key.info_inode && sx.stx_size == it.key.info_size && ns_of(sx.stx_mtime) == it.key.info_mtime_ns
                    : sx.stx_ino == it.key.inode && sx.stx_size == it.key.size && ns_of(sx.stx_mtime) == it.key.mtime_ns;
    };
    int err = Platform::write_user_file(file, Platform::ini_edit_section(bytes, section, changes), !have_file,
                                        have_file ? std::function<bool()>(still_ours) : std::function<bool()>());
    if (err == EAGAIN) {
      by_user(from_native(file));
      leave_alone(i);
      return kLeft;
    }
    if (err != 0) {
      fail(L"save info file failed : ", from_native(file));
      return kFailed;
    }
    if (it.dir) {
      it.info_name = file.filename().native();
      Platform::set_hidden_archive(from_native(file));
      it.touched = true;
    } else {
      write_item_times(node, from_native(file));
      at(it.parent).touched = true;
    }
    return 0;
  }

  int create(int dir, plan_t& p) {
    const BookmarkNode& node = *p.node;
    bool folder = node.type == Core_Bookmarks::TypeFolder;
    fs::path d = path_of(s_, dir);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      fs::path path = d / p.name;
      bool bad = false;
      std::wstring on_disk = decode_name(p.name.substr(0, p.name.size() - p.ext.size()), bad);
      auto lines = meta_changes(meta_hash_t(), node, on_disk);
      if (has_line_break(lines)) {
        fail(L"save info file failed : ", from_native(path));
        return kFailed;
      }
      if (!folder) {
        int err = Platform::write_user_file(path, Platform::ini_edit_section(std::string(), "InternetShortcut", lines), true);
        if (err == EEXIST) {
          p.name = free_name(dir, p);
          continue;
        }
        if (err != 0) {
          fail(L"save info file failed : ", from_native(path));
          return kFailed;
        }
        write_item_times(node, from_native(path));
      } else {
        if (::mkdir(path.c_str(), 0777) != 0) {
          if (errno == EEXIST) {
            p.name = free_name(dir, p);
            continue;
          }
          fail(L"create directory failed : ", from_native(path));
          return kFailed;
        }
        fs::path info = path / "Ravenquill.ini";
        if (Platform::write_user_file(info, Platform::ini_edit_section(std::string(), "Ravenquill", lines), true) != 0) {
          fail(L"save info file failed : ", from_native(info));
        } else {
          Platform::set_hidden_archive(from_native(info));
        }
      }
      item_t it;
      it.parent = dir;
      it.name = p.name;
      it.dir = folder;
      it.matched = true;
      it.touched = folder;
      it.placed = &node;
      if (folder) it.info_name = "Ravenquill.ini";
      int idx = static_cast<int>(s_.items.size());
      s_.items.push_back(std::move(it));
      at(dir).kids.push_back(idx);
      at(dir).touched = true;
      at_[slot(dir, at(idx).name)] = idx;
      return idx;
    }
    fail(L"save info file failed : ", from_native(d / p.name));
    return kFailed;
  }

  // What the tree no longer holds goes last, deepest first; what is not ours stays.
  void remove_unmatched() {
    for (size_t n = s_.items.size(); n-- > 1;) {
      int i = static_cast<int>(n);
      item_t& it = at(i);
      if (it.root || it.matched || it.hands_off) continue;
      fs::path path = path_of(s_, i);
      if (!it.dir) {
        if (!unchanged(i)) {
          by_user(from_native(path));
          continue;
        }
        if (read_only(path) || (::unlink(path.c_str()) != 0 && errno != ENOENT)) {
          fail(L"remove failed : ", from_native(path));
          continue;
        }
        at(it.parent).touched = true;
        continue;
      }
      if (!it.info_name.empty()) {
        struct statx sx {};
        fs::path info = path / it.info_name;
        bool same = statx_at(AT_FDCWD, info.c_str(), sx) && sx.stx_ino == it.key.info_inode &&
                    sx.stx_size == it.key.info_size && ns_of(sx.stx_mtime) == it.key.info_mtime_ns;
        if (!same) {
          by_user(from_native(info));
          continue;
        }
        if (::unlink(info.c_str()) != 0 && errno != ENOENT) {
          fail(L"remove failed : ", from_native(info));
          continue;
        }
      }
      // rmdir removes only an empty folder: one still holding things that are not ours stays.
      if (::rmdir(path.c_str()) == 0) at(it.parent).touched = true;
      else if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT) fail(L"remove failed : ", from_native(path));
    }
  }

  void set_folder_times() {
    for (size_t i = 1; i < s_.items.size(); ++i) {
      item_t& it = s_.items[i];
      if (!it.dir || it.root || !it.touched || it.placed == nullptr) continue;
      std::wstring path = wpath(static_cast<int>(i));
      if (!write_item_times(*it.placed, path)) fail(L"set file time failed : ", path);
    }
  }

  scan_t& s_;
  WriteReport& r_;
  std::unordered_set<std::string> skip_;
  // Views into the items' strings: the items are reserved up front and never move.
  std::unordered_map<std::string_view, int> by_guid_;  // the last item of each identity; more through next_same
  std::unordered_map<slot_t, int, slot_hash> at_;
};
}  // namespace

void set_favourites_log(Core_Common::ActivityLog* log) {
  g_log = log;
  // A new log hears again about the lasting conditions.
  std::lock_guard<std::mutex> lock(g_once_mutex);
  g_logged_once.clear();
}

bool FolderStamp::entry_t::operator==(const entry_t& o) const {
  return directory == o.directory && inode == o.inode && size == o.size && mtime_ns == o.mtime_ns &&
         info_inode == o.info_inode && info_size == o.info_size && info_mtime_ns == o.info_mtime_ns;
}
bool FolderStamp::empty() const { return !data || data->entries.empty(); }
size_t FolderStamp::size() const { return data ? data->entries.size() : 0; }
bool FolderStamp::links_left_alone() const { return data && data->links_left_alone; }
const FolderStamp::entry_t* FolderStamp::find(const std::string& relative_path) const {
  if (!data) return nullptr;
  auto it = data->entries.find(relative_path);
  return it == data->entries.end() ? nullptr : &it->second.entry;
}

uint64_t seconds_to_filetime(int64_t seconds) {
  uint64_t low = static_cast<uint32_t>(seconds);
  return (low + 11644473600ULL) * 10000000ULL;
}

int64_t filetime_to_seconds(uint64_t filetime) {
  return static_cast<uint32_t>((filetime - Platform::filetime_unix_epoch) / 10000000ULL);
}

std::wstring favourites_folder() { return strip_trailing_slashes(Platform::favorites_folder_path()); }

std::wstring links_folder() {
  std::wstring fav = favourites_folder();
  if (fav.empty()) return fav;
  std::wstring name = L"Links";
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

namespace {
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

// The write of tree over the folder as s read it just now.
bool write_over(const BookmarkNode& tree, scan_t& s, WriteReport* report, const FolderStamp* based_on) {
  WriteReport local;
  WriteReport& r = report != nullptr ? *report : local;
  writer_t writer(s, r);
  return writer.run(tree, based_on);
}
}  // namespace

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

bool favourites_unchanged_since(const FolderStamp& stamp) {
  if (!stamp.data) return false;
  const FolderStamp::data_t& d = *stamp.data;
  std::wstring fav;
  if (!existing_favourites_folder(fav)) return false;
  const fs::path fav_path = to_native(fav);
  std::string links_name;
  const std::wstring links = links_folder();
  const fs::path links_path = to_native(links);
  if (!links.empty() && links_path.parent_path() == fav_path) links_name = links_path.filename().native();
  unchanged_check_t check(d);
  const int fd = ::open(fav_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || !check.folder(fd, std::string(), true, links_name)) return false;
  if (!links_name.empty()) {
    struct stat st {};
    const bool present = ::lstat(links_path.c_str(), &st) == 0;
    if (d.links_left_alone != (present && S_ISLNK(st.st_mode))) return false;
    if (d.links_read != (present && S_ISDIR(st.st_mode))) return false;
    if (d.links_read) {
      const int lfd = ::open(links_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
      if (lfd < 0 || !check.folder(lfd, links_name, true, std::string())) return false;
    }
  }
  return check.all_seen();
}

uint64_t favourites_files_read() { return g_files_read.load(std::memory_order_relaxed); }

bool read_folder(const std::wstring& directory, BookmarkNode& node) {
  fs::path dir = to_native(strip_trailing_slashes(directory));
  if (directory.empty() || kind_of(dir, true) != entry_kind::directory) return false;
  scan_t s;
  s.fav = dir;
  item_t root;
  root.dir = true;
  root.root = !node.guid.empty();
  s.items.push_back(std::move(root));
  return scan_dir(s, 0, node);
}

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
  if (err != 0 && err != ENOENT) return false;  // never through a link, never over a folder
  // A file the user made read-only stays as it is.
  if (err == 0 && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return false;
  meta_t m;
  parse_meta(bytes, section, m);
  auto changes = meta_changes(hash_meta(decode_meta(m)), node, on_disk);
  if (has_line_break(changes)) return false;
  if (changes.empty() && err == 0) return true;
  std::string name = Platform::wide_to_utf8_lenient(section);
  if (name.empty() || name.find_first_of("]\r\n") != std::string::npos) return false;
  return Platform::write_user_file(path, Platform::ini_edit_section(bytes, name, changes), err == ENOENT) == 0;
}

bool write_favourites(const BookmarkNode& tree, WriteReport* report, const FolderStamp* based_on) {
  scan_t s;
  s.build_tree = false;
  if (based_on != nullptr) s.base = based_on->data.get();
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
  node.created = filetime_to_seconds(times.created);
  node.modified = filetime_to_seconds(times.modified);
  return true;
}

bool write_item_times(const BookmarkNode& node, const std::wstring& path) {
  return Platform::write_item_times(path, node.created != 0 ? seconds_to_filetime(node.created) : 0,
                                    node.modified != 0 ? seconds_to_filetime(node.modified) : 0);
}

std::string new_guid_text() {
  Platform::guid_bytes_t g{};
  if (!Platform::new_guid(g)) return std::string();
  return Platform::guid_to_text(g);
}

}  // namespace Tray_IE
