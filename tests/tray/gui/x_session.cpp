#include "tests/tray/gui/x_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/temp_dir.h"

#include <X11/Xlib.h>

extern char** environ;

// Under the leak checker: what the desktop libraries keep until exit is theirs (see the file).
extern "C" const char* __lsan_default_suppressions() {
  static const std::string text = [] {
    std::ifstream in(RQ_SOURCE_DIR "/tests/tray/gui/lsan_system_libraries.supp");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }();
  return text.c_str();
}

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
  int st = -1;
  std::string out = rq_test::run_capture(command, &st);
  if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_changes) {
  return spawn_logged(argv, env_changes, "/dev/null", -1);
}

pid_t spawn_logged(const std::vector<std::string>& argv, const std::vector<std::string>& env_changes,
                   const std::string& log, int keep_fd) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& change : env_changes) {
    const size_t eq = change.find('=');
    const std::string name = change.substr(0, eq);
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&](const std::string& s) { return s.compare(0, name.size() + 1, name + "=") == 0; }),
              env.end());
    if (eq != std::string::npos) env.push_back(change);
  }
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The child: it ends with the test program, and keeps none of the test's output streams open.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  // A group of its own: what a desktop program does to its process group stays away from the tests.
  ::setpgid(0, 0);
  const int in = ::open("/dev/null", O_RDONLY);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  for (int fd = 3; fd < 1024; ++fd)
    if (fd != keep_fd) ::close(fd);
  ::execvpe(a[0], a.data(), e.data());
  ::_exit(127);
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

namespace {

// A D-Bus session bus in the foreground (it ends with us); its address, read through a pipe, or
// empty when it did not start.
std::string start_session_bus(pid_t& pid, const std::vector<std::string>& env, const std::string& log) {
  int fds[2];
  if (::pipe(fds) != 0) return std::string();
  pid = spawn_logged({"dbus-daemon", "--session", "--nofork", "--print-address=" + std::to_string(fds[1])}, env, log,
                     fds[1]);
  ::close(fds[1]);
  std::string address;
  char c = 0;
  while (pid > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') address += c;
  ::close(fds[0]);
  return address;
}

}  // namespace

void XSession::SetUp() {
  char templ[] = "/tmp/rq-x-XXXXXX";
  folder_ = ::mkdtemp(templ);
  // Xvfb picks a free display itself and writes its number to the pipe.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  xvfb_ = spawn_logged({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "800x600x24", "-nolisten", "tcp"},
                       {}, folder_ + "/xvfb.log", fds[1]);
  ASSERT_GT(xvfb_, 0);
  ::close(fds[1]);
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  ASSERT_FALSE(number.empty()) << "Xvfb did not start";
  display_ = ":" + number;
  ::setenv("DISPLAY", display_.c_str(), 1);
  // The toolkit's settings (the file chooser writes its size there) stay in memory: nothing of the
  // user's is read or written, and no settings service is started on the session's bus (one that
  // was signalled the test program at its end).
  ::setenv("GSETTINGS_BACKEND", "memory", 1);

