/*
 * Implements dir_watch_t with an inotify descriptor and an eventfd wake-up. open() watches the
 * root and, recursively, each sub-folder, mapping every watch descriptor to its path below the
 * root in wd_rel. wait() polls both descriptors outside the lock, then drains queued inotify
 * events under the lock. Draining turns the events into Windows action codes and keeps wd_rel in
 * step as folders appear, vanish or are renamed. Each open and close bumps a generation counter,
 * so wait can tell when the descriptor it polled was closed meanwhile.
 */
#include "platform/dir_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/native_path.h"

namespace Platform {

namespace {

// IN_ATTRIB changes are reported as modifications. IN_ONLYDIR makes a watch fail on anything but a
// folder.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                           IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;
// With up to three tries, drain waits at most about 30 ms for missing rename halves.
constexpr int kRenameGraceMs = 10;  // how long to wait for the second half of a rename

struct raw_event_t {
  int wd;
  uint32_t mask;
  uint32_t cookie;
  std::string name;
};

// join("", "a") gives "a", and join("a", "b") gives "a/b".
std::string join(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

// under("a/b", "a") is true, but under("ab", "a") is false because the character after the base
// must be '/'.
bool under(const std::string& rel, const std::string& base) {
  return rel == base || (rel.size() > base.size() && rel.compare(0, base.size(), base) == 0 && rel[base.size()] == '/');
}

}  // namespace

struct dir_watch_t::impl {
  mutable std::recursive_mutex mutex;
  int event_fd = -1;
  int ino_fd = -1;
  // Bumped by open and close_watch; wait compares it with the value it saw before polling.
  uint64_t generation = 0;
  std::wstring root;
  std::string root_native;
  std::unordered_map<int, std::string> wd_rel;  // watch -> path below the root ("" for the root)

  std::wstring full_path(const std::string& rel) const {
    return rel.empty() ? root : root + L"/" + utf8_to_wide_lenient(rel);
  }

  void push(std::vector<dir_change_t>& out, const std::string& rel, int action) {
    dir_change_t c{full_path(rel), action};
    // One write often gives several modify events in a row: keep one.
    if (!out.empty() && out.back().action == action && action == change_modified && out.back().path == c.path) return;
    out.push_back(std::move(c));
  }

  bool add_watch(const std::string& rel, bool is_root) {
    std::string path = rel.empty() ? root_native : root_native + "/" + rel;
    // The root itself may be reached through a link, but sub-folders are not followed.
    uint32_t mask = kMask | (is_root ? 0 : IN_DONT_FOLLOW);
    int wd = ::inotify_add_watch(ino_fd, path.c_str(), mask);
    if (wd < 0) return false;
    wd_rel[wd] = rel;
    return true;
  }

  // Watches every folder below rel (not following links); reports what it finds when asked.
  void add_tree(const std::string& rel, bool report, std::vector<dir_change_t>* out) {
    std::string path = rel.empty() ? root_native : root_native + "/" + rel;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> subdirs;
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string child = join(rel, name);
      struct stat st {};
      // AT_SYMLINK_NOFOLLOW means a link to a folder is reported but not descended into.
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (report && out != nullptr) push(*out, child, change_added);
      if (S_ISDIR(st.st_mode)) subdirs.push_back(child);
    }
    ::closedir(dir);
    // Sub-folders are watched after closedir, so no directory stream stays open across the
    // recursion. A sub-folder whose watch fails is not scanned.
    for (const auto& s : subdirs) {
      if (add_watch(s, false)) add_tree(s, report, out);
    }
  }

  void remove_tree(const std::string& rel) {
    // This removes the folder's own watch and every watch below it. erase returns the next
    // iterator, which keeps the loop valid.
    for (auto it = wd_rel.begin(); it != wd_rel.end();) {
      if (under(it->second, rel)) {
        ::inotify_rm_watch(ino_fd, it->first);
        it = wd_rel.erase(it);
      } else {
        ++it;
      }
    }
  }

  void rename_tree(const std::string& from, const std::string& to) {
    for (auto& kv : wd_rel)
      if (under(kv.second, from)) kv.second = to + kv.second.substr(from.size());
  }

