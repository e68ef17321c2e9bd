// Reading the favourites folder: its entries, names and metadata into a tree, the identities the
// read gives, what it saw for a later write (the stamp), and the quick check against a stamp.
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

// Writing a favourite's file replaces it, which moves its folder's modification time: the folder
// gets back the time it had before the read wrote in it (as a sync's write leaves it), so the
// next read gives the folder the time this one gave it, not the second the identities went in.
class folder_time_kept {
public:
  explicit folder_time_kept(int fd) : fd_(fd) {}
  folder_time_kept(const folder_time_kept&) = delete;
  folder_time_kept& operator=(const folder_time_kept&) = delete;
  ~folder_time_kept() {
    if (!taken_ || !written_) return;
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime_.tv_sec), static_cast<long>(mtime_.tv_nsec)}};
    with_monitor_paused([&] { return ::futimens(fd_, times) == 0; });
  }
  void before_write() {
    struct statx sx {};
    if (taken_ || !statx_at(fd_, "", sx)) return;
    mtime_ = sx.stx_mtime;
    taken_ = true;
  }
  void written() { written_ = true; }

private:
  int fd_;
  bool taken_ = false;
  bool written_ = false;
  struct statx_timestamp mtime_ {};
};

// A folder without a metadata file gets one as the read makes its identity, as a favourite without
// an identity gets it written: the identity stays from this read on, and a write based on this
// read need not look inside the folder. The folder keeps its time; where the file cannot be
// made (a folder made read-only), the folder stays as it is.
void create_folder_meta(folder_time_kept& folder, int fd, const fs::path& dir, const BookmarkNode& node, item_t& it) {
  const std::string info = to_native(kInfoFile).native();
  struct statx isx {};
  if (statx_at(fd, info.c_str(), isx)) return;  // made meanwhile: the next read reads it
  folder.before_write();
  const bool made = with_monitor_paused([&] { return write_metadata(node, from_native(dir / info), kFolderSection); });
  folder.written();  // tried: whatever it did to the folder's time is undone
  std::string bytes;
  if (!made || read_at(fd, info, bytes, isx) != 0) return;
  meta_t m;
  parse_meta(bytes, kFolderSection, m);
  const decoded_t d = decode_meta(m);
  // Only a file that reads back as this node lets a later read take the node without reading it.
  BookmarkNode back;
  back.type = Core_Bookmarks::TypeFolder;
  bool changed = false;
  bool bad = false;
  if (!node_from_meta(d, back, decode_name(dir.filename().native(), bad), changed) || changed || back.guid != node.guid ||
      back.name != node.name)
    return;
  it.info_name = info;
  it.meta = hash_meta(d);
  it.key.info_inode = isx.stx_ino;
  it.key.info_size = isx.stx_size;
  it.key.info_mtime_ns = ns_of(isx.stx_mtime);
  it.from_file = true;
}

// The same for a favourite's file the read has just read: bytes and fsx are what it saw (it.meta
// their keys) and then describe the file as written; it is not read again.
void rewrite_url_meta(folder_time_kept& folder, int fd, const std::string& name, const BookmarkNode& b, item_t& it,
                      std::string& bytes, struct statx& fsx) {
  folder.before_write();
  const uint64_t inode = fsx.stx_ino;
  with_monitor_paused([&] { return stamp_read_file(fd, name, b, bytes, fsx, it.meta); });
  if (fsx.stx_ino != inode) folder.written();  // replaced: the folder's time moved
  BookmarkNode t;
  times_from(fsx, t);
  it.times.modified = t.modified;
}

// An entry the read this one follows saw as it is now, written before the second that read began
// (a later write of the same size could hide within the clock's resolution).
bool settled(const scan_t& s, const struct statx& sx) {
  return ns_of(sx.stx_mtime) < s.prev_settled_before && ns_of(sx.stx_ctime) < s.prev_settled_before;
}

// The earlier read's node of that identity and kind, while no item of this read holds it; an
// identity the text form would change is not looked up (the caller's tree may hold it changed).
BookmarkNode* prev_node(scan_t& s, const std::string& guid, int type) {
  if (guid.empty() || s.identities.count(guid) != 0) return nullptr;
  for (unsigned char c : guid)
    if (c < 0x21 || c > 0x7E) return nullptr;
  auto it = s.prev_nodes.find(std::hash<std::string>{}(guid));
  if (it == s.prev_nodes.end() || it->second == nullptr || it->second->guid != guid || it->second->type != type) return nullptr;
  return it->second;
}

