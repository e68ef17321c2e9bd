/*
 * Provides two logs. ActivityLog appends timestamped lines to one file and bounds its size by
 * restarting or trimming it through an atomic rewrite. The core log's log() filters on a master
 * switch and on level and category tables, formats one line and hands it to each registered
 * callback. Callbacks are held as shared_ptr in a log object that log_module_init creates and
 * log_module_release drops; without that object, logging and adding callbacks do nothing.
 * InterfaceLogCallbackFile is one such callback, appending lines to a file up to a byte limit.
 */
#include "core/common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "core/common/file.h"
#include "core/common/text.h"

namespace Core_Common {

namespace {

std::string local_stamp(const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit in 64 bytes, which gives an empty stamp.
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// Appends to the file, creating it (0600) when missing.
bool append_to(const std::string& path, const std::string& bytes) {
  // With O_APPEND, each write lands at the current end of the file, even when others append too.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const char* p = bytes.data();
  size_t left = bytes.size();
  bool ok = true;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return (::close(fd) == 0) && ok;
}

}  // namespace

// --- activity log -------------------------------------------------------------------------------

ActivityLog::ActivityLog(std::wstring path, std::function<bool()> enabled)
    : path_(std::move(path)), enabled_(std::move(enabled)) {}

void ActivityLog::write_line(const std::wstring& message) {
  // enabled_ is asked on every call, so switching it takes effect at once.
  if (message.empty() || path_.empty() || !enabled_ || !enabled_()) return;
  const std::string path = wide_to_utf8(path_);
  struct stat st{};
  // A missing file counts as size 0, and append_to creates it.
  const uint64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  const std::string line = "[" + local_stamp("%Y-%m-%d %H:%M:%S") + "] " + wide_to_ansi(message) + "\r\n";

  bool ok;
  // Above restart_above the file is replaced by this line alone; between trim_above and
  // restart_above its front is cut. For example, with trim_from 1000 and the first "\r\n" at 1010,
  // bytes 0 to 1011 go; with no line end after the offset, everything goes.
  if (size > restart_above) {
    ok = write_file_atomic(path_, line.data(), line.size());
  } else if (size > trim_above) {
    // Keep what follows the first line end at or after the trim offset, so the file starts on a line.
    std::string content;
    ok = read_whole_file(path_, content);
    if (ok) {
      size_t crlf = content.find("\r\n", static_cast<size_t>(trim_from));
      content.erase(0, crlf == std::string::npos ? content.size() : crlf + 2);
      content += line;
      ok = write_file_atomic(path_, content.data(), content.size());
    }
  } else {
    ok = append_to(path, line);
  }
  // A log that cannot be written must not stop the caller; say so where someone may look.
  if (!ok) std::fprintf(stderr, "activity log %s: cannot write: %s\n", path.c_str(), std::strerror(errno));
}

// --- core log -----------------------------------------------------------------------------------

namespace {

struct log_entry_t {
  const char* name;
  bool enabled;
};

// Names padded to one width so the columns line up.
log_entry_t g_categories[35] = {
    {"[CORE]          ", true}, {"[GUI]           ", true}, {"[SOCKET_TCP]    ", true},
    {"[SOCKET_UDP]    ", true}, {"[SOCKET_POOL]   ", true}, {"[WIRE]          ", true},
    {"[WIRE_POOL]     ", true}, {"[WIRE_SOCKET]   ", true}, {"[HTTP_CLIENT]   ", true},
    {"[SOAP]          ", true}, {"[CLIENT]        ", true}, {"[CATEGORY_11]   ", true},
    {"[CATEGORY_12]   ", true}, {"[CATEGORY_13]   ", true}, {"[CATEGORY_14]   ", true},
    {"[CATEGORY_15]   ", true}, {"[CATEGORY_16]   ", true}, {"[CATEGORY_17]   ", true},
    {"[CATEGORY_18]   ", true}, {"[CATEGORY_19]   ", true}, {"[CATEGORY_20]   ", true},
    {"[CATEGORY_21]   ", true}, {"[CATEGORY_22]   ", true}, {"[CATEGORY_23]   ", true},
    {"[CATEGORY_24]   ", true}, {"[CATEGORY_25]   ", true}, {"[CATEGORY_26]   ", true},
    {"[CATEGORY_27]   ", true}, {"[CATEGORY_28]   ", true}, {"[CATEGORY_29]   ", true},
    {"[CATEGORY_30]   ", true}, {"[CATEGORY_31]   ", true}, {"[CATEGORY_32]   ", true},
    {"[CATEGORY_33]   ", true}, {"[SOFT_UPDATE]   ", true},
};

// Indexed by log's level argument, 0 to 3.
log_entry_t g_levels[4] = {
    {"[NORMAL]  ", true}, {"[DEBUG]   ", true}, {"[WARNING] ", true}, {"[ERROR]   ", true}};

// Off by default: log returns at once until set_log_master_switch(true).
std::atomic<bool> g_master_switch{false};

struct log_object_t {
  std::vector<std::shared_ptr<InterfaceLogCallback>> callbacks;
};

// Guards the log object and its list; callbacks run outside it on a snapshot of the list, so a
// worker thread logging while the GUI thread removes callbacks never touches a freed one.
std::mutex g_log_mutex;
std::unique_ptr<log_object_t> g_log;

}  // namespace

void log(const std::string& text, int level, int category) {
  if (!g_master_switch.load()) return;
  // Out-of-range values return quietly instead of reading past the tables of 4 levels and 35
  // categories.
  if (level < 0 || level > 3 || category < 0 || category > 34) return;
  if (!g_levels[level].enabled || !g_categories[category].enabled) return;
  std::vector<std::shared_ptr<InterfaceLogCallback>> callbacks;
  {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (!g_log) return;
    // The shared_ptr copies keep each callback alive while its on_log runs, even if it is removed
    // meanwhile.
    callbacks = g_log->callbacks;
  }
  const std::string line = local_stamp("%Y-%m-%d %H:%M:%S ") + g_categories[category].name + g_levels[level].name +
                           text + "\r\n";
  for (const auto& cb : callbacks) cb->on_log(line);
}

void log_add_callback(InterfaceLogCallback* callback) {
  // The callback becomes owned here and is deleted with its last shared_ptr; without a log object
  // it is deleted when this call returns, so the caller must never delete it.
  std::shared_ptr<InterfaceLogCallback> owned(callback);
  std::lock_guard<std::mutex> lock(g_log_mutex);
  if (g_log && owned) g_log->callbacks.push_back(std::move(owned));
}

void log_remove_all_callbacks() {
  // removed is declared before the lock, so the callbacks are destroyed after the mutex is
  // released.
  std::vector<std::shared_ptr<InterfaceLogCallback>> removed;
  std::lock_guard<std::mutex> lock(g_log_mutex);
  if (g_log) removed.swap(g_log->callbacks);
}

void set_log_master_switch(bool on) { g_master_switch.store(on); }

void log_module_init() {
  // Any earlier object and its callbacks end up in fresh and are destroyed after the lock is
  // released.
  std::unique_ptr<log_object_t> fresh(new log_object_t);
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log.swap(fresh);
}

void log_module_release() {
  // The same ordering runs the callbacks' destructors outside the mutex.
  std::unique_ptr<log_object_t> old;
  std::lock_guard<std::mutex> lock(g_log_mutex);
  old.swap(g_log);
}

bool log_module_exists() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  return g_log != nullptr;
}

// --- file callback ------------------------------------------------------------------------------

InterfaceLogCallbackFile::InterfaceLogCallbackFile(std::wstring path, uint64_t size_limit)
    : path_(std::move(path)), limit_(size_limit) {
  const std::string native = wide_to_utf8(path_);
  // An empty path leaves opened_ false, so on_log writes nothing.
  if (native.empty()) return;
  // Each run starts a fresh file; a failure to remove or open it only leaves the callback idle.
  ::unlink(native.c_str());
  // The file is only created here; each on_log reopens it to append.
  int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::close(fd);
  opened_ = true;
}

void InterfaceLogCallbackFile::on_log(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A line that would pass the limit is skipped, but a shorter one may still fit: with limit 100
  // and 90 written, a 15-byte line is dropped and an 8-byte line is written.
  if (!opened_ || written_ + line.size() > limit_) return;
  // written_ grows only after a successful append.
  if (append_to(wide_to_utf8(path_), line)) written_ += line.size();
}

}  // namespace Core_Common