  // Reads what the kernel has queued; false when nothing could be read.
  bool read_events(std::vector<raw_event_t>& events) {
    // The buffer is aligned so inotify_event headers can be read in place.
    alignas(inotify_event) char buffer[4096];
    bool any = false;
    for (;;) {
      ssize_t n = ::read(ino_fd, buffer, sizeof buffer);
      // The descriptor is non-blocking, so the loop ends when read reports nothing left (EAGAIN).
      // Only EINTR retries.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      any = true;
      // Each record is a header followed by e->len name bytes, padded with nulls.
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + off);
        raw_event_t r{e->wd, e->mask, e->cookie, e->len > 0 ? std::string(e->name) : std::string()};
        events.push_back(std::move(r));
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return any;
  }

  static bool has_unpaired_move(const std::vector<raw_event_t>& events) {
    std::unordered_set<uint32_t> open;
    for (const auto& e : events) {
      // Only a move-to whose move-from came earlier closes the pair. A lone move-to leaves nothing
      // open.
      if (e.mask & IN_MOVED_FROM) open.insert(e.cookie);
      if (e.mask & IN_MOVED_TO) open.erase(e.cookie);
    }
    return !open.empty();
  }

  void drain(std::vector<dir_change_t>& out) {
    std::vector<raw_event_t> events;
    read_events(events);
    // The two halves of a rename may be split across reads.
    for (int tries = 0; tries < 3 && has_unpaired_move(events); ++tries) {
      pollfd p{ino_fd, POLLIN, 0};
      // The loop gives up when nothing more arrives within the grace time.
      if (::poll(&p, 1, kRenameGraceMs) <= 0) break;
      read_events(events);
    }
    std::unordered_set<size_t> consumed;
    for (size_t i = 0; i < events.size(); ++i) {
      const raw_event_t& e = events[i];
      if (consumed.count(i) != 0) continue;
      if (e.mask & IN_Q_OVERFLOW) {
        // Changes were lost; at least keep watching the folders that appeared meanwhile.
        add_tree(std::string(), false, nullptr);
        continue;
      }
      if (e.mask & IN_IGNORED) {
        // The kernel sends IN_IGNORED when a watch ends, for example when its folder is deleted,
        // so the stale mapping is dropped.
        wd_rel.erase(e.wd);
        continue;
      }
      auto where = wd_rel.find(e.wd);
      if (where == wd_rel.end() || e.name.empty()) continue;  // events of a folder itself come from its parent
      std::string rel = join(where->second, e.name);
      bool is_dir = (e.mask & IN_ISDIR) != 0;
      if (e.mask & IN_CREATE) {
        push(out, rel, change_added);
        // The new folder is watched before it is scanned, so files created in it meanwhile still
        // raise events. What it already holds is reported as added.
        if (is_dir && add_watch(rel, false)) add_tree(rel, true, &out);
      } else if (e.mask & IN_DELETE) {
        push(out, rel, change_removed);
      } else if (e.mask & (IN_MODIFY | IN_ATTRIB)) {
        push(out, rel, change_modified);
      } else if (e.mask & IN_MOVED_FROM) {
        // pair equal to events.size() means no matching move-to was found.
        size_t pair = events.size();
        for (size_t j = i + 1; j < events.size(); ++j) {
          if ((events[j].mask & IN_MOVED_TO) && events[j].cookie == e.cookie) {
            pair = j;
            break;
          }
        }
        auto to_dir = pair < events.size() ? wd_rel.find(events[pair].wd) : wd_rel.end();
        // The destination is outside the watched tree, or its half never arrived, so this counts
        // as removal and the folder's watches are dropped.
        if (to_dir == wd_rel.end()) {
          push(out, rel, change_removed);
          if (is_dir) remove_tree(rel);
        } else {
          std::string to = join(to_dir->second, events[pair].name);
          // The matched move-to is marked consumed so the loop does not later report it as an
          // addition.
          consumed.insert(pair);
          push(out, rel, change_renamed_old);
          push(out, to, change_renamed_new);
          if (is_dir) rename_tree(rel, to);
        }
      } else if (e.mask & IN_MOVED_TO) {
        // A move-to with no earlier move-from is something moved in from outside.
        push(out, rel, change_added);
        if (is_dir && add_watch(rel, false)) add_tree(rel, true, &out);
      }
    }
  }

