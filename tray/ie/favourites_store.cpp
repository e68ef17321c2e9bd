#include "tray/ie/favourites_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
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
// A Windows section buffer of 10240 characters would cut a long escaped description (and the keys
// after it) short, and the cut text would then be synced as the user's edit. Read whole sections.
const size_t kSectionChars = 1 << 20;
const size_t kMaxNameBytes = 200;  // room left for "~n" and ".url" within a file name
const wchar_t kToolbarKey[] = L"HKEY_CURRENT_USER\\Software\\Microsoft\\Internet Explorer\\Toolbar";

const std::vector<std::wstring>& metadata_keys() {
  static const std::vector<std::wstring> keys = {L"URL",     L"GUID", L"OriginalName", L"FileName", L"Description",
                                                 L"Keyword", L"Tag",  L"Created",      L"Modified", L"IconFile"};
  return keys;
}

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

std::wstring lower_ascii(std::wstring s) {
  for (auto& c : s)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return s;
}

std::wstring trim(const std::wstring& s) {
  const wchar_t* blanks = L" \t\r\n";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::wstring::npos) return std::wstring();
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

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

std::string decoded_bytes(const std::wstring& value) {
  return Core_Bookmarks::percent_decode(Platform::wide_to_utf8_lenient(value));
}

std::wstring unescaped(const std::wstring& value) { return Core_Common::utf8_to_wide(decoded_bytes(value)); }

struct listing_t {
  std::vector<std::string> dirs;
  std::vector<std::string> files;
  size_t others = 0;  // symbolic links, devices, sockets: never entered, never removed
};

// The entries of a directory, sorted by name, without following symbolic links.
bool list_directory(const fs::path& dir, listing_t& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) out.dirs.emplace_back(name);
    else if (type == DT_REG) out.files.emplace_back(name);
    else ++out.others;
    errno = 0;
  }
  bool ok = errno == 0;
  ::closedir(d);
  std::sort(out.dirs.begin(), out.dirs.end());
  std::sort(out.files.begin(), out.files.end());
  return ok;
}

bool is_url_file(const std::string& name) {
  fs::path p(name);
  return lower_ascii(from_native(p.extension())) == L".url";
}

// The Links folder as a resolved path, for recognising it while walking the favourites.
struct walk_ctx_t {
  fs::path links;
  bool has_links = false;
};

walk_ctx_t make_ctx() {
  walk_ctx_t ctx;
  std::wstring links = links_folder();
  if (!links.empty()) {
    std::error_code ec;
    ctx.links = fs::weakly_canonical(to_native(links), ec);
    ctx.has_links = !ec;
  }
  return ctx;
}

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p : r;
}

enum class read_result { ok, skipped, failed };

read_result read_folder_in(const fs::path& dir, const fs::path& canon, BookmarkNode& node, const walk_ctx_t& ctx) {
  if (dir.empty() || kind_of(dir, true) != entry_kind::directory) return read_result::skipped;
  std::wstring wdir = from_native(dir);
  node.type = Core_Bookmarks::TypeFolder;
  if (node.guid.empty()) {
    if (!read_metadata(from_native(dir / kInfoFile), node, kFolderSection)) {
      node.guid = new_guid_text();
      node.name = xml_clean(from_native(dir.filename()));
      read_item_times(wdir, node);
    }
  }
  listing_t listing;
  if (!list_directory(dir, listing)) {
    // Leaving the folder out would make its bookmarks look deleted.
    log_line(L"failed to read directory : " + wdir);
    return read_result::failed;
  }
  for (const auto& name : listing.dirs) {
    fs::path child_canon = canon / name;
    if (ctx.has_links && child_canon == ctx.links) continue;
    BookmarkNode child;
    read_result r = read_folder_in(dir / name, child_canon, child, ctx);
    if (r == read_result::failed) return r;
    if (r == read_result::ok && !child.children.empty()) node.children.push_back(std::move(child));
  }
  for (const auto& name : listing.files) {
    if (!is_url_file(name)) continue;
    BookmarkNode bookmark(std::string(), Core_Bookmarks::TypeBookmark);
    if (read_metadata(from_native(dir / name), bookmark, kUrlSection)) node.children.push_back(std::move(bookmark));
  }
  return read_result::ok;
}