// Reads the metadata and entries of the folder items[idx] into node; false (logged) when
// anything in it cannot be read.
// A regular file still as the record of an earlier scan saw it (inode, size, modification time).
bool file_as_recorded(int dirfd, const std::string& name, const FolderStamp::data_t::record_t* rec, struct statx& sx) {
  return rec != nullptr && !rec->entry.directory && statx_at(dirfd, name.c_str(), sx) && S_ISREG(sx.stx_mode) &&
         sx.stx_ino == rec->entry.inode && sx.stx_size == rec->entry.size && ns_of(sx.stx_mtime) == rec->entry.mtime_ns;
}

// The file's item taken from its record instead of from its bytes.
void add_recorded_file(scan_t& s, int idx, const std::string& name, std::string rel,
                       const FolderStamp::data_t::record_t& rec) {
  item_t it;
  it.parent = idx;
  it.name = name;
  it.rel = std::move(rel);
  it.key = rec.entry;
  it.meta = rec.meta;
  it.times = rec.times;
  it.from_file = rec.from_file;
  const int c = static_cast<int>(s.items.size());
  s.items.push_back(std::move(it));
  s.items[static_cast<size_t>(idx)].kids.push_back(c);
}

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
  folder_time_kept folder_time(fd);  // put back before the folder is closed
  struct statx dsx {};
  if (!statx_at(fd, "", dsx)) return scan_fail(s, L"failed to read directory : ", dir);
  if (s.unchanged != nullptr && s.base != nullptr && !s.build_tree) {
    // A folder the tree holds as the base read gave it, still as that read saw it: nothing inside
    // it is looked at (the write leaves it as it is).
    item_t& it = s.items[static_cast<size_t>(idx)];
    bool skip = false;
    if (it.root) {
      skip = !node.guid.empty() && s.unchanged->count(node.guid) != 0;
    } else {
      const FolderStamp::data_t::record_t* rec = s.base->find(it.rel);
      struct statx isx {};
      skip = rec != nullptr && rec->entry.directory && rec->entry.info_inode != 0 && rec->entry.inode == dsx.stx_ino &&
             s.unchanged->count(rec->entry.guid) != 0 && statx_at(fd, "Ravenquill.ini", isx) && S_ISREG(isx.stx_mode) &&
             isx.stx_ino == rec->entry.info_inode && isx.stx_size == rec->entry.info_size &&
             ns_of(isx.stx_mtime) == rec->entry.info_mtime_ns;
      if (skip) {
        it.info_name = "Ravenquill.ini";
        it.key = rec->entry;
        it.meta = rec->meta;
        it.times = rec->times;
        it.from_file = rec->from_file;
        node.guid = rec->entry.guid;
      }
    }
    if (skip) {
      node.type = Core_Bookmarks::TypeFolder;
      it.key.directory = true;
      it.key.inode = dsx.stx_ino;
      it.key.guid = node.guid;
      it.unlisted = true;
      if (idx != 0) s.unlisted.insert(it.rel);
      return true;
    }
  }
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
  BookmarkNode* earlier = nullptr;
  const FolderStamp::data_t::record_t* prev_rec = nullptr;
  bool identity_made = false;  // the folder has no metadata file: this read made its identity
  if (same == nullptr && node.guid.empty() && s.prev != nullptr && !info.empty()) {
    const FolderStamp::data_t::record_t* rec = s.prev->find(s.items[static_cast<size_t>(idx)].rel);
    struct statx isx {};
    if (rec != nullptr && rec->entry.directory && rec->from_file && rec->entry.inode == dsx.stx_ino &&
        statx_at(fd, info.c_str(), isx) && S_ISREG(isx.stx_mode) && isx.stx_ino == rec->entry.info_inode &&
        isx.stx_size == rec->entry.info_size && ns_of(isx.stx_mtime) == rec->entry.info_mtime_ns && settled(s, isx))
      earlier = prev_node(s, rec->entry.guid, Core_Bookmarks::TypeFolder);
    if (earlier != nullptr) prev_rec = rec;
  }
  if (same != nullptr) {
    item_t& it = s.items[static_cast<size_t>(idx)];
    it.info_name = info;
    it.key = same->entry;
    it.meta = same->meta;
    it.times = same->times;
    it.from_file = same->from_file;
    node.guid = same->entry.guid;
  } else if (earlier != nullptr) {
    // Its metadata as the earlier read found it: the node's own fields from that read, its times
    // (the folder's own, changed by any entry added or removed) and entries as they are now.
    item_t& it = s.items[static_cast<size_t>(idx)];
    it.info_name = info;
    it.key = prev_rec->entry;
    it.meta = prev_rec->meta;
    it.from_file = true;
    node.guid = earlier->guid;
    node.name = earlier->name;
    node.description = earlier->description;
    node.keyword = earlier->keyword;
    node.tag = earlier->tag;
    node.url = earlier->url;
    node.feedurl = earlier->feedurl;
    node.iconfile = earlier->iconfile;
    times_from(dsx, node);
    it.times = read_times_t{node.created, node.modified, true};
    if (prev_rec->meta.created_ok) node.created = prev_rec->meta.created;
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
          it.from_file = !changed && !d.guid.empty();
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
      identity_made = info.empty();
    }
  }
  if (!s.items[static_cast<size_t>(idx)].root) {
    const std::string read_guid = node.guid;
    claim_identity(s, node.guid);
    // A copy's file says its own identity at once: a read before the next write must not find the
    // original's there again.
    item_t& it = s.items[static_cast<size_t>(idx)];
    if (node.guid != read_guid) it.from_file = false;
    if (node.guid != read_guid && s.rewrite_renamed && !it.info_name.empty()) rewrite_folder_meta(fd, dir, it.info_name, node, it);
    if (identity_made && s.rewrite_renamed) create_folder_meta(folder_time, fd, dir, node, it);
  }
  s.items[static_cast<size_t>(idx)].key.guid = node.guid;
  if (s.fresh != nullptr && earlier == nullptr) s.fresh->insert(node.guid);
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
      if (file_as_recorded(fd, name, rec, qsx)) {
        add_recorded_file(s, idx, name, std::move(frel), *rec);
        continue;
      }
    }
    if (s.prev != nullptr && s.build_tree) {
      std::string frel = join_rel(rel, name);
      const FolderStamp::data_t::record_t* rec = s.prev->find(frel);
      struct statx qsx {};
      BookmarkNode* earlier = nullptr;
      if (file_as_recorded(fd, name, rec, qsx) && rec->from_file && settled(s, qsx))
        earlier = prev_node(s, rec->entry.guid, Core_Bookmarks::TypeBookmark);
      if (earlier != nullptr && earlier->children.empty()) {
        // The same bytes under the same name give the same node: taken, not read.
        s.identities.insert(rec->entry.guid);
        add_recorded_file(s, idx, name, std::move(frel), *rec);
        node.children.push_back(std::move(*earlier));
        earlier->guid.clear();  // taken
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
    if (changed && s.rewrite_renamed) rewrite_url_meta(folder_time, fd, name, b, bi, bytes, fsx);
    bi.parent = idx;
    bi.name = name;
    bi.rel = join_rel(rel, name);
    set_file_key(bi, fsx);
    bi.from_file = !changed && !d.guid.empty();
    const bool claim_later = changed && s.build_tree;
    if (!claim_later) {
      const std::string read_guid = b.guid;
      claim_identity(s, b.guid);
      // Inside a copied folder: the file says its own identity at once (see the folders above).
      if (b.guid != read_guid) bi.from_file = false;
      if (b.guid != read_guid && s.rewrite_renamed) {
        rewrite_url_meta(folder_time, fd, name, b, bi, bytes, fsx);
        set_file_key(bi, fsx);
      }
      if (s.fresh != nullptr) s.fresh->insert(b.guid);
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
    if (s.fresh != nullptr) s.fresh->insert(b.guid);
    if (c < 0) continue;
    item_t& it = s.items[static_cast<size_t>(c)];
    it.key.guid = b.guid;
    if (b.guid == read_guid || !s.rewrite_renamed) continue;
    // A copy: its file says its own identity at once (see the folders above). Read again, and
    // written only while it is still what the loop above left.
    std::string bytes;
    struct statx fsx {};
    if (read_at(fd, it.name, bytes, fsx) != 0 || fsx.stx_ino != it.key.inode || fsx.stx_size != it.key.size ||
        ns_of(fsx.stx_mtime) != it.key.mtime_ns)
      continue;
    meta_t m;
    parse_meta(bytes, kUrlSection, m);
    it.meta = hash_meta(decode_meta(m));
    rewrite_url_meta(folder_time, fd, it.name, b, it, bytes, fsx);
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

FolderStamp stamp_of(scan_t& s) {
  auto data = std::make_shared<FolderStamp::data_t>();
  data->links_left_alone = s.links_linked;
  data->links_read = s.links >= 0;
  data->read_started_ns = s.started_ns;
  data->entries.reserve(s.items.size());
  // The scan ends here: its paths and identities move into the stamp instead of being copied.
  for (auto& it : s.items)
    if (!it.root)
      data->entries.emplace(std::move(it.rel), FolderStamp::data_t::record_t{std::move(it.key), it.meta, it.times, it.from_file});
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

}  // namespace detail
}  // namespace Tray_IE

namespace Tray_IE {

using namespace detail;
using Platform::to_native;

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

}  // namespace Tray_IE
