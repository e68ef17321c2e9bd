#pragma once
// One run of the tray program in a folder of its own: home, config folder, favourites, the
// program's report file and a stand-in for xdg-open that records what it was asked to open.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace rq_gui_test {

class TrayRun {
public:
  TrayRun();
  ~TrayRun();
  TrayRun(const TrayRun&) = delete;
  TrayRun& operator=(const TrayRun&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path config() const { return root_ / "config" / "Ravenquill"; }
  std::filesystem::path favourites() const { return root_ / "Favorites"; }
  std::filesystem::path report_file() const { return root_ / "report"; }

  // Starts Ravenquill_Tray with arguments; extra "NAME=value" environment entries.
  pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
  // Waits for the last started process to end: its exit code, or -1 at the deadline.
  int wait_exit(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20));

  std::string report() const;
  // Waits until the report holds the line (exactly) `count` times or more.
  bool wait_line(const std::string& line, int count = 1, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  int count_lines(const std::string& line) const;
  // The lines of the last "menu-begin <which>" ... "menu-end" block, without their prefix.
  std::vector<std::string> last_menu(const std::string& which) const;
  // What the xdg-open stand-in was called with, one argument per line.
  std::string opened() const;

  // Settings written before the start (the program's own file format); "true" and "false" set switches.
  void write_settings(const std::vector<std::pair<std::wstring, std::wstring>>& values,
                      const std::wstring& user = std::wstring(), const std::wstring& password = std::wstring());

  void set_service(const std::string& host_port) { service_ = host_port; }

private:
  std::filesystem::path root_;
  std::string service_ = "127.0.0.1:9";
  std::vector<pid_t> started_;
};

}  // namespace rq_gui_test