// A ".url" file the store manages: its section holds an address with a scheme.
bool is_managed_url_file(const fs::path& file) {
  std::vector<std::wstring> lines;
  if (!Platform::read_ini_section(from_native(file), kUrlSection, lines, kSectionChars)) return false;
  std::wstring url;
  for (const auto& line : lines) {
    size_t eq = line.find(L'=');
    if (eq != std::wstring::npos && lower_ascii(trim(line.substr(0, eq))) == L"url") url = trim(line.substr(eq + 1));
  }
  return has_scheme(Core_Bookmarks::stored_url(url));
}

bool clear_in(const fs::path& dir, const fs::path& canon, const walk_ctx_t& ctx) {
  listing_t listing;
  if (!list_directory(dir, listing)) return false;
  bool empty = listing.others == 0;
  for (const auto& name : listing.dirs) {
    fs::path sub = dir / name;
    fs::path sub_canon = canon / name;
    bool is_links = ctx.has_links && sub_canon == ctx.links;
    bool sub_empty = clear_in(sub, sub_canon, ctx);
    // rmdir removes only an empty directory, whatever happened meanwhile.
    if (!sub_empty || is_links || ::rmdir(sub.c_str()) != 0) empty = false;
  }
  for (const auto& name : listing.files) {
    fs::path file = dir / name;
    bool managed = lower_ascii(from_native(fs::path(name))) == L"ravenquill.ini" ||
                   (is_url_file(name) && is_managed_url_file(file));
    if (!managed || ::unlink(file.c_str()) != 0) empty = false;
  }
  return empty;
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

}  // namespace

void set_favourites_log(Core_Common::ActivityLog* log) { g_log = log; }

struct FolderStamp::data_t {
  std::map<std::string, entry_t> entries;
};

