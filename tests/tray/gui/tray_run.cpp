/*
 * Gives each run of the tray program its own temporary folder and environment, starts the program
 * there, and reads back what it wrote. The constructor builds the folder and an xdg-open script
 * that records its arguments. start points HOME, the config folder and the report file into that
 * folder and puts its bin folder first on PATH. The readers parse the report file line by line.
 * Processes not yet reaped are killed in the destructor, and then the folder is removed.
 */
#include "tests/tray/gui/tray_run.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/common/text.h"
#include "tests/tray/gui/x_session.h"
#include "tests/tray/tray_fixture.h"
#include "tray/app/settings.h"

namespace fs = std::filesystem;

namespace rq_gui_test {

TrayRun::TrayRun() {
  char templ[] = "/tmp/rq-tray-XXXXXX";
  root_ = ::mkdtemp(templ);
  fs::create_directories(root_ / "bin");
  fs::create_directories(favourites() / "Links");
  const fs::path opener = root_ / "bin" / "xdg-open";
  // The script appends each argument on its own line to root/opened. Because start puts bin first
  // on PATH, the program finds this script before any other xdg-open.
  std::ofstream(opener) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << (root_ / "opened").string()
                        << "'; done\n";
  fs::permissions(opener, fs::perms::owner_all);
}

TrayRun::~TrayRun() {
  for (pid_t pid : started_) kill_and_wait(pid, SIGKILL);
  std::error_code ec;
  fs::remove_all(root_, ec);
}

pid_t TrayRun::start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> argv = {RQ_TRAY_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  const char* path = ::getenv("PATH");
  // Entries without "=", such as XDG_RUNTIME_DIR or LC_ALL, only remove that variable from the
  // inherited environment, because spawn_logged drops a name whose change has no "=".
  std::vector<std::string> changes = {
      "HOME=" + root_.string(),
      "XDG_CONFIG_HOME=" + (root_ / "config").string(),
      "XDG_RUNTIME_DIR",
      "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG=C.UTF-8",
      "RAVENQUILL_TRAY_REPORT=" + report_file().string(),
      "RAVENQUILL_FAVORITES=" + favourites().string(),
      "RAVENQUILL_SERVICE_HOST=" + service_,
      // The weekly update check at start-up asks a closed loopback port unless a test names a site.
      "RAVENQUILL_SITE_HOST=127.0.0.1:1",
      "PATH=" + (root_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"),
      std::string("LSAN_OPTIONS=print_suppressions=0:suppressions=") + RQ_SOURCE_DIR +
          "/tests/tray/gui/lsan_system_libraries.supp",
  };
  // Test entries come last, and spawn_logged removes any earlier value of the same name before
  // adding one. A test's entry therefore replaces a default above, such as RAVENQUILL_SITE_HOST.
  changes.insert(changes.end(), env.begin(), env.end());
  const pid_t pid = spawn_logged(argv, changes, (root_ / "program.log").string(), -1);
  // A failed fork returns -1 and is not recorded, so the destructor never signals it.
  if (pid > 0) started_.push_back(pid);
  return pid;
}

int TrayRun::wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const int code = rq_gui_test::wait_exit(pid, limit);
  // At the deadline (-1) the pid stays in started_, so the destructor still kills and reaps it.
  if (code != -1) started_.erase(std::remove(started_.begin(), started_.end(), pid), started_.end());
  return code;
}

std::string TrayRun::report() const {
  std::ifstream in(report_file());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int TrayRun::count_lines(const std::string& line) const {
  std::istringstream in(report());
  int n = 0;
  for (std::string l; std::getline(in, l);)
    if (l == line) ++n;
  return n;
}

bool TrayRun::wait_line(const std::string& line, int count, std::chrono::milliseconds limit) const {
  // Each poll rereads and recounts the whole report file.
  return wait_until([&] { return count_lines(line) >= count; }, limit);
}

std::vector<std::string> TrayRun::last_menu(const std::string& which) const {
  std::istringstream in(report());
  std::vector<std::string> out;
  bool inside = false;
  for (std::string l; std::getline(in, l);) {
    // Each matching begin line clears the list, so only the last block of that name is returned. A
    // block with no end line still yields the items read so far.
    if (l == "menu-begin " + which) {
      out.clear();
      inside = true;
    } else if (l == "menu-end " + which) {
      inside = false;
    } else if (inside && l.rfind("menu-item ", 0) == 0) {
      // 10 is the length of "menu-item ".
      out.push_back(l.substr(10));
    }
  }
  return out;
}

std::string TrayRun::opened() const {
  std::ifstream in(root_ / "opened");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void TrayRun::write_settings(const std::vector<std::pair<std::wstring, std::wstring>>& values, const std::wstring& user,
                             const std::wstring& password) {
  Tray_App::CtrlSettings settings(Core_Common::utf8_to_wide(config().string()));
  for (const auto& [key, value] : values) {
    settings.set_string(key, value);
    if (value == L"true" || value == L"false") settings.set_bool(key, value == L"true");  // a switch
  }
  // Storing the password may log (no keyring here): into this run's folder, not the user's.
  rq_tray_test::ScopedEnv env;
  env.set("HOME", root_.string());
  env.set("XDG_CONFIG_HOME", (root_ / "config").string());
  // With an empty user no account is stored, but the settings are saved either way.
  if (!user.empty()) settings.store_account(user, password);
  settings.save();
}

}  // namespace rq_gui_test