  void close_watch() {
    if (ino_fd < 0) return;
    ::close(ino_fd);
    ino_fd = -1;
    wd_rel.clear();
    ++generation;
  }
};

dir_watch_t::dir_watch_t() : d_(new impl) {}

dir_watch_t::~dir_watch_t() {
  close();
  close_event();
}

bool dir_watch_t::create_event() {
  std::lock_guard<std::recursive_mutex> lock(d_->mutex);
  if (d_->event_fd >= 0) return true;
  // Reading an eventfd resets its counter to zero, which gives the auto-reset behaviour.
  // EFD_NONBLOCK keeps that read from blocking.
  d_->event_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return d_->event_fd >= 0;
}

void dir_watch_t::close_event() {
  std::lock_guard<std::recursive_mutex> lock(d_->mutex);
  if (d_->event_fd < 0) return;
  ::close(d_->event_fd);
  d_->event_fd = -1;
}

bool dir_watch_t::has_event() const {
  std::lock_guard<std::recursive_mutex> lock(d_->mutex);
  return d_->event_fd >= 0;
}

void dir_watch_t::signal() {
  std::lock_guard<std::recursive_mutex> lock(d_->mutex);
  if (d_->event_fd < 0) return;
  uint64_t one = 1;
  // Each write adds 1 to the counter. Several signals before a wait therefore wake it only once.
  ssize_t n = ::write(d_->event_fd, &one, sizeof one);
  (void)n;  // a full counter is already signalled
}

bool dir_watch_t::open(const std::wstring& folder) {
  std::lock_guard<std::recursive_mutex> lock(d_->mutex);
  if (d_->ino_fd >= 0) return true;
  if (folder.empty()) return false;
  d_->ino_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (d_->ino_fd < 0) return false;
  d_->root = folder;
  // Trailing slashes are trimmed so joined paths have no double slash, but a lone "/" is kept.
  d_->root_native = to_native(folder).native();
  while (d_->root_native.size() > 1 && d_->root_native.back() == '/') d_->root_native.pop_back();
  while (d_->root.size() > 1 && d_->root.back() == L'/') d_->root.pop_back();
  // The new generation makes any wait still polling an older descriptor skip draining.
  ++d_->generation;
  if (!d_->add_watch(std::string(), true)) {
    d_->close_watch();
    return false;
  }
  d_->add_tree(std::string(), false, nullptr);
  return true;
}

void dir_watch_t::close() {
  std::lock_guard<std::recursive_mutex> lock(d_->mutex);
  if (d_->ino_fd < 0) return;
  d_->close_watch();
  signal();  // the waiter may be polling the descriptor just closed
}

bool dir_watch_t::is_open() const {
  std::lock_guard<std::recursive_mutex> lock(d_->mutex);
  return d_->ino_fd >= 0;
}

size_t dir_watch_t::watch_count() const {
  std::lock_guard<std::recursive_mutex> lock(d_->mutex);
  return d_->wd_rel.size();
}

bool dir_watch_t::wait(std::vector<dir_change_t>& out) {
  int efd;
  int ifd;
  uint64_t generation;
  {
    std::lock_guard<std::recursive_mutex> lock(d_->mutex);
    efd = d_->event_fd;
    ifd = d_->ino_fd;
    generation = d_->generation;
  }
  // Without an eventfd, wait returns false immediately, even when a folder is being watched.
  if (efd < 0) return false;
  pollfd fds[2] = {{efd, POLLIN, 0}, {ifd, POLLIN, 0}};
  // When not open, only the wake-up event is polled.
  nfds_t count = ifd >= 0 ? 2 : 1;
  int r = ::poll(fds, count, -1);
  // A failed poll, for example one interrupted by a signal, returns true with no changes.
  if (r < 0) return true;  // interrupted: the caller loops
  if (fds[0].revents & POLLIN) {
    uint64_t value = 0;
    ssize_t n = ::read(efd, &value, sizeof value);  // auto-reset
    (void)n;
  }
  if (count == 2 && (fds[1].revents & POLLIN)) {
    std::lock_guard<std::recursive_mutex> lock(d_->mutex);
    // The descriptor may have been closed (and its number reused) since the poll began.
    if (d_->generation == generation && d_->ino_fd >= 0) d_->drain(out);
  }
  return true;
}

}  // namespace Platform
