#pragma once
// The activity log ("ravenquill.log", one line per event) and the core log module.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace Core_Common {

// --- activity log -----------------------------------------------------------------------------
class ActivityLog {
public:
  static constexpr uint64_t trim_above = 1048576;       // 1 MiB
  static constexpr uint64_t restart_above = 10485760;   // 10 MiB
  static constexpr uint64_t trim_from = 1013760;        // first CR LF at or after this offset

  // path: the log file (empty: nothing is written). enabled: asked at every line.
  ActivityLog(std::wstring path, std::function<bool()> enabled);
  void write_line(const std::wstring& message);
  const std::wstring& path() const { return path_; }

private:
  std::wstring path_;
  std::function<bool()> enabled_;
};

// --- core log -------------------------------------------------------------------------------
enum log_level { LOG_NORMAL = 0, LOG_DEBUG = 1, LOG_WARNING = 2, LOG_ERROR = 3 };
enum log_category { LOG_CORE = 0, LOG_GUI = 1, LOG_SOCKET_TCP = 2, LOG_WIRE = 5, LOG_HTTP_CLIENT = 8, LOG_SOFT_UPDATE = 34 };

class InterfaceLogCallback {
public:
  virtual ~InterfaceLogCallback() = default;
  virtual void on_log(const std::string& line) = 0;
};

// Appends lines to a file up to a size limit. The constructor replaces any existing file at the
// path by an empty one (0600); when that fails the callback writes nothing.
class InterfaceLogCallbackFile : public InterfaceLogCallback {
public:
  InterfaceLogCallbackFile(std::wstring path, uint64_t size_limit);
  bool opened() const { return opened_; }
  void on_log(const std::string& line) override;

private:
  std::wstring path_;
  uint64_t limit_;
  uint64_t written_ = 0;
  bool opened_ = false;
  std::mutex mutex_;  // lines may come from several threads
};

void log(const std::string& text, int level, int category);
void log_add_callback(InterfaceLogCallback* callback);  // the log takes ownership
void log_remove_all_callbacks();
void set_log_master_switch(bool on);  // off at start; neither deliverable turns it on

void log_module_init();
void log_module_release();
bool log_module_exists();

}  // namespace Core_Common
