// The write of a tree over the folder: matched against what a read saw, only what differs changed,
// what the user changed since the read left alone.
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

// ---- what the write need not look at ------------------------------------------------------

namespace {

bool same_fields(const BookmarkNode& a, const BookmarkNode& b) {
  return a.guid == b.guid && a.type == b.type && a.name == b.name && a.url == b.url && a.description == b.description &&
         a.keyword == b.keyword && a.tag == b.tag && a.feedurl == b.feedurl && a.iconfile == b.iconfile &&
         a.created == b.created && a.modified == b.modified;
}

struct unchanged_finder_t {
  std::unordered_map<std::string_view, const BookmarkNode*> read_folders;  // null: more than one
  std::unordered_map<std::string_view, const FolderStamp::data_t::record_t*> records;
  std::unordered_set<std::string_view> seen, twice;  // folders of the tree
  std::unordered_set<std::string>* out = nullptr;

  void index_read(const BookmarkNode& n) {
    if (n.type != Core_Bookmarks::TypeFolder) return;
    auto placed = read_folders.emplace(std::string_view(n.guid), &n);
    if (!placed.second) placed.first->second = nullptr;
    for (const BookmarkNode& c : n.children) index_read(c);
  }
  void count(const BookmarkNode& n) {
    if (n.type != Core_Bookmarks::TypeFolder) return;
    if (!seen.insert(std::string_view(n.guid)).second) twice.insert(std::string_view(n.guid));
    for (const BookmarkNode& c : n.children) count(c);
  }
  // Whether a's sub-tree is as the read gave it (its own entry in out when so).
  bool visit(const BookmarkNode& a, bool root) {
    bool clean = true;
    std::vector<bool> kids(a.children.size(), true);
    for (size_t i = 0; i < a.children.size(); ++i)
      if (a.children[i].type == Core_Bookmarks::TypeFolder) kids[i] = visit(a.children[i], false);
    auto r = read_folders.find(std::string_view(a.guid));
    if (r == read_folders.end() || r->second == nullptr || twice.count(std::string_view(a.guid)) != 0) return false;
    const BookmarkNode& b = *r->second;
    if (!same_fields(a, b) || a.children.size() != b.children.size()) return false;
    if (!root) {
      // A folder the read gave an identity its metadata does not hold still needs its file.
      auto rec = records.find(std::string_view(a.guid));
      if (rec == records.end() || rec->second == nullptr || rec->second->entry.info_inode == 0 || !rec->second->from_file)
        return false;
    }
    for (size_t i = 0; i < a.children.size() && clean; ++i) {
      const BookmarkNode& x = a.children[i];
      const BookmarkNode& y = b.children[i];
      if (x.type == Core_Bookmarks::TypeFolder) clean = kids[i] && x.guid == y.guid;
      else clean = same_fields(x, y) && x.children.empty() && y.children.empty();
    }
    if (clean) out->insert(a.guid);
    return clean;
  }
};

}  // namespace

std::unordered_set<std::string> unchanged_folders(const BookmarkNode& tree, const BookmarkNode& read_tree,
                                                  const FolderStamp::data_t& base) {
  std::unordered_set<std::string> out;
  unchanged_finder_t f;
  f.out = &out;
  for (const auto& entry : base.entries) {
    if (!entry.second.entry.directory) continue;
    auto placed = f.records.emplace(std::string_view(entry.second.entry.guid), &entry.second);
    if (!placed.second) placed.first->second = nullptr;
  }
  f.index_read(read_tree);
  f.count(tree);
  for (const char* root : {Core_Bookmarks::kGuidMenu, Core_Bookmarks::kGuidToolbar})
    if (const BookmarkNode* n = tree.find_child(root)) f.visit(*n, true);
  return out;
}

// ---- the write -----------------------------------------------------------------------------

class writer_t {
public:
  writer_t(scan_t& s, WriteReport& report) : s_(s), r_(report) {}

  bool run(const BookmarkNode& tree, const FolderStamp* based_on) {
    // New items are added as the tree is written; the maps keep views into the items' strings.
    s_.items.reserve(s_.items.size() + count_nodes(tree) + 2);
    judge(based_on);
    const BookmarkNode* menu = tree.find_child(Core_Bookmarks::kGuidMenu);
    if (menu != nullptr && !at(0).unlisted) write_folder(0, *menu);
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
      } else if (toolbar != nullptr && !at(s_.links).unlisted) {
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

  // Whether the path lies inside a folder the scan did not list.
  bool inside_unlisted(const std::string& rel) const {
    if (s_.unchanged == nullptr) return false;
    const std::string& links = s_.links_name;
    const bool in_links = !links.empty() && rel.size() > links.size() && rel.compare(0, links.size(), links) == 0 &&
                          rel[links.size()] == '/';
    if (!in_links && s_.items[0].unlisted) return true;
    for (size_t p = rel.find('/'); p != std::string::npos; p = rel.find('/', p + 1))
      if (s_.unlisted.count(rel.substr(0, p)) != 0) return true;
    return false;
  }

  // Which items this write may change: those the base read saw, unchanged since.
  void judge(const FolderStamp* based_on) {
    std::unordered_map<std::string, int> by_rel;
    if (based_on != nullptr && based_on->data) {
      for (size_t i = 1; i < s_.items.size(); ++i)
        if (!s_.items[i].root) by_rel.emplace(s_.items[i].rel, static_cast<int>(i));
      for (const auto& entry : based_on->data->entries) {
        if (by_rel.count(entry.first) != 0) continue;
        if (inside_unlisted(entry.first)) continue;  // not gone, only not looked at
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
      // A folder not listed holds what the node holds (only its own item was placed).
      if (idx >= 0 && !at(idx).unlisted) write_folder(idx, *p.node);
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
      if (folder && o.dir && !o.matched && !o.unlisted && cand < 0) {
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
      // What was not looked into is never removed.
      if (it.root || it.matched || it.hands_off || it.unlisted) continue;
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
// The write of tree over the folder as s read it just now.
bool write_over(const BookmarkNode& tree, scan_t& s, WriteReport* report, const FolderStamp* based_on) {
  WriteReport local;
  WriteReport& r = report != nullptr ? *report : local;
  writer_t writer(s, r);
  return writer.run(tree, based_on);
}

}  // namespace detail
}  // namespace Tray_IE
