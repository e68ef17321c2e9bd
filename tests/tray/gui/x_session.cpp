#include "tests/tray/gui/x_session.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace rq_gui_test {

std::string XSession::display_, XSession::folder_;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  const int st = ::pclose(p);
  if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& change : env_changes) {
    const size_t eq = change.find('=');
    const std::string name = change.substr(0, eq);
    env.erase(std::remove_if(env.begin(), env.end(), [&](const std::string& s) { return s.compare(0, name.size() + 1, name + "=") == 0; }),
              env.end());
    if (eq != std::string::npos) env.push_back(change);
  }
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, a[0], &actions, nullptr, a.data(), e.data());
  ::posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  int code = -1;
  wait_until(
      [&] {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
          code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        }
        return r < 0;
      },
      limit);
  return code;
}

void kill_and_wait(pid_t pid, int signal_number) {
  if (pid <= 0) return;
  ::kill(pid, signal_number);
  if (wait_exit(pid, std::chrono::seconds(5)) == -1) {
    ::kill(pid, SIGKILL);
    wait_exit(pid, std::chrono::seconds(5));
  }
}

void XSession::SetUp() {
  char templ[] = "/tmp/rq-x-XXXXXX";
  folder_ = ::mkdtemp(templ);
  // Xvfb picks a free display itself and writes its number to the pipe.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, (folder_ + "/xvfb.log").c_str(), O_WRONLY | O_CREAT, 0600);
  ::posix_spawn_file_actions_addclose(&actions, fds[0]);
  const std::string fd_text = std::to_string(fds[1]);
  const char* xargs[] = {"Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp", nullptr};
  ASSERT_EQ(::posix_spawnp(&xvfb_, "Xvfb", &actions, nullptr, const_cast<char**>(xargs), environ), 0);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  ASSERT_FALSE(number.empty()) << "Xvfb did not start";
  display_ = ":" + number;
  ::setenv("DISPLAY", display_.c_str(), 1);

  // D-Bus session bus: its address and process id on two lines.
  std::istringstream bus(run("dbus-daemon --session --fork --print-address=1 --print-pid=1"));
  std::string address, pid_text;
  std::getline(bus, address);
  std::getline(bus, pid_text);
  ASSERT_FALSE(address.empty());
  dbus_ = static_cast<pid_t>(std::atol(pid_text.c_str()));
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  // dunst with a font that has the Chinese glyphs, notices kept long enough for a screenshot.
  const std::string rc = folder_ + "/dunstrc";
  std::ofstream(rc) << "[global]\n    font = Noto Sans CJK SC 10\n    origin = top-right\n    offset = 10x40\n"
                       "    width = 360\n    frame_width = 1\n    frame_color = \"#2f5d9e\"\n"
                       "[urgency_low]\n    background = \"#ffffff\"\n    foreground = \"#1f2a44\"\n    timeout = 10\n"
                       "[urgency_normal]\n    background = \"#ffffff\"\n    foreground = \"#1f2a44\"\n    timeout = 10\n"
                       "[urgency_critical]\n    background = \"#fff0f0\"\n    foreground = \"#1f2a44\"\n    timeout = 10\n";
  dunst_ = spawn({"dunst", "-config", rc});
  ASSERT_GT(dunst_, 0);
  ASSERT_TRUE(wait_until([] {
    int st = -1;
    run("dunstctl count >/dev/null 2>&1", &st);
    return st == 0;
  }));
  trayer_ = spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                   "--SetDockType", "true", "--transparent", "false", "--expand", "true"});
  ASSERT_GT(trayer_, 0);
  ASSERT_TRUE(wait_until([] { return run("xwininfo -root -tree 2>/dev/null").find("(\"panel\" \"trayer\")") != std::string::npos; }));
}

void XSession::TearDown() {
  kill_and_wait(trayer_, SIGTERM);
  kill_and_wait(dunst_, SIGTERM);
  if (dbus_ > 0) ::kill(dbus_, SIGTERM);  // forked away: not our child
  kill_and_wait(xvfb_, SIGTERM);
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

bool XSession::tray_icon(int& x, int& y, int& width, int& height) {
  const std::string tree = run("xwininfo -root -tree 2>/dev/null");
  // ... "Ravenquill_tray")  16x22+0+0  +783+1
  static const std::regex line("\"Ravenquill_tray\"\\)\\s+(\\d+)x(\\d+)[+-]\\d+[+-]\\d+\\s+\\+(-?\\d+)\\+(-?\\d+)");
  std::smatch m;
  if (!std::regex_search(tree, m, line)) return false;
  width = std::stoi(m[1]);
  height = std::stoi(m[2]);
  x = std::stoi(m[3]);
  y = std::stoi(m[4]);
  return x >= 0 && y >= 0;
}

std::string XSession::notice_history() { return run("dunstctl history 2>/dev/null"); }

void XSession::clear_notices() { run("dunstctl history-clear >/dev/null 2>&1; dunstctl close-all >/dev/null 2>&1"); }

bool XSession::screenshot(const std::string& png) {
  int st = -1;
  run("import -window root '" + png + "' 2>/dev/null", &st);
  return st == 0;
}

std::vector<unsigned char> XSession::pixels(int x, int y, int width, int height) {
  const std::string shot = folder_ + "/pixels.png";
  if (!screenshot(shot)) return {};
  const std::string raw = run("convert '" + shot + "' -crop " + std::to_string(width) + "x" + std::to_string(height) +
                              "+" + std::to_string(x) + "+" + std::to_string(y) + " +repage -depth 8 rgb:- 2>/dev/null");
  return std::vector<unsigned char>(raw.begin(), raw.end());
}

}  // namespace rq_gui_test