  desktop_env_ = {"XDG_CONFIG_HOME=" + folder_ + "/desktop/config", "XDG_CACHE_HOME=" + folder_ + "/desktop/cache",
                  "XDG_DATA_HOME=" + folder_ + "/desktop/data", "NO_AT_BRIDGE=1", "SESSION_MANAGER"};
  const std::string address = start_session_bus(dbus_, desktop_env_, folder_ + "/dbus.log");
  ASSERT_FALSE(address.empty()) << "no D-Bus session bus";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  // dunst with a font that has the Chinese glyphs, notices kept long enough for a screenshot, and
  // a history that drops nothing (tests count notices in it; the default keeps only 20).
  const std::string rc = folder_ + "/dunstrc";
  std::ofstream(rc) << "[global]\n    font = Noto Sans CJK SC 10\n    origin = top-right\n    offset = 10x40\n"
                       "    width = 360\n    frame_width = 1\n    history_length = 100000\n    frame_color = \"#2f5d9e\"\n"
                       "[urgency_low]\n    background = \"#ffffff\"\n    foreground = \"#1f2a44\"\n    timeout = 10\n"
                       "[urgency_normal]\n    background = \"#ffffff\"\n    foreground = \"#1f2a44\"\n    timeout = 10\n"
                       "[urgency_critical]\n    background = \"#fff0f0\"\n    foreground = \"#1f2a44\"\n    timeout = 10\n";
  dunst_ = spawn_logged({"dunst", "-config", rc}, {}, folder_ + "/dunst.log", -1);
  ASSERT_GT(dunst_, 0);
  ASSERT_TRUE(wait_until([] {
    int st = -1;
    run("dunstctl count >/dev/null 2>&1", &st);
    return st == 0;
  }));
  // The window manager and a panel at the bottom of the screen whose notification area holds the
  // icon, as a user's desktop has them. Their settings come from a config folder of the session's
  // own (xfconfd, started by the bus, reads it too), never from the user's.
  ASSERT_TRUE(write_desktop_config(desktop_env_[0].substr(std::strlen("XDG_CONFIG_HOME="))));
  window_manager_ = spawn_logged({"xfwm4", "--compositor=off"}, desktop_env_, folder_ + "/xfwm4.log", -1);
  ASSERT_GT(window_manager_, 0);
  ASSERT_TRUE(wait_until([] { return !window_manager_name().empty(); })) << "xfwm4 did not start";
  // The panel's notification area also hosts panel items (StatusNotifierItem): on the programs' bus
  // the program would show itself that way. These tests read the XEmbed icon, so the panel gets a
  // bus of its own; the panel item is tested on a bus with a watcher of the test's own.
  const std::string panel_address = start_session_bus(panel_bus_, desktop_env_, folder_ + "/panel-dbus.log");
  ASSERT_FALSE(panel_address.empty()) << "no D-Bus bus for the panel";
  std::vector<std::string> panel_env = desktop_env_;
  panel_env.push_back("DBUS_SESSION_BUS_ADDRESS=" + panel_address);
  panel_ = spawn_logged({"xfce4-panel", "--disable-wm-check"}, panel_env, folder_ + "/panel.log", -1);
  ASSERT_GT(panel_, 0);
  ASSERT_TRUE(wait_until([] {
    int x = 0, y = 0, w = 0, h = 0;
    return panel(x, y, w, h) && y + h == 600 && work_area().height == y;
  })) << "xfce4-panel did not take the bottom edge";
  // Its notification area takes icons once it owns the tray selection.
  ASSERT_TRUE(wait_until([] { return tray_selection_owned(); }))
      << "the panel has no notification area";
}

void XSession::TearDown() {
  kill_and_wait(panel_, SIGTERM);
  kill_and_wait(window_manager_, SIGTERM);
  kill_and_wait(dunst_, SIGTERM);
  kill_and_wait(panel_bus_, SIGTERM);
  kill_and_wait(dbus_, SIGTERM);
  kill_and_wait(xvfb_, SIGTERM);
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

namespace {

// The lines of an `xwininfo -root -tree` listing below the line at `at`, while they are indented deeper.
std::string subtree(const std::string& all, size_t at) {
  const size_t line_start = all.rfind('\n', at) + 1;
  const size_t depth = all.find_first_not_of(' ', line_start) - line_start;
  std::string out;
  size_t pos = all.find('\n', at);
  while (pos != std::string::npos && pos + 1 < all.size()) {
    const size_t next = all.find('\n', pos + 1);
    const std::string line = all.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    const size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos || indent <= depth) break;
    out += line + "\n";
    pos = next;
  }
  return out;
}

// "... 800x29+0+0  +0+571" at the end of an xwininfo tree line: size and absolute position.
bool geometry_after(const std::string& line, const std::string& mark, int& x, int& y, int& width, int& height) {
  const size_t at = line.find(mark);
  if (at == std::string::npos) return false;
  const size_t eol = line.find('\n', at);
  const std::string rest = line.substr(at + mark.size(), eol == std::string::npos ? std::string::npos : eol - at - mark.size());
  int rx = 0, ry = 0;
  return std::sscanf(rest.c_str(), " %dx%d%d%d +%d+%d", &width, &height, &rx, &ry, &x, &y) == 6;
}

}  // namespace

