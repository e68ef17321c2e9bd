#pragma once
// A desktop for window tests: Xvfb on a free display, a D-Bus session bus, the dunst notification
// daemon, the xfwm4 window manager and an xfce4-panel along the bottom edge whose notification
// area takes the icon. Started once per test program (a GoogleTest
// environment) and stopped at its end; DISPLAY and DBUS_SESSION_BUS_ADDRESS point at it meanwhile.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace rq_gui_test {

// Waits until done() holds, checking every 20 ms; false at the deadline.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs a command line through /bin/sh (fixed test text only) and returns its standard output.
std::string run(const std::string& command, int* status = nullptr);

// Starts a program with arguments (no shell); environment changes as "NAME=value" or "NAME" to unset.
// The child ends with the test program and writes its output to /dev/null (spawn) or to a log file.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_changes = {});
pid_t spawn_logged(const std::vector<std::string>& argv, const std::vector<std::string>& env_changes,
                   const std::string& log, int keep_fd);
// Waits for the process to end; its exit code, 128 + signal, or -1 at the deadline.
int wait_exit(pid_t pid, std::chrono::milliseconds limit);
void kill_and_wait(pid_t pid, int signal_number);

// A rectangle in screen pixels (the test support does not depend on the toolkit).
struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
};

class XSession : public ::testing::Environment {
public:
  void SetUp() override;
  void TearDown() override;

  static const std::string& display() { return display_; }
  static const std::string& folder() { return folder_; }

  // Geometry of the tray icon window of a program (its X class "Ravenquill_tray"); false when none.
  static bool tray_icon(int& x, int& y, int& width, int& height);
  // The panel's window (absolute position and size); false when there is none.
  static bool panel(int& x, int& y, int& width, int& height);
  // The screen's area that windows may cover (the root's _NET_WORKAREA): the screen less the panel.
  static ScreenRect work_area();
  // The name the window manager gives itself; empty without one.
  static std::string window_manager_name();
  // dunstctl history as text.
  static std::string notice_history();
  static void clear_notices();
  // A screenshot of the whole screen (ImageMagick import).
  static bool screenshot(const std::string& png);
  // The screen's pixels in a rectangle as RGB bytes.
  static std::vector<unsigned char> pixels(int x, int y, int width, int height);

private:
  static bool write_desktop_config(const std::string& config);
  static bool tray_selection_owned();

  static std::string display_, folder_;
  std::vector<std::string> desktop_env_;
  pid_t xvfb_ = -1, dunst_ = -1, window_manager_ = -1, panel_ = -1, dbus_ = -1, panel_bus_ = -1;
};

}  // namespace rq_gui_test