bool FolderStamp::entry_t::operator==(const entry_t& o) const {
  return inode == o.inode && size == o.size && mtime_ns == o.mtime_ns && info_inode == o.info_inode &&
         info_size == o.info_size && info_mtime_ns == o.info_mtime_ns && directory == o.directory;
}
bool FolderStamp::empty() const { return !data || data->entries.empty(); }
size_t FolderStamp::size() const { return data ? data->entries.size() : 0; }
const FolderStamp::entry_t* FolderStamp::find(const std::string& relative_path) const {
  if (!data) return nullptr;
  auto it = data->entries.find(relative_path);
  return it == data->entries.end() ? nullptr : &it->second;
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

// The favourites folder when it exists; otherwise false and a log line.
static bool existing_favourites_folder(std::wstring& fav) {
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

bool read_favourites(BookmarkNode& tree, FolderStamp* seen) {
  (void)seen;
  std::wstring fav;
  if (!existing_favourites_folder(fav)) return false;
  tree.make_default_root();
  walk_ctx_t ctx = make_ctx();
  BookmarkNode* menu = tree.find_child(Core_Bookmarks::kGuidMenu);
  fs::path fav_path = to_native(fav);
  if (menu == nullptr || read_folder_in(fav_path, resolved(fav_path), *menu, ctx) != read_result::ok) {
    tree = BookmarkNode();
    return false;
  }
  std::wstring links = links_folder();
  if (links.empty()) return true;
  fs::path links_path = to_native(links);
  // The Links folder appears with the first write; until then the toolbar is empty.
  if (kind_of(links_path, false) == entry_kind::missing) return true;
  BookmarkNode* toolbar = tree.find_child(Core_Bookmarks::kGuidToolbar);
  if (toolbar == nullptr || read_folder_in(links_path, resolved(links_path), *toolbar, ctx) != read_result::ok) {
    log_line(L"failed to read Link directory : " + links);
    tree = BookmarkNode();
    return false;
  }
  return true;
}

bool read_folder(const std::wstring& directory, BookmarkNode& node) {
  fs::path dir = to_native(strip_trailing_slashes(directory));
  return !directory.empty() && read_folder_in(dir, resolved(dir), node, make_ctx()) == read_result::ok;
}

bool read_metadata(const std::wstring& file, BookmarkNode& node, const std::wstring& section) {
  fs::path path = to_native(file);
  if (kind_of(path, false) != entry_kind::regular) return false;
  std::vector<std::wstring> lines;
  if (!Platform::read_ini_section(file, section, lines, kSectionChars)) return false;
  std::map<std::wstring, std::wstring> values;
  for (const auto& line : lines) {
    size_t eq = line.find(L'=');
    if (eq == std::wstring::npos) continue;
    values[lower_ascii(trim(line.substr(0, eq)))] = trim(line.substr(eq + 1));
  }
  // The tree travels as XML: characters XML cannot carry must not come in from a hand-made file.
  node.url = Core_Bookmarks::stored_url(xml_clean(values[L"url"]));
  if (node.type == Core_Bookmarks::TypeBookmark && !has_scheme(node.url)) {
    node.url.clear();
    return false;
  }
  bool folder = node.type == Core_Bookmarks::TypeFolder;
  fs::path item = folder ? path.parent_path() : path;
  std::wstring current = from_native(folder ? path.parent_path().filename() : path.stem());

  node.name = unescaped(values[L"originalname"]);
  bool changed = Platform::utf8_to_wide_lenient(decoded_bytes(values[L"filename"])) != current;
  if (node.name.empty() || changed) node.name = xml_clean(current);

  node.guid = Platform::wide_to_utf8_lenient(xml_clean(values[L"guid"]));
  if (node.guid.empty()) node.guid = new_guid_text();
  node.keyword = unescaped(values[L"keyword"]);
  node.tag = unescaped(values[L"tag"]);
  node.description = unescaped(values[L"description"]);
  node.iconfile = Core_Bookmarks::stored_url(values[L"iconfile"]);

  std::wstring item_path = from_native(item);
  read_item_times(item_path, node);
  // This platform cannot set a creation time, so the one stored at the last write is the item's.
  uint64_t created = 0;
  if (parse_filetime(values[L"created"], created) && created != 0) node.created = filetime_to_seconds(created);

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
  std::wstring on_disk = from_native(folder ? path.parent_path().filename() : path.stem());
  std::vector<std::wstring> lines;
  if (!node.url.empty()) lines.push_back(L"URL=" + escape_controls(Core_Bookmarks::display_url(node.url)));
  if (!node.guid.empty()) lines.push_back(L"GUID=" + escape_controls(Platform::utf8_to_wide_lenient(node.guid)));
  if (!node.name.empty()) {
    lines.push_back(L"OriginalName=" + escaped(node.name));
    lines.push_back(L"FileName=" + escaped(on_disk));
  }
  if (!node.description.empty()) lines.push_back(L"Description=" + escaped(node.description));
  if (!node.keyword.empty()) lines.push_back(L"Keyword=" + escaped(node.keyword));
  if (!node.tag.empty()) lines.push_back(L"Tag=" + escaped(node.tag));
  if (node.created != 0) lines.push_back(L"Created=" + std::to_wstring(seconds_to_filetime(node.created)));
  if (node.modified != 0) lines.push_back(L"Modified=" + std::to_wstring(seconds_to_filetime(node.modified)));
  if (!node.iconfile.empty()) lines.push_back(L"IconFile=" + escape_controls(Core_Bookmarks::display_url(node.iconfile)));
  return Platform::write_ini_section(file, section, lines, metadata_keys());
}

bool clear_managed_items(const std::wstring& directory) {
  fs::path dir = to_native(strip_trailing_slashes(directory));
  if (directory.empty() || kind_of(dir, true) != entry_kind::directory) return false;
  return clear_in(dir, resolved(dir), make_ctx());
}

bool write_favourites(const BookmarkNode& tree, WriteReport* report, const FolderStamp* based_on) {
  (void)report;
  (void)based_on;
  std::wstring fav;
  if (!existing_favourites_folder(fav)) return false;
  clear_managed_items(fav);
  std::wstring links = links_folder();
  // A Links folder reached through a symbolic link is not entered by the walk above.
  if (is_directory(links)) clear_managed_items(links);

  if (const BookmarkNode* menu = tree.find_child(Core_Bookmarks::kGuidMenu)) {
    if (!write_children(fav, *menu)) return false;
  }
  if (links.empty()) {
    log_line(L"failed to retrieve path of Link directory");
    return false;
  }
  if (!is_directory(links)) {
    std::error_code ec;
    fs::create_directories(to_native(links), ec);
    if (!is_directory(links)) {
      log_line(L"failed to create Link directory : path = " + links);
      return false;
    }
  }
  if (const BookmarkNode* toolbar = tree.find_child(Core_Bookmarks::kGuidToolbar)) {
    if (!write_children(links, *toolbar)) return false;
  }
  return true;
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
  (void)report;
  (void)based_on;
  read_favourites(current);
  if (new_tree.type != Core_Bookmarks::TypeNone && current.type != Core_Bookmarks::TypeNone &&
      Core_Bookmarks::trees_equal(new_tree, current, Core_Bookmarks::ClientIE)) {
    return true;
  }
  // Writing "no tree" would only empty the folder.
  if (new_tree.type == Core_Bookmarks::TypeNone || new_tree.guid.empty()) return false;
  current = new_tree;
  return with_monitor_paused([&] { return write_favourites(current); });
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