bool XSession::write_desktop_config(const std::string& config) {
  // One panel along the bottom edge, the whole width, 28 pixels high: a spacer and the notification area.
  const std::string channel = config + "/xfce4/xfconf/xfce-perchannel-xml";
  std::error_code ec;
  std::filesystem::create_directories(channel, ec);
  if (ec) return false;
  std::ofstream out(channel + "/xfce4-panel.xml");
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<channel name=\"xfce4-panel\" version=\"1.0\">\n"
         "  <property name=\"configver\" type=\"int\" value=\"2\"/>\n"
         "  <property name=\"panels\" type=\"array\">\n"
         "    <value type=\"int\" value=\"1\"/>\n"
         "    <property name=\"panel-1\" type=\"empty\">\n"
         "      <property name=\"position\" type=\"string\" value=\"p=8;x=400;y=586\"/>\n"
         "      <property name=\"length\" type=\"uint\" value=\"100\"/>\n"
         "      <property name=\"position-locked\" type=\"bool\" value=\"true\"/>\n"
         "      <property name=\"size\" type=\"uint\" value=\"28\"/>\n"
         "      <property name=\"plugin-ids\" type=\"array\">\n"
         "        <value type=\"int\" value=\"1\"/>\n"
         "        <value type=\"int\" value=\"2\"/>\n"
         "      </property>\n"
         "    </property>\n"
         "  </property>\n"
         "  <property name=\"plugins\" type=\"empty\">\n"
         "    <property name=\"plugin-1\" type=\"string\" value=\"separator\">\n"
         "      <property name=\"expand\" type=\"bool\" value=\"true\"/>\n"
         "      <property name=\"style\" type=\"uint\" value=\"0\"/>\n"
         "    </property>\n"
         "    <property name=\"plugin-2\" type=\"string\" value=\"systray\"/>\n"
         "  </property>\n"
         "</channel>\n";
  return static_cast<bool>(out);
}

std::string XSession::window_manager_name() {
  // The window manager announces itself on a window of its own (EWMH).
  const std::string check = run("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null");
  const size_t hash = check.find("# ");
  if (hash == std::string::npos) return std::string();
  const std::string id = check.substr(hash + 2, check.find_first_of(" \n", hash + 2) - hash - 2);
  const std::string name = run("xprop -id " + id + " _NET_WM_NAME 2>/dev/null");
  const size_t q = name.find('"');
  if (q == std::string::npos) return std::string();
  return name.substr(q + 1, name.rfind('"') - q - 1);
}

bool XSession::tray_selection_owned() {
  // A notification area owns the selection _NET_SYSTEM_TRAY_S<screen> (the system tray protocol).
  Display* x = XOpenDisplay(display_.c_str());
  if (x == nullptr) return false;
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  const bool owned = XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != None;
  XCloseDisplay(x);
  return owned;
}

bool XSession::panel(int& x, int& y, int& width, int& height) {
  // The panel's program has a small helper window of the same class: the widest one is the panel.
  const std::string all = run("xwininfo -root -tree 2>/dev/null");
  const std::string mark = "(\"xfce4-panel\" \"Xfce4-panel\")";
  bool found = false;
  for (size_t at = all.find(mark); at != std::string::npos; at = all.find(mark, at + 1)) {
    int px = 0, py = 0, pw = 0, ph = 0;
    if (geometry_after(all.substr(at), mark, px, py, pw, ph) && (!found || pw > width)) {
      x = px, y = py, width = pw, height = ph;
      found = true;
    }
  }
  return found;
}

ScreenRect XSession::work_area() {
  ScreenRect r;
  const std::string text = run("xprop -root _NET_WORKAREA 2>/dev/null");
  const size_t eq = text.find('=');
  if (eq != std::string::npos) std::sscanf(text.c_str() + eq + 1, " %d, %d, %d, %d", &r.x, &r.y, &r.width, &r.height);
  return r;
}

bool XSession::tray_icon(int& x, int& y, int& width, int& height) {
  // The program's windows all have its class; the icon is the one inside the panel.
  const std::string all = run("xwininfo -root -tree 2>/dev/null");
  const std::string mark = "(\"xfce4-panel\" \"Xfce4-panel\")";
  for (size_t at = all.find(mark); at != std::string::npos; at = all.find(mark, at + 1))
    if (geometry_after(subtree(all, at), "\"Ravenquill_tray\")", x, y, width, height)) return x >= 0 && y >= 0;
  return false;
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
