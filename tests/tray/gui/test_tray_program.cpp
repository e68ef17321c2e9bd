// The tray program on a real X server with a notification area and a notification daemon: start,
// command line, single instance, menus, state pictures, the conflict question.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <thread>

#include "core/common/crypto.h"
#include "core/common/key_settings.h"
#include "core/common/text.h"
#include "tests/client/client_test_util.h"
#include "tests/support/keyring_session.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_requests.h"
#include "tests/site/site_harness.h"
#include "tests/tray/gui/language_check.h"
#include "tests/tray/gui/tray_run.h"
#include "tests/tray/gui/x_session.h"
#include "tray/app/instance_channel.h"
#include "tray/app/settings.h"

using namespace rq_gui_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

bool icon_shows(const std::string& picture);

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// dunst keeps a notice in its history once it is closed or has expired.
int notices_with(const std::string& text) { return count_of(XSession::notice_history(), "\"" + text + "\""); }

bool wait_notice(const std::string& text, int before) {
  return wait_until([&] { return notices_with(text) > before; }, 15s);
}

void write_url(const fs::path& file, const std::string& url) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << "[InternetShortcut]\r\nURL=" << url << "\r\n";
}

bool icon_center(int& x, int& y) {
  int ix, iy, w, h;
  if (!wait_until([&] { return XSession::tray_icon(ix, iy, w, h); }, 15s)) return false;
  x = ix + w / 2;
  y = iy + h / 2;
  return true;
}

void xdotool(const std::string& args) { run("xdotool " + args + " >/dev/null 2>&1"); }

// Starts with --tray and waits until it runs.
pid_t start_running(TrayRun& t, const std::vector<std::string>& args = {"--tray"}) {
  const pid_t pid = t.start(args);
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(t.wait_line("started")) << t.report();
  return pid;
}

// Ends a running instance with --exit and checks that it ended cleanly.
void exit_running(TrayRun& t, pid_t first) {
  const pid_t second = t.start({"--exit"});
  EXPECT_EQ(t.wait_exit(second), 255);  // the second start ends without running
  EXPECT_EQ(t.wait_exit(first), 0) << t.report();
}

const auto* const kSession = ::testing::AddGlobalTestEnvironment(new XSession);

// The service on loopback with the account "alice" (password "alice-pw").
struct AliceAccount {
  rq_test::temp_dir dir;
  std::unique_ptr<rq_test::service_process> service;

  AliceAccount() {
    const std::string db = dir.file("service.db");
    EXPECT_EQ(rq_test::run_user_command(db, "add", "alice", "alice-pw", {"--iterations", "1000"}), 0);
    service = std::make_unique<rq_test::service_process>(db);
    EXPECT_TRUE(service->running());
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(service->port()); }
  // One request of alice's, as another computer of hers sends it.
  rq_test::parsed_reply ask(rq_test::request_fields f) const {
    f.username = "alice";
    f.password = "alice-pw";
    f.client_type = "IE";
    bool closed = false;
    return rq_test::read_reply(rq_test::reply_payload(
        rq_test::tcp_exchange(service->port(), rq_test::make_frame(rq_test::make_request(f)), 10s, closed)));
  }
};

}  // namespace

TEST(TrayProgram, TrayStartShowsIconAndNoticeAndExitSavesSettings) {
  TrayRun t;
  t.write_settings({{L"Language", L"en_US"}});
  const fs::path settings = t.config() / "settings.xml";
  struct stat before {};
  ASSERT_EQ(::stat(settings.c_str(), &before), 0);
  const int notices = notices_with("Ravenquill is running in the system tray.");

  const pid_t first = start_running(t);
  int x, y;
  EXPECT_TRUE(icon_center(x, y)) << "no icon in the notification area";
  EXPECT_TRUE(icon_shows("state_nologin_16.png"));
  EXPECT_TRUE(wait_notice("Ravenquill is running in the system tray.", notices));
  EXPECT_EQ(t.count_lines("first-window notice"), 1);

  exit_running(t, first);
  EXPECT_EQ(t.count_lines("request close"), 1);
  EXPECT_EQ(t.count_lines("settings-saved"), 1);
  EXPECT_EQ(t.count_lines("exited"), 1);
  struct stat after {};
  ASSERT_EQ(::stat(settings.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino) << "the settings file was not written again";
  std::ifstream in(settings);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("en_US"), std::string::npos);
  int ix, iy, w, h;
  EXPECT_TRUE(wait_until([&] { return !XSession::tray_icon(ix, iy, w, h); }, 10s)) << "the icon stayed";
}

namespace {

// The top-left corner of the shown window whose title contains `title`; false when none shows in time.
bool window_at(const std::string& title, int& x, int& y) {
  // The client area's absolute corner: under a window manager the window sits inside its frame.
  return wait_until(
      [&] {
        std::string id = run("xdotool search --onlyvisible --name '" + title + "' 2>/dev/null");
        id = id.substr(0, id.find('\n'));
        if (id.empty()) return false;
        const std::string out = run("xwininfo -id " + id + " 2>/dev/null");
        const size_t px = out.find("Absolute upper-left X:"), py = out.find("Absolute upper-left Y:");
        if (px == std::string::npos || py == std::string::npos) return false;
        x = std::atoi(out.c_str() + px + 22);
        y = std::atoi(out.c_str() + py + 22);
        return true;
      },
      15s);
}

// A click at a point of the window whose title contains `title`.
bool click_in(const std::string& title, int dx, int dy) {
  int x, y;
  if (!window_at(title, x, y)) return false;
  xdotool("mousemove " + std::to_string(x + dx) + " " + std::to_string(y + dy) + " click 1");
  return true;
}

// Keys to the window whose title contains `title` (the pointer goes there first).
bool keys_to(const std::string& title, const std::string& keys) {
  int x, y;
  if (!window_at(title, x, y)) return false;
  xdotool("mousemove " + std::to_string(x + 20) + " " + std::to_string(y + 300) + " key " + keys);
  return true;
}

// On the wizard's account page: both fields replaced by typing, then Next (enabled by a valid account).
void wizard_account(const std::string& user, const std::string& password) {
  ASSERT_TRUE(click_in("Settings Wizard - 2/3", 248 + 40, 147 + 9));
  xdotool("key ctrl+a BackSpace");
  xdotool("type --delay 20 '" + user + "'");
  ASSERT_TRUE(click_in("Settings Wizard - 2/3", 248 + 40, 182 + 9));
  xdotool("key ctrl+a BackSpace");
  xdotool("type --delay 20 '" + password + "'");
  ASSERT_TRUE(click_in("Settings Wizard - 2/3", 453 + 30, 355 + 11));
}

}  // namespace

TEST(TrayProgram, CommandLineForms) {
  struct Case {
    std::vector<std::string> args;
    const char* start_line;
    const char* first_window;
  } cases[] = {
      {{"/tray"}, "start reg=0 unreg=0 tray=1 exit=0 ignored=0", "first-window notice"},
      {{"--tray"}, "start reg=0 unreg=0 tray=1 exit=0 ignored=0", "first-window notice"},
      {{"--tr"}, "start reg=0 unreg=0 tray=1 exit=0 ignored=0", "first-window notice"},
      {{"/TRAY"}, "start reg=0 unreg=0 tray=0 exit=0 ignored=1", "first-window wizard"},
      {{"/x"}, "start reg=0 unreg=0 tray=0 exit=0 ignored=1", "first-window wizard"},
      {{}, "start reg=0 unreg=0 tray=0 exit=0 ignored=0", "first-window wizard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start_line);
    TrayRun t;
    const pid_t first = t.start(c.args);
    ASSERT_GT(first, 0);
    if (std::string(c.first_window) == "first-window wizard") {
      // The first start without settings runs the wizard; Escape cancels it, the welcome window follows.
      ASSERT_TRUE(t.wait_line("wizard-page 1")) << t.report();
      ASSERT_TRUE(keys_to("Settings Wizard", "Escape"));
      EXPECT_TRUE(t.wait_line("wizard-ended 5101")) << t.report();
      EXPECT_TRUE(t.wait_line("welcome-window shown")) << t.report();
    }
    EXPECT_TRUE(t.wait_line("started")) << t.report();
    EXPECT_EQ(t.count_lines(c.start_line), 1) << t.report();
    EXPECT_EQ(t.count_lines(c.first_window), 1) << t.report();
    exit_running(t, first);
  }
}

// The first start walks through the wizard (account, start-up) to the welcome window; the next
// start shows only the welcome window, and with both start-up switches off only the notice.
TEST(TrayProgram, FirstStartRunsTheWizardThenTheWelcomeWindow) {
  AliceAccount account;
  TrayRun t;
  t.set_service(account.host());
  write_url(t.favourites() / "Alpha.url", "http://alpha.example/");
  const pid_t first = t.start({});
  ASSERT_GT(first, 0);
  ASSERT_TRUE(t.wait_line("first-window wizard")) << t.report();
  ASSERT_TRUE(t.wait_line("wizard-page 1")) << t.report();
  EXPECT_EQ(t.count_lines("started"), 0) << "start-up waits for the wizard";
  // Page 1: Next has the focus.
  ASSERT_TRUE(keys_to("Settings Wizard - 1/3", "Return"));
  ASSERT_TRUE(t.wait_line("wizard-page 2")) << t.report();
  // Page 2: the account with a wrong password; Finish asks the service, which refuses it: the
  // wizard says so on the account page and stays, and nothing is stored.
  wizard_account("alice", "wrong-pw");
  ASSERT_TRUE(t.wait_line("wizard-page 3")) << t.report();
  ASSERT_TRUE(click_in("Settings Wizard - 3/3", 538 + 30, 355 + 11));
  ASSERT_TRUE(t.wait_line("wizard-failure Incorrect Password", 1, 30s)) << t.report();
  EXPECT_TRUE(t.wait_line("wizard-page 2", 2)) << t.report();
  EXPECT_EQ(t.count_lines("wizard-ended 5100"), 0) << t.report();
  // The right password: Finish signs in and ends the wizard.
  wizard_account("alice", "alice-pw");
  ASSERT_TRUE(t.wait_line("wizard-page 3", 2)) << t.report();
  ASSERT_TRUE(click_in("Settings Wizard - 3/3", 538 + 30, 355 + 11));
  ASSERT_TRUE(t.wait_line("wizard-ended 5100", 1, 30s)) << t.report();
  EXPECT_EQ(t.count_lines("wizard-signed-in"), 1) << t.report();
  ASSERT_TRUE(t.wait_line("picture STATE_OK_16_PNG", 1, 30s)) << t.report();
  EXPECT_TRUE(wait_until([&] { return account.ask({}).tree.find("http://alpha.example/") != std::string::npos; }, 30s))
      << "the favourites did not reach the service";
  ASSERT_TRUE(t.wait_line("welcome-window shown")) << t.report();
  EXPECT_TRUE(t.wait_line("started")) << t.report();
  const fs::path autostart = t.root() / "config" / "autostart" / "ravenquill.desktop";
  EXPECT_TRUE(fs::exists(autostart));
  // Closing the welcome window brings the notice.
  const int notices = notices_with("Ravenquill is running in the system tray.");
  ASSERT_TRUE(keys_to("Welcome to Ravenquill", "Escape"));
  ASSERT_TRUE(t.wait_line("welcome-window closed")) << t.report();
  EXPECT_TRUE(wait_notice("Ravenquill is running in the system tray.", notices));
  // The tray menu's first entry opens it again; it stays open until the program ends.
  int x, y;
  ASSERT_TRUE(icon_center(x, y));
  xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 3");
  ASSERT_TRUE(t.wait_line("menu-begin command"));
  xdotool("key Down Return");
  ASSERT_TRUE(t.wait_line("command 11000")) << t.report();
  EXPECT_TRUE(t.wait_line("welcome-window shown", 2)) << t.report();
  exit_running(t, first);
  EXPECT_EQ(t.count_lines("welcome-window closed"), 1) << "destroyed at the end, not closed";
  {
    Tray_App::CtrlSettings settings(Core_Common::utf8_to_wide(t.config().string()));
    std::wstring user, password;
    ASSERT_TRUE(settings.read_account(user, password));
    EXPECT_EQ(user, L"alice");
    EXPECT_EQ(password, L"alice-pw");
    EXPECT_FALSE(settings.get_bool(Tray_App::Setting::ShowWizardFirstTime));
    EXPECT_TRUE(settings.get_bool(Tray_App::Setting::AutoStart));
  }

  // The next start skips the wizard.
  const pid_t second = t.start({});
  ASSERT_GT(second, 0);
  EXPECT_TRUE(t.wait_line("started", 2)) << t.report();
  EXPECT_EQ(t.count_lines("first-window welcome"), 1) << t.report();
  EXPECT_EQ(t.count_lines("welcome-window shown"), 3) << t.report();
  EXPECT_EQ(t.count_lines("first-window wizard"), 1);
  exit_running(t, second);

  // Both start-up switches off: only the notice.
  t.write_settings({{L"ShowWelcomeAtStartup", L"false"}});
  const int before = notices_with("Ravenquill is running in the system tray.");
  const pid_t third = t.start({});
  ASSERT_GT(third, 0);
  EXPECT_TRUE(t.wait_line("started", 3)) << t.report();
  EXPECT_EQ(t.count_lines("first-window notice"), 1) << t.report();
  EXPECT_EQ(t.count_lines("welcome-window shown"), 3) << t.report();
  EXPECT_TRUE(wait_notice("Ravenquill is running in the system tray.", before));
  exit_running(t, third);
}

// Signed out, the welcome window's wizard button runs the wizard again; its Finish signs in with
// the account typed there, and the icon follows.
TEST(TrayProgram, TheWizardRunAgainFromTheWelcomeWindowSignsIn) {
  AliceAccount account;
  TrayRun t;
  t.set_service(account.host());
  t.write_settings({{L"ShowWizardFirstTime", L"false"}});
  write_url(t.favourites() / "Alpha.url", "http://alpha.example/");
  const pid_t pid = t.start({});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(t.wait_line("started")) << t.report();
  ASSERT_TRUE(t.wait_line("welcome-window shown")) << t.report();
  ASSERT_TRUE(t.wait_line("tooltip Ravenquill - Not signed in")) << t.report();

  ASSERT_TRUE(click_in("Welcome to Ravenquill", 54 + 20, 85 + 10));
  ASSERT_TRUE(t.wait_line("wizard-page 1")) << t.report();
  ASSERT_TRUE(keys_to("Settings Wizard - 1/3", "Return"));
  ASSERT_TRUE(t.wait_line("wizard-page 2")) << t.report();
  wizard_account("alice", "alice-pw");
  ASSERT_TRUE(t.wait_line("wizard-page 3")) << t.report();
  ASSERT_TRUE(click_in("Settings Wizard - 3/3", 538 + 30, 355 + 11));
  ASSERT_TRUE(t.wait_line("wizard-ended 5100", 1, 30s)) << t.report();
  EXPECT_EQ(t.count_lines("wizard-signed-in"), 1) << t.report();
  ASSERT_TRUE(t.wait_line("picture STATE_OK_16_PNG", 1, 30s)) << t.report();
  EXPECT_TRUE(wait_until([&] { return account.ask({}).tree.find("http://alpha.example/") != std::string::npos; }, 30s))
      << "the favourites did not reach the service";
  exit_running(t, pid);
  Tray_App::CtrlSettings settings(Core_Common::utf8_to_wide(t.config().string()));
  std::wstring user, password;
  ASSERT_TRUE(settings.read_account(user, password));
  EXPECT_EQ(user, L"alice");
  EXPECT_EQ(password, L"alice-pw");
}

TEST(TrayProgram, SecondStartMakesTheFirstSayAlreadyRunning) {
  TrayRun t;
  const pid_t first = start_running(t);
  const int notices = notices_with("Ravenquill is already running.");
  const pid_t second = t.start({});
  EXPECT_EQ(t.wait_exit(second), 255);
  EXPECT_TRUE(t.wait_line("second-instance answered"));
  EXPECT_EQ(t.count_lines("request where 1"), 1);
  EXPECT_EQ(t.count_lines("started"), 1);
  EXPECT_TRUE(wait_notice("Ravenquill is already running.", notices));
  exit_running(t, first);
}

TEST(TrayProgram, RegExitRegistersTheMenuItemAndClosesTheRunningOne) {
  TrayRun t;
  const pid_t first = start_running(t);
  const pid_t second = t.start({"/reg", "/exit"});
  EXPECT_EQ(t.wait_exit(second), 255);
  EXPECT_EQ(t.wait_exit(first), 0);
  EXPECT_EQ(t.count_lines("reg ok"), 1);
  EXPECT_EQ(t.count_lines("exit sent"), 1);
  std::ifstream in(t.config() / "registry.ini");
  std::string reg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(reg.find("{010D1BE6-0F1C-4866-A4B5-81B3D7E553B8}"), std::string::npos) << reg;
  EXPECT_NE(reg.find(std::string("\"") + RQ_TRAY_PROGRAM + "\""), std::string::npos) << reg;
  EXPECT_NE(reg.find("Default Visible"), std::string::npos) << reg;

  const pid_t third = t.start({"/unreg"});
  EXPECT_EQ(t.wait_exit(third), 255);
  EXPECT_EQ(t.count_lines("unreg ok"), 1);
  std::ifstream again(t.config() / "registry.ini");
  std::string after((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
  EXPECT_EQ(after.find("{010D1BE6-0F1C-4866-A4B5-81B3D7E553B8}"), std::string::npos) << after;
}

TEST(TrayProgram, ExitWithoutARunningInstanceJustEnds) {
  TrayRun t;
  const pid_t pid = t.start({"--exit"});
  EXPECT_EQ(t.wait_exit(pid), 255);
  EXPECT_EQ(t.count_lines("exit none"), 1);
  EXPECT_EQ(t.count_lines("started"), 0);
}

TEST(TrayProgram, AStaleLockAfterAKillDoesNotStopTheNextStart) {
  TrayRun t;
  const pid_t first = start_running(t);
  kill_and_wait(first, SIGKILL);
  ASSERT_TRUE(fs::exists(t.config() / "instance.sock"));
  const pid_t again = t.start({"--tray"});
  EXPECT_TRUE(t.wait_line("started", 2)) << t.report();
  EXPECT_EQ(t.count_lines("second-instance unanswered"), 0);
  exit_running(t, again);
}

TEST(TrayProgram, RightClickShowsTheCommandMenuButNotDuringAModalDialog) {
  TrayRun t;
  // The first start's wizard is a modal dialog: no menu meanwhile.
  const pid_t pid = t.start({});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(t.wait_line("wizard-page 1")) << t.report();
  int x, y;
  ASSERT_TRUE(icon_center(x, y));
  xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 3");
  EXPECT_TRUE(t.wait_line("menu-none command")) << t.report();
  EXPECT_EQ(t.count_lines("menu-begin command"), 0);
  ASSERT_TRUE(keys_to("Settings Wizard - 1/3", "Escape"));
  ASSERT_TRUE(t.wait_line("started")) << t.report();

  // Signed out without an account: nothing to synchronise.
  xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 3");
  ASSERT_TRUE(t.wait_line("menu-begin command"));
  const std::vector<std::string> expected = {
      "Welcome Page", "&Synchronize Now [disabled]", "&Notes [disabled] [unchecked]", "Manage Bookmarks",
      "Import Google Bookmarks... [disabled]", "Import Bookmarks File...", "Export Bookmarks File...",
      "Settings...", "About...", "----", "Exit"};
  EXPECT_EQ(t.last_menu("command"), expected);
  xdotool("key Escape");
  kill_and_wait(pid, SIGTERM);
}

// "Synchronize Now" with a stored account that cannot sign in (its user name breaks the rules)
// opens the settings window on its General page, where the account is entered; no error box.
TEST(TrayProgram, SynchronizeNowWithoutAUsableAccountOpensTheGeneralPage) {
  TrayRun t;
  t.write_settings({}, L"ab", L"x");
  const pid_t pid = start_running(t);
  int x, y;
  ASSERT_TRUE(icon_center(x, y));
  xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 3");
  ASSERT_TRUE(t.wait_line("menu-begin command"));
  const auto rows = t.last_menu("command");
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[1], "&Synchronize Now");
  xdotool("key s");
  ASSERT_TRUE(t.wait_line("command 11001")) << t.report();
  EXPECT_TRUE(t.wait_line("option-page 10003")) << t.report();
  // No modal box is waiting: the menu opens again.
  xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 3");
  EXPECT_TRUE(t.wait_line("menu-begin command", 2)) << t.report();
  EXPECT_EQ(t.count_lines("menu-none command"), 0) << t.report();
  xdotool("key Escape");
  exit_running(t, pid);
}

TEST(TrayProgram, LeftClickShowsTheFavouritesAndOpensTheChosenOnes) {
  TrayRun t;
  write_url(t.favourites() / "News" / "Alpha.url", "http://alpha.example/");
  write_url(t.favourites() / "News" / "Beta.url", "http://beta.example/b?x=1&y=2");
  write_url(t.favourites() / "News" / "Gamma.url", "http://gamma.example/");
  write_url(t.favourites() / "Example.url", "http://example.com/");
  const pid_t pid = start_running(t);
  int x, y;
  ASSERT_TRUE(icon_center(x, y));
  xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
  ASSERT_TRUE(t.wait_line("menu-begin bookmarks"));
  const std::vector<std::string> expected = {"Links",    "  Empty [disabled]", "News",    "  Alpha", "  Beta",
                                             "  Gamma",  "  ----",             "  Open All", "Example"};
  EXPECT_EQ(t.last_menu("bookmarks"), expected);

  // The last item, with the keyboard: Up from the top wraps to the bottom.
  ASSERT_TRUE(wait_until([] { return run("xdotool search --onlyvisible --class Ravenquill_Tray 2>/dev/null").size() > 0; }, 5s));
  xdotool("key Up Return");
  ASSERT_TRUE(wait_until([&] { return t.opened().find("http://example.com/") != std::string::npos; }, 10s))
      << t.report();

  // "Open All" of News: into the sub-menu, down to its last entry.
  xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
  ASSERT_TRUE(t.wait_line("menu-begin bookmarks", 2));
  xdotool("key Down Down Right Down Down Down Return");
  ASSERT_TRUE(wait_until([&] { return t.opened().find("http://gamma.example/") != std::string::npos; }, 10s))
      << t.report();
  // Each address goes to its own opener process: they may finish in any order.
  ASSERT_TRUE(wait_until([&] { return count_of(t.opened(), "\n") == 4; }, 10s)) << t.opened();
  std::vector<std::string> lines;
  std::istringstream in(t.opened());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::sort(lines.begin() + 1, lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"http://example.com/", "http://alpha.example/",
                                             "http://beta.example/b?x=1&y=2", "http://gamma.example/"}));
  kill_and_wait(pid, SIGTERM);
}

namespace {

std::vector<unsigned char> picture_rgba(const std::string& name) {
  const std::string raw = run(std::string("convert '") + RQ_SOURCE_DIR + "/tray/resources/png/" + name +
                              "' -depth 8 rgba:- 2>/dev/null");
  return std::vector<unsigned char>(raw.begin(), raw.end());
}

// Mean difference of the picture's opaque pixels from the icon window's, at the best offset.
double icon_difference(const std::string& picture) {
  int x, y, w, h;
  if (!XSession::tray_icon(x, y, w, h) || w < 16 || h < 16) return 1e9;
  const auto screen = XSession::pixels(x, y, w, h);
  const auto pic = picture_rgba(picture);
  if (screen.size() != static_cast<size_t>(w * h * 3) || pic.size() != 16 * 16 * 4) return 1e9;
  double best = 1e9;
  for (int dy = 0; dy + 16 <= h; ++dy) {
    for (int dx = 0; dx + 16 <= w; ++dx) {
      double sum = 0;
      int n = 0;
      for (int py = 0; py < 16; ++py) {
        for (int px = 0; px < 16; ++px) {
          const unsigned char* p = &pic[static_cast<size_t>((py * 16 + px) * 4)];
          if (p[3] != 255) continue;
          const unsigned char* s = &screen[static_cast<size_t>(((dy + py) * w + dx + px) * 3)];
          sum += std::abs(p[0] - s[0]) + std::abs(p[1] - s[1]) + std::abs(p[2] - s[2]);
          ++n;
        }
      }
      if (n > 0) best = std::min(best, sum / (3.0 * n));
    }
  }
  return best;
}

// The icon shows `picture` (and clearly none of the other state pictures).
bool icon_shows(const std::string& picture) {
  static const char* const all[] = {"state_ok_16.png", "state_error_16.png", "state_nologin_16.png",
                                    "state_pending_16.png"};
  return wait_until(
      [&] {
        if (icon_difference(picture) > 6) return false;
        for (const char* other : all)
          if (other != picture && icon_difference(other) < 20) return false;
        return true;
      },
      10s);
}

// A line "<prefix><decimal number><suffix>".
bool has_number_line(const std::string& report, const std::string& prefix, const std::string& suffix) {
  std::istringstream in(report);
  for (std::string l; std::getline(in, l);) {
    if (l.size() <= prefix.size() + suffix.size() || l.compare(0, prefix.size(), prefix) != 0 ||
        l.compare(l.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    const std::string number = l.substr(prefix.size(), l.size() - prefix.size() - suffix.size());
    if (number.find_first_not_of("0123456789") == std::string::npos) return true;
  }
  return false;
}


}  // namespace

// The account setting of a settings file as the program decrypts it.
std::string stored_account_text(const fs::path& settings_file) {
  std::ifstream in(settings_file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string xml = ss.str();
  const size_t element = xml.find("<UsernameAndPassword");
  const size_t begin = xml.find('>', element), end = xml.find("</UsernameAndPassword>");
  if (element == std::string::npos || begin == std::string::npos || end == std::string::npos) return "";
  std::string bytes = Tray_App::hex_decode(xml.substr(begin + 1, end - begin - 1));
  if (!Core_Common::decrypt_text(Core_Common::key_settings().account_key, bytes)) return "<undecodable>";
  return bytes;
}

// A password in the settings file moves into the desktop's keyring (a real one on a bus of the
// test's own) at the tray program's start and leaves the file; every later start signs in with the
// keyring's password, asking nothing.
TEST(TrayProgram, ThePasswordMovesIntoTheKeyringAndLaterStartsSignInFromIt) {
  AliceAccount account;
  TrayRun t;
  t.set_service(account.host());
  t.write_settings({{L"ShowWizardFirstTime", L"false"}, {L"ShowWelcomeAtStartup", L"false"}}, L"alice", L"alice-pw");
  ASSERT_EQ(stored_account_text(t.config() / "settings.xml"), "alice\r\nalice-pw");
  rq_test::temp_dir keyring_dir;
  rq_test::keyring_session keyring(keyring_dir.file("k"));
  ASSERT_TRUE(keyring.ready()) << keyring.why();
  const std::string bus = "DBUS_SESSION_BUS_ADDRESS=" + keyring.bus_address();
  const std::map<std::string, std::string> item{{"user", "alice"}, {"service", account.host()}};
  const fs::path log = t.config() / "ravenquill.log";
  auto log_count = [&](const std::string& what) {
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    return count_of(ss.str(), what);
  };

  write_url(t.favourites() / "Alpha.url", "http://alpha.example/");
  const pid_t first = t.start({"--tray"}, {bus});
  ASSERT_GT(first, 0);
  ASSERT_TRUE(t.wait_line("started")) << t.report();
  ASSERT_TRUE(t.wait_line("picture STATE_OK_16_PNG", 1, 30s)) << t.report();
  EXPECT_TRUE(wait_until([&] { return account.ask({}).tree.find("http://alpha.example/") != std::string::npos; }, 30s));
  exit_running(t, first);
  std::string stored;
  ASSERT_TRUE(keyring.lookup(item, stored));
  EXPECT_EQ(stored, "alice-pw");
  EXPECT_EQ(stored_account_text(t.config() / "settings.xml"), "alice") << "the password left the file";
  EXPECT_EQ(log_count("the password moved from the settings file into the keyring"), 1);

  // The next start: nothing to move, signed in from the keyring.
  write_url(t.favourites() / "Beta.url", "http://beta.example/");
  const pid_t second = t.start({"--tray"}, {bus});
  ASSERT_GT(second, 0);
  ASSERT_TRUE(t.wait_line("started", 2)) << t.report();
  ASSERT_TRUE(t.wait_line("picture STATE_OK_16_PNG", 2, 30s)) << t.report();
  EXPECT_TRUE(wait_until([&] { return account.ask({}).tree.find("http://beta.example/") != std::string::npos; }, 30s));
  EXPECT_EQ(t.count_lines("first-window wizard"), 0) << t.report();
  exit_running(t, second);
  EXPECT_EQ(log_count("the password moved"), 1);
  EXPECT_EQ(keyring.count(item), 1);
  EXPECT_EQ(rq_test::files_containing(t.config().string(), "alice-pw"), std::vector<std::string>{});
}

// The wizard's sign-in puts the password into the keyring (a real one on a bus of the test's own),
// into no file of the program's folders and no process's arguments; the next start signs in from
// the keyring without asking.
TEST(TrayProgram, TheWizardsSignInKeepsThePasswordInTheKeyring) {
  AliceAccount account;
  TrayRun t;
  t.set_service(account.host());
  t.write_settings({{L"ShowWizardFirstTime", L"false"}});
  write_url(t.favourites() / "Alpha.url", "http://alpha.example/");
  rq_test::temp_dir keyring_dir;
  rq_test::keyring_session keyring(keyring_dir.file("k"));
  ASSERT_TRUE(keyring.ready()) << keyring.why();
  const std::string bus = "DBUS_SESSION_BUS_ADDRESS=" + keyring.bus_address();
  const std::map<std::string, std::string> item{{"user", "alice"}, {"service", account.host()}};

  const pid_t pid = t.start({}, {bus});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(t.wait_line("started")) << t.report();
  ASSERT_TRUE(t.wait_line("welcome-window shown")) << t.report();
  std::atomic<bool> watching{true};
  std::string seen;
  std::thread watcher([&] {
    while (watching) {
      std::string where;
      // xdotool types the password as the user would: its arguments (and its shell's) are the test's.
      if (!rq_test::no_process_shows("alice-pw", where, {"xdotool"})) seen = where;
      std::this_thread::sleep_for(20ms);
    }
  });
  ASSERT_TRUE(click_in("Welcome to Ravenquill", 54 + 20, 85 + 10));
  ASSERT_TRUE(t.wait_line("wizard-page 1")) << t.report();
  ASSERT_TRUE(keys_to("Settings Wizard - 1/3", "Return"));
  ASSERT_TRUE(t.wait_line("wizard-page 2")) << t.report();
  wizard_account("alice", "alice-pw");
  ASSERT_TRUE(t.wait_line("wizard-page 3")) << t.report();
  ASSERT_TRUE(click_in("Settings Wizard - 3/3", 538 + 30, 355 + 11));
  ASSERT_TRUE(t.wait_line("wizard-ended 5100", 1, 30s)) << t.report();
  ASSERT_TRUE(t.wait_line("picture STATE_OK_16_PNG", 1, 30s)) << t.report();
  watching = false;
  watcher.join();
  EXPECT_EQ(seen, "");
  exit_running(t, pid);

  std::string stored;
  ASSERT_TRUE(keyring.lookup(item, stored));
  EXPECT_EQ(stored, "alice-pw");
  EXPECT_EQ(stored_account_text(t.config() / "settings.xml"), "alice");
  EXPECT_EQ(rq_test::files_containing((t.root() / "config").string(), "alice-pw"), std::vector<std::string>{});

  write_url(t.favourites() / "Beta.url", "http://beta.example/");
  const pid_t again = t.start({}, {bus});
  ASSERT_GT(again, 0);
  ASSERT_TRUE(t.wait_line("started", 2)) << t.report();
  ASSERT_TRUE(t.wait_line("picture STATE_OK_16_PNG", 2, 30s)) << t.report();
  EXPECT_TRUE(wait_until([&] { return account.ask({}).tree.find("http://beta.example/") != std::string::npos; }, 30s));
  EXPECT_EQ(t.count_lines("wizard-page 1"), 1) << t.report();
  exit_running(t, again);
}

TEST(TrayProgram, IconAndTooltipFollowTheSyncState) {
  AliceAccount account;
  auto& service = account.service;
  TrayRun t;
  t.set_service(account.host());
  t.write_settings({}, L"alice", L"alice-pw");
  const pid_t pid = start_running(t);

  // Sign-in: the connecting animation, then OK with the time since the sync.
  ASSERT_TRUE(t.wait_line("picture STATE_OK_16_PNG")) << t.report();
  const std::string report = t.report();
  EXPECT_LT(report.find("picture STATE_CONNECTING_16_PNG"), report.find("picture STATE_OK_16_PNG"));
  EXPECT_GE(t.count_lines("tooltip Ravenquill - Syncing"), 1) << report;
  EXPECT_TRUE(has_number_line(report, "tooltip Ravenquill - Synced ", " sec ago")) << report;
  EXPECT_TRUE(icon_shows("state_ok_16.png"));

  // The connection is lost: "Synchronize Now" from the menu ends in the error picture.
  service->stop();
  int x, y;
  ASSERT_TRUE(icon_center(x, y));
  xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 3");
  ASSERT_TRUE(t.wait_line("menu-begin command"));
  xdotool("key s");
  ASSERT_TRUE(t.wait_line("picture STATE_ERROR_16_PNG", 1, 60s)) << t.report();
  EXPECT_TRUE(t.wait_line("tooltip Ravenquill - Connection Failed")) << t.report();
  EXPECT_TRUE(icon_shows("state_error_16.png"));
  exit_running(t, pid);
}

TEST(TrayProgram, AWrongPasswordShowsTheErrorPicture) {
  AliceAccount account;
  TrayRun t;
  t.set_service(account.host());
  t.write_settings({}, L"alice", L"not-her-pw");
  const pid_t pid = start_running(t);
  ASSERT_TRUE(t.wait_line("tooltip Ravenquill - Incorrect Password")) << t.report();
  EXPECT_TRUE(icon_shows("state_error_16.png"));
  exit_running(t, pid);
}

namespace {

// An account whose copy holds "One", committed by another computer.
struct SeededAccount : AliceAccount {
  SeededAccount() {
    rq_test::request_fields f;
    f.op = "Commit";
    f.overwrite = true;
    f.tree = rq_client_test::tree_text({"One"});
    EXPECT_EQ(ask(f).commit_result, "OK");
  }
};

// The second computer: its own favourites ("Two") and no copy of the account yet.
pid_t start_second_computer(TrayRun& t, const SeededAccount& account, const std::wstring& language) {
  t.set_service(account.host());
  t.write_settings({{L"Language", language}}, L"alice", L"alice-pw");
  write_url(t.favourites() / "Two.url", "http://two.example/");
  return start_running(t);
}

// Keys go to the window under the pointer (no window manager): point at the dialog first.
void answer_dialog(const std::string& keys) {
  xdotool("mousemove 400 300");
  xdotool("key " + keys);
}

}  // namespace

TEST(TrayProgram, ConflictQuestionAtAFirstSignIn) {
  SeededAccount account;
  TrayRun t;
  const pid_t pid = start_second_computer(t, account, L"en_US");
  ASSERT_TRUE(t.wait_line("dialog conflict")) << t.report();
  // While it runs, the tray offers no menu.
  int x, y;
  ASSERT_TRUE(icon_center(x, y));
  xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 3");
  EXPECT_TRUE(t.wait_line("menu-none command"));
  // Escape: abort, nothing written.
  answer_dialog("Escape");
  ASSERT_TRUE(t.wait_line("conflict-answer 3")) << t.report();
  EXPECT_FALSE(fs::exists(t.favourites() / "One.url"));

  // Again through "Synchronize Now"; Enter takes the recommended merge.
  xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 3");
  ASSERT_TRUE(t.wait_line("menu-begin command"));
  xdotool("key s");
  ASSERT_TRUE(t.wait_line("dialog conflict", 2)) << t.report();
  answer_dialog("Return");
  ASSERT_TRUE(t.wait_line("conflict-answer 0")) << t.report();
  ASSERT_TRUE(wait_until([&] { return fs::exists(t.favourites() / "One.url"); }, 30s)) << t.report();
  EXPECT_TRUE(fs::exists(t.favourites() / "Two.url"));
  exit_running(t, pid);
}

// A screenshot without the empty (black) screen around what is shown.
bool shoot(const std::string& png) {
  if (!XSession::screenshot(png)) return false;
  int st = -1;
  run("convert '" + png + "' -trim +repage -bordercolor black -border 8 '" + png + "'", &st);
  return st == 0;
}

// The pictures of the README: RAVENQUILL_SCREENSHOT_DIR names the folder (skipped without it).
TEST(TrayProgram, Screenshots) {
  const char* out = ::getenv("RAVENQUILL_SCREENSHOT_DIR");
  if (out == nullptr || out[0] == '\0') GTEST_SKIP() << "RAVENQUILL_SCREENSHOT_DIR is not set";
  SeededAccount account;
  for (const std::string code : {"en_US", "zh_CN"}) {
    SCOPED_TRACE(code);
    const std::string suffix = code == "zh_CN" ? "_zh_CN" : "_en_US";
    TrayRun t;
    write_url(t.favourites() / "News" / "Alpha.url", "http://alpha.example/");
    write_url(t.favourites() / "News" / "Beta.url", "http://beta.example/");
    write_url(t.favourites() / "Links" / "Ravenquill.url", "http://www.ravenquill.example/");
    write_url(t.favourites() / (code == "zh_CN" ? "\xe6\x96\xb0\xe9\x97\xbb.url" : "Weather.url"), "http://weather.example/");
    const pid_t pid = start_second_computer(t, account, Core_Common::utf8_to_wide(code));
    ASSERT_TRUE(t.wait_line("dialog conflict")) << t.report();
    ASSERT_TRUE(wait_until([] { return run("dunstctl count displayed").find("1") != std::string::npos; }, 5s));
    std::this_thread::sleep_for(300ms);  // let the dialog draw (nothing to wait on from outside)
    EXPECT_TRUE(shoot(std::string(out) + "/conflict_dialog" + suffix + ".png"));
    answer_dialog("Escape");
    ASSERT_TRUE(t.wait_line("conflict-answer 3"));

    run("dunstctl close-all");
    int x, y;
    ASSERT_TRUE(icon_center(x, y));
    xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 3");
    ASSERT_TRUE(t.wait_line("menu-begin command"));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(shoot(std::string(out) + "/tray_menu" + suffix + ".png"));
    xdotool("key Escape");
    xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
    ASSERT_TRUE(t.wait_line("menu-begin bookmarks"));
    std::this_thread::sleep_for(300ms);
    xdotool("key Down Down Right");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(shoot(std::string(out) + "/bookmarks_menu" + suffix + ".png"));
    xdotool("key Escape Escape");
    // A notice: a second start makes this one say that it already runs.
    const pid_t second = t.start({});
    EXPECT_EQ(t.wait_exit(second), 255);
    ASSERT_TRUE(t.wait_line("request where 1"));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(shoot(std::string(out) + "/notice" + suffix + ".png"));
    exit_running(t, pid);
  }
}

TEST(TrayProgram, InstallPutsADesktopEntryIconsAndCataloguesWhereADesktopFindsThem) {
  rq_test::temp_dir dir;
  int st = -1;
  const std::string out = run(std::string("cmake --install '") + RQ_BINARY_DIR + "' --prefix '" + dir.path().string() + "' 2>&1", &st);
  ASSERT_EQ(st, 0) << out;
  const fs::path prefix = dir.path();
  const fs::path desktop = prefix / "share/applications/ravenquill.desktop";
  ASSERT_TRUE(fs::exists(desktop));
  const std::string check = run("desktop-file-validate '" + desktop.string() + "' 2>&1", &st);
  EXPECT_EQ(st, 0) << check;
  EXPECT_EQ(check, "");
  std::ifstream in(desktop);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Exec=\"" + (prefix / "lib/ravenquill/Ravenquill_Tray").string() + "\" --tray"), std::string::npos)
      << text;
  for (const char* size : {"16x16", "32x32", "48x48", "128x128"})
    EXPECT_TRUE(fs::exists(prefix / "share/icons/hicolor" / size / "apps/ravenquill.png")) << size;
  // The catalogues in gettext's layout, none beside the programs (which would take precedence).
  EXPECT_TRUE(fs::exists(prefix / "share/locale/zh_CN/LC_MESSAGES/ravenquill.mo"));
  EXPECT_FALSE(fs::exists(prefix / "lib/ravenquill/lang"));
  // Relative links, so the installed folder can be moved.
  for (const char* program : {"Ravenquill_Tray", "ravenquill"}) {
    SCOPED_TRACE(program);
    EXPECT_TRUE(fs::is_symlink(prefix / "bin" / program));
    EXPECT_TRUE(fs::read_symlink(prefix / "bin" / program).is_relative());
    EXPECT_EQ(fs::canonical(prefix / "bin" / program), fs::canonical(prefix / "lib/ravenquill" / program));
  }
}

TEST(TrayProgram, ASecondStartFromTheBrowserAsksForTheSettingsWindow) {
  TrayRun t;
  const pid_t first = start_running(t);
  // A "browser": a copy of the shell under another name, named by the default-browser command.
  const fs::path browser = t.root() / "bin" / "fakebrowser";
  fs::copy_file("/bin/sh", browser);
  fs::permissions(browser, fs::perms::owner_all);
  {
    std::ofstream reg(t.config() / "registry.ini", std::ios::app);
    reg << "[HKEY_CLASSES_ROOT\\http\\shell\\open\\command]\n@=\"" << browser.string() << "\" %1\n";
  }
  const pid_t second = t.start({}, {});
  EXPECT_EQ(t.wait_exit(second), 255);
  EXPECT_EQ(t.count_lines("request where 1"), 1) << "an ordinary second start";
  const pid_t via_browser = spawn({browser.string(), "-c", std::string("'") + RQ_TRAY_PROGRAM + "'; true"},
                                  {"HOME=" + t.root().string(), "XDG_CONFIG_HOME=" + (t.root() / "config").string(),
                                   "XDG_RUNTIME_DIR", "RAVENQUILL_TRAY_REPORT=" + t.report_file().string(),
                                   "RAVENQUILL_FAVORITES=" + t.favourites().string()});
  EXPECT_EQ(rq_gui_test::wait_exit(via_browser, 20s), 0);
  EXPECT_TRUE(t.wait_line("request where 2")) << t.report();
  EXPECT_TRUE(t.wait_line("option-window 10003"));
  exit_running(t, first);
}

// The weekly check runs at the end of start-up and offers a newer version on the button dialog.
TEST(TrayProgram, TheWeeklyUpdateCheckOffersANewerVersionAtStartUp) {
  rq_site_test::site_process site({"--version", "2"});
  ASSERT_TRUE(site.running());
  TrayRun t;
  const pid_t pid = t.start({"--tray"}, {"RAVENQUILL_SITE_HOST=" + site.host()});
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(t.wait_line("started")) << t.report();
  EXPECT_TRUE(t.wait_line("update-dialog The latest version is 2")) << t.report();
  kill_and_wait(pid, SIGTERM);
}

namespace {

struct screen_rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// Lines of the report that start with prefix, without it, in order.
std::vector<std::string> lines_after(const TrayRun& t, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(t.report());
  for (std::string l; std::getline(in, l);)
    if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
  return out;
}

// Where the option window last reported a control ("rect <id or name> x y w h").
screen_rect control_rect(const TrayRun& t, const std::string& key) {
  screen_rect r;
  const auto rects = lines_after(t, "rect " + key + " ");
  if (!rects.empty()) std::istringstream(rects.back()) >> r.x >> r.y >> r.w >> r.h;
  return r;
}

void click_control(const TrayRun& t, const std::string& key) {
  const screen_rect r = control_rect(t, key);
  ASSERT_GT(r.w, 0) << "no place reported for " << key << "\n" << t.report();
  xdotool("mousemove " + std::to_string(r.x + std::min(r.w / 2, 12)) + " " + std::to_string(r.y + r.h / 2) + " click 1");
}

// Clicks into a text field and replaces its text by typing.
void type_into(const TrayRun& t, const std::string& key, const std::string& text) {
  click_control(t, key);
  xdotool("key ctrl+a BackSpace");
  if (!text.empty()) xdotool("type --delay 20 '" + text + "'");
}

// Opens the settings window the way a second start from the browser does, on the General page.
void open_settings(TrayRun& t) {
  const int pages = t.count_lines("option-page 10003");
  ASSERT_TRUE(Tray_App::send_instance_request((t.config() / "instance.sock").string(), "where 2"));
  ASSERT_TRUE(t.wait_line("option-page 10003", pages + 1)) << t.report();
}

// The account's bookmarks as the service holds them (an Update from version 0).
std::string service_tree(const AliceAccount& account) {
  const auto reply = account.ask({});
  return reply.tree.empty() ? "(status " + reply.status + ", version " + std::to_string(reply.version) + ")" : reply.tree;
}

// "4 min 59 sec" or "59 sec" as seconds; -1 for anything else.
int countdown_seconds(const std::string& text) {
  int minutes = 0, seconds = 0;
  char rest[8] = {};
  if (std::sscanf(text.c_str(), "%d min %d sec%7s", &minutes, &seconds, rest) == 2) return minutes * 60 + seconds;
  if (std::sscanf(text.c_str(), "%d sec%7s", &seconds, rest) == 1) return seconds;
  return -1;
}

bool is_local_time(const std::string& text) {
  int y, mo, d, h, mi, s;
  char rest[4] = {};
  return text.size() == 19 && std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%3s", &y, &mo, &d, &h, &mi, &s, rest) == 6;
}

}  // namespace

// "Show File" on a desktop with no program for the log file says so instead of doing nothing.
TEST(TrayProgram, ShowFileWithoutAViewerSaysSo) {
  TrayRun t;
  t.write_settings({{L"EnableLog", L"true"}});
  std::ofstream(t.config() / "ravenquill.log") << "a line\n";
  // The desktop's opener finds no application (xdg-open's own exit code for that).
  std::ofstream(t.root() / "bin" / "xdg-open", std::ios::trunc) << "#!/bin/sh\nexit 3\n";
  const pid_t pid = start_running(t);
  open_settings(t);
  click_control(t, "10007");
  xdotool("key ctrl+Page_Down");
  ASSERT_TRUE(t.wait_line("option-page 10004")) << t.report();
  // A click can be lost while the window manager is busy with the page just shown: clicked again
  // while no answer has come.
  ASSERT_GT(control_rect(t, "10014").w, 0) << t.report();
  EXPECT_TRUE(wait_until([&] {
    click_control(t, "10014");
    return t.wait_line("message-box No program was found to show the log file.", 1, std::chrono::seconds(3));
  })) << t.report();
  kill_and_wait(pid, SIGTERM);
}

// Signing in from the General page of the running program: the favourites reach the service and
// the page's state, last sync and countdown follow; clearing the account signs out again.
TEST(TrayProgram, SigningInFromTheSettingsWindowSyncsAndThePageFollows) {
  AliceAccount account;
  TrayRun t;
  t.set_service(account.host());
  write_url(t.favourites() / "Alpha.url", "http://alpha.example/");
  write_url(t.favourites() / "News" / "Beta.url", "http://beta.example/");
  write_url(t.favourites() / "Links" / "Gamma.url", "http://gamma.example/");
  const pid_t pid = start_running(t);
  ASSERT_TRUE(t.wait_line("tooltip Ravenquill - Not signed in")) << t.report();

  open_settings(t);
  EXPECT_TRUE(t.wait_line("option-label state Not signed in")) << t.report();
  type_into(t, "10007", "alice");
  type_into(t, "10008", "alice-pw");
  click_control(t, "5102");  // Apply: the window stays open and shows what follows
  ASSERT_TRUE(t.wait_line("option-window applied")) << t.report();

  ASSERT_TRUE(t.wait_line("option-label state Sync OK", 1, 30s)) << t.report();
  std::string tree;
  EXPECT_TRUE(wait_until(
      [&] {
        tree = service_tree(account);
        for (const char* address : {"http://alpha.example/", "http://beta.example/", "http://gamma.example/"})
          if (tree.find(address) == std::string::npos) return false;
        return true;
      },
      30s))
      << "the account holds:\n" << tree << "\nthe program's log:\n" << rq_test::read_text(t.config() / "ravenquill.log");
  ASSERT_TRUE(wait_until([&] {
    const auto shown = lines_after(t, "option-label last-sync ");
    return !shown.empty() && is_local_time(shown.back());
  })) << t.report();
  // The countdown to the next sync goes down while the window is open.
  ASSERT_TRUE(wait_until(
      [&] {
        std::vector<int> values;
        for (const std::string& text : lines_after(t, "option-label remain ")) {
          const int s = countdown_seconds(text);
          if (s > 0) values.push_back(s);
        }
        return values.size() >= 2 && values.back() < values[values.size() - 2] && values.front() <= 300;
      },
      10s))
      << t.report();
  EXPECT_FALSE(lines_after(t, "tooltip Ravenquill - Synced ").empty()) << t.report();

  // Both fields cleared and OK: the sign-off question, Yes (the default), and the program signs out.
  type_into(t, "10007", "");
  type_into(t, "10008", "");
  click_control(t, "5100");
  ASSERT_TRUE(t.wait_line("message-box Are you sure you want to sign out?")) << t.report();
  // The question's own window (titled just "Ravenquill"): the pointer on it, then Return.
  std::string box;
  ASSERT_TRUE(wait_until([&] {
    box = run("xdotool search --onlyvisible --name '^Ravenquill$' 2>/dev/null | head -1");
    return !box.empty();
  }, 10s));
  box.erase(box.find_last_not_of("\n") + 1);
  xdotool("mousemove --window " + box + " 20 20 key Return");
  ASSERT_TRUE(t.wait_line("option-window closed")) << t.report();
  EXPECT_TRUE(t.wait_line("tooltip Ravenquill - Not signed in", 2)) << t.report();
  std::wstring user, password;
  Tray_App::CtrlSettings settings(Core_Common::utf8_to_wide(t.config().string()));
  EXPECT_FALSE(settings.read_account(user, password)) << "the account is forgotten";
  // Signing out keeps everyone's bookmarks: the folder and the account still hold them.
  EXPECT_TRUE(fs::exists(t.favourites() / "Alpha.url"));
  EXPECT_TRUE(fs::exists(t.favourites() / "News" / "Beta.url"));
  EXPECT_NE(service_tree(account).find("http://alpha.example/"), std::string::npos);
  exit_running(t, pid);
}

size_t log_lines(const AliceAccount& account) {
  const std::string text = account.service->output();
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The service field of the settings window: a sign-in to a second service reaches that service
// (a first sign-in there, which sends this folder), the first one hears nothing more, and the
// address is kept for the next start.
TEST(TrayProgram, TheSettingsWindowSignsInToTheServiceItNames) {
  AliceAccount first, second;
  TrayRun t;
  t.set_service("");  // nothing overrides the settings
  write_url(t.favourites() / "Alpha.url", "http://alpha.example/");
  const pid_t pid = start_running(t);
  ASSERT_TRUE(t.wait_line("tooltip Ravenquill - Not signed in")) << t.report();

  open_settings(t);
  type_into(t, "10007", "alice");
  type_into(t, "10008", "alice-pw");
  type_into(t, "10043", first.host());
  click_control(t, "5102");
  ASSERT_TRUE(t.wait_line("option-label state Sync OK", 1, 30s)) << t.report();
  ASSERT_NE(service_tree(first).find("http://alpha.example/"), std::string::npos);
  const size_t first_heard = log_lines(first);
  EXPECT_EQ(service_tree(second).find("http://alpha.example/"), std::string::npos);

  type_into(t, "10043", second.host());
  click_control(t, "5100");
  ASSERT_TRUE(t.wait_line("option-window closed")) << t.report();
  std::string tree;
  EXPECT_TRUE(wait_until([&] { return (tree = service_tree(second)).find("http://alpha.example/") != std::string::npos; },
                         30s))
      << tree << "\n" << rq_test::read_text(t.config() / "ravenquill.log");
  EXPECT_EQ(log_lines(first), first_heard) << first.service->output();
  exit_running(t, pid);

  Tray_App::CtrlSettings settings(Core_Common::utf8_to_wide(t.config().string()));
  EXPECT_EQ(Core_Common::wide_to_utf8(settings.service_address()), second.host());
}

// A sync that would delete most favourites waits: a notice says so, the settings window shows the
// two answers, and "put the bookmarks back" brings the folder back while the account keeps them.
TEST(TrayProgram, AHeldSyncIsAnsweredFromTheSettingsWindow) {
  AliceAccount account;
  TrayRun t;
  t.set_service(account.host());
  for (int i = 0; i < 60; ++i) write_url(t.favourites() / ("m" + std::to_string(i) + ".url"), "http://many.example/" + std::to_string(i));
  write_url(t.favourites() / "keep.url", "http://keep.example/");
  t.write_settings({}, L"alice", L"alice-pw");
  const pid_t pid = start_running(t);
  ASSERT_TRUE(wait_until([&] { return count_of(service_tree(account), "http://many.example/") == 60; }, 30s))
      << service_tree(account);
  ASSERT_TRUE(t.wait_line("picture STATE_OK_16_PNG")) << t.report();  // the folder is watched again
  const long long version = account.ask({}).version;

  const std::string held = "This sync would delete 60 of 61 bookmarks. Nothing was changed; confirm to go on.";
  const int notices = notices_with(held);
  // What the program asks the notification service for, actions included (dunst's history has none).
  const std::string calls = (t.config() / "notify-calls.txt").string();
  const std::string monitor = run("dbus-monitor --session \"interface='org.freedesktop.Notifications',member='Notify'\" > '" +
                                  calls + "' 2>&1 & echo $!");
  ASSERT_TRUE(wait_until([&] { return !rq_test::read_text(calls).empty(); }, 10s)) << "dbus-monitor did not start";
  for (int i = 0; i < 60; ++i) fs::remove(t.favourites() / ("m" + std::to_string(i) + ".url"));
  ASSERT_TRUE(t.wait_line("notice-held Ravenquill | " + held, 1, 30s)) << t.report();
  // The notice stays until it is answered or closed; closed, dunst keeps it in its history.
  EXPECT_TRUE(wait_until([&] {
    run("dunstctl close-all >/dev/null 2>&1");
    return notices_with(held) > notices;
  }, 15s)) << XSession::notice_history();
  run("kill " + monitor + " 2>/dev/null");
  const std::string asked = rq_test::read_text(calls);
  EXPECT_NE(asked.find("Put the account's bookmarks back"), std::string::npos) << asked;
  EXPECT_NE(asked.find("Delete them on every computer"), std::string::npos) << asked;
  EXPECT_EQ(account.ask({}).version, version);

  open_settings(t);
  EXPECT_TRUE(t.wait_line("option-label held " + held)) << t.report();
  EXPECT_GT(control_rect(t, "10040").w, 0) << t.report();  // delete them everywhere
  click_control(t, "10041");                                // put the bookmarks back
  ASSERT_TRUE(t.wait_line("option-held put-back")) << t.report();
  ASSERT_TRUE(wait_until(
      [&] {
        int files = 0;
        for (const auto& e : fs::directory_iterator(t.favourites())) files += e.path().extension() == ".url";
        return files == 61;
      },
      30s))
      << t.report();
  EXPECT_TRUE(t.wait_line("option-label state Sync OK", 1, 30s)) << t.report();
  EXPECT_EQ(count_of(service_tree(account), "http://many.example/"), 60);
  EXPECT_EQ(account.ask({}).version, version);
  click_control(t, "5100");
  ASSERT_TRUE(t.wait_line("option-window closed")) << t.report();

  // Again, answered from the tray menu's entry this time: the user deletes them everywhere.
  for (int i = 0; i < 60; ++i) fs::remove(t.favourites() / ("m" + std::to_string(i) + ".url"));
  ASSERT_TRUE(t.wait_line("notice-held Ravenquill | " + held, 2, 30s)) << t.report();
  int x, y;
  ASSERT_TRUE(icon_center(x, y));
  const int menus = t.count_lines("menu-begin command");
  xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 3");
  ASSERT_TRUE(t.wait_line("menu-begin command", menus + 1)) << t.report();
  xdotool("key d");
  ASSERT_TRUE(t.wait_line("held-dialog The next sync deletes 60 of the 61 bookmarks of the account. Delete them?")) << t.report();
  answer_dialog("Down Return");  // from the first answer (put back) to the second
  ASSERT_TRUE(t.wait_line("held-answer 1")) << t.report();
  ASSERT_TRUE(wait_until([&] { return count_of(service_tree(account), "http://many.example/") == 0; }, 30s))
      << service_tree(account);
  EXPECT_NE(service_tree(account).find("http://keep.example/"), std::string::npos);
  exit_running(t, pid);
}

namespace {

const std::string kChinesePo = std::string(RQ_SOURCE_DIR) + "/tray/lang/zh_CN.po";

std::string language_problems(const TrayRun& t, const std::string& which) {
  const auto texts = texts_from_report(t.report(), which);
  if (texts.size() < 5) return "too few texts reported for " + which + ":\n" + t.report();
  return LanguageCheck::describe(LanguageCheck(kChinesePo).check(texts));
}

}  // namespace

// A favourites folder that is gone is named as this computer's folder failing, in the notice of a
// sync the user started and in the settings window's state and message rows; the service and the
// account are not blamed, and nothing is sent.
TEST(TrayProgram, AMissingFavouritesFolderIsNamedInTheNoticeAndTheSettingsWindow) {
  AliceAccount account;
  TrayRun t;
  t.set_service(account.host());
  write_url(t.favourites() / "Alpha.url", "http://alpha.example/");
  t.write_settings({}, L"alice", L"alice-pw");
  const pid_t pid = start_running(t);
  ASSERT_TRUE(wait_until([&] { return service_tree(account).find("http://alpha.example/") != std::string::npos; }, 30s))
      << service_tree(account);
  ASSERT_TRUE(t.wait_line("picture STATE_OK_16_PNG")) << t.report();
  const long long version = account.ask({}).version;

  open_settings(t);
  fs::remove_all(t.favourites());
  click_control(t, "10005");  // Synchronize Now
  ASSERT_TRUE(t.wait_line("option-label state Favourites Folder Error", 1, 30s)) << t.report();
  ASSERT_TRUE(wait_until([&] { return !lines_after(t, "notice Ravenquill | ").empty(); }, 15s)) << t.report();
  const std::string notice = lines_after(t, "notice Ravenquill | ").back();
  EXPECT_EQ(notice.rfind("Favourites Folder Error ", 0), 0u) << notice;
  EXPECT_NE(notice.find("could not be read"), std::string::npos) << notice;
  // The row says it (a later check of the folder may replace it with the next state).
  EXPECT_TRUE(wait_until([&] {
    for (const std::string& m : lines_after(t, "option-label message "))
      if (m.find("could not be read") != std::string::npos) return true;
    return false;
  }, 10s)) << t.report();
  EXPECT_EQ(t.report().find("Server Error"), std::string::npos) << t.report();
  EXPECT_EQ(account.ask({}).version, version);
  exit_running(t, pid);
}

// The held sync's question from the tray menu speaks the user's language; Escape answers nothing.
// With RAVENQUILL_SCREENSHOT_DIR, its pictures for the README.
TEST(TrayProgram, TheHeldSyncQuestionSpeaksTheUsersLanguage) {
  for (const std::wstring language : {L"en_US", L"zh_CN"}) {
    SCOPED_TRACE(std::string(language.begin(), language.end()));
    AliceAccount account;
    TrayRun t;
    t.set_service(account.host());
    for (int i = 0; i < 60; ++i) write_url(t.favourites() / ("m" + std::to_string(i) + ".url"), "http://many.example/" + std::to_string(i));
    write_url(t.favourites() / "keep.url", "http://keep.example/");
    t.write_settings({{L"Language", language}}, L"alice", L"alice-pw");
    const pid_t pid = start_running(t);
    ASSERT_TRUE(wait_until([&] { return count_of(service_tree(account), "http://many.example/") == 60; }, 30s));
    ASSERT_TRUE(t.wait_line("picture STATE_OK_16_PNG")) << t.report();  // the folder is watched again
    for (int i = 0; i < 60; ++i) fs::remove(t.favourites() / ("m" + std::to_string(i) + ".url"));
    ASSERT_TRUE(wait_until([&] { return !lines_after(t, "notice-held ").empty(); }, 30s)) << t.report();
    int x, y;
    ASSERT_TRUE(icon_center(x, y));
    xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 3");
    ASSERT_TRUE(t.wait_line("menu-begin command")) << t.report();
    xdotool("key d");
    ASSERT_TRUE(wait_until([&] { return !lines_after(t, "held-dialog ").empty(); }, 15s)) << t.report();
    if (language == L"zh_CN") {
      EXPECT_EQ(language_problems(t, "CommonButtonDialog"), "");
    }
    const char* out = ::getenv("RAVENQUILL_SCREENSHOT_DIR");
    if (out != nullptr && out[0] != '\0') {
      wait_until([] { return false; }, 1s);  // drawn
      EXPECT_TRUE(shoot(std::string(out) + "/held_question_" + std::string(language.begin(), language.end()) + ".png"));
    }
    answer_dialog("Escape");
    ASSERT_TRUE(wait_until([&] { return !lines_after(t, "held-answer ").empty(); }, 10s)) << t.report();
    EXPECT_EQ(count_of(service_tree(account), "http://many.example/"), 60) << "Escape deletes nothing";
    // The notice with its answers goes with the program.
    const int closed_before = notices_with("This sync would delete 60 of 61 bookmarks. Nothing was changed; confirm to go on.");
    exit_running(t, pid);
    if (language == L"en_US") {
      EXPECT_TRUE(wait_notice("This sync would delete 60 of 61 bookmarks. Nothing was changed; confirm to go on.", closed_before))
          << XSession::notice_history();
    }
  }
}

// Chinese chosen on the Advanced page: Apply rebuilds the open window in Chinese, and after a
// restart every window speaks it, with every character drawn.
TEST(TrayProgram, ChineseChosenInTheSettingsWindowShowsEverywhereAfterARestart) {
  TrayRun t;
  const pid_t first = start_running(t);
  open_settings(t);
  EXPECT_NE(language_problems(t, "OptionWnd"), "") << "the English window passes the Chinese check";

  // To the Advanced page from inside the notebook, then the language list: Auto, Chinese, English.
  click_control(t, "10007");
  xdotool("key ctrl+Page_Down");
  ASSERT_TRUE(t.wait_line("option-page 10004")) << t.report();
  auto windows = [] { return count_of(run("xdotool search --onlyvisible --class Ravenquill_Tray 2>/dev/null"), "\n"); };
  const int shown = windows();
  click_control(t, "language");
  ASSERT_TRUE(wait_until([&] { return windows() > shown; }, 5s)) << "the list did not open";
  xdotool("key Down Return");
  ASSERT_TRUE(wait_until([&] { return windows() == shown; }, 5s)) << "the list did not close";
  click_control(t, "5102");  // Apply
  ASSERT_TRUE(t.wait_line("option-window retranslated")) << t.report();
  ASSERT_TRUE(t.wait_line("texts-end OptionWnd", 2)) << t.report();
  EXPECT_TRUE(t.wait_line("option-page 10004", 2)) << "reopened on the same page\n" << t.report();
  EXPECT_EQ(language_problems(t, "OptionWnd"), "");
  {
    Tray_App::CtrlSettings settings(Core_Common::utf8_to_wide(t.config().string()));
    EXPECT_EQ(settings.get_string(Tray_App::Setting::Language), L"zh_CN");
  }
  click_control(t, "5100");
  ASSERT_TRUE(t.wait_line("option-window closed")) << t.report();
  exit_running(t, first);

  const pid_t second = t.start({"--tray"});
  ASSERT_TRUE(t.wait_line("started", 2)) << t.report();
  open_settings(t);
  ASSERT_TRUE(t.wait_line("texts-end OptionWnd", 3));
  EXPECT_EQ(language_problems(t, "OptionWnd"), "");
  // The tray's command menu too (drawn in the desktop's default font).
  int x, y;
  ASSERT_TRUE(icon_center(x, y));
  click_control(t, "5101");  // Cancel: the menu waits while a window is open on top of it
  ASSERT_TRUE(t.wait_line("option-window closed", 2));
  xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 3");
  ASSERT_TRUE(t.wait_line("menu-begin command")) << t.report();
  xdotool("key Escape");
  std::vector<Tray_Windows::shown_text_t> items;
  for (std::string item : t.last_menu("command")) {
    for (const char* mark : {" [disabled]", " [unchecked]", " [checked]"})
      if (const size_t at = item.find(mark); at != std::string::npos) item.erase(at, std::strlen(mark));
    if (item != "----") items.push_back({L"menu item", Core_Common::utf8_to_wide(item), "Sans 10"});
  }
  ASSERT_GE(items.size(), 8u);
  EXPECT_EQ(LanguageCheck::describe(LanguageCheck(kChinesePo).check(items)), "");
  exit_running(t, second);
}

// The conflict question at a first sign-in and the update offer, in Chinese.
TEST(TrayProgram, TheQuestionsOfTheProgramSpeakChinese) {
  {
    SeededAccount account;
    TrayRun t;
    const pid_t pid = start_second_computer(t, account, L"zh_CN");
    ASSERT_TRUE(t.wait_line("dialog conflict")) << t.report();
    EXPECT_EQ(language_problems(t, "DialogConflictReminder"), "");
    answer_dialog("Escape");
    ASSERT_TRUE(t.wait_line("conflict-answer 3")) << t.report();
    exit_running(t, pid);
  }
  rq_site_test::site_process site({"--version", "2"});
  ASSERT_TRUE(site.running());
  TrayRun t;
  t.write_settings({{L"Language", L"zh_CN"}});
  const pid_t pid = t.start({"--tray"}, {"RAVENQUILL_SITE_HOST=" + site.host()});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(t.wait_line("texts-end CommonButtonDialog")) << t.report();
  EXPECT_EQ(language_problems(t, "CommonButtonDialog"), "");
  kill_and_wait(pid, SIGTERM);
}

namespace {

// The last report line that starts with `prefix`, without it; empty when there is none.
std::string last_after(const TrayRun& t, const std::string& prefix) {
  const auto lines = lines_after(t, prefix);
  return lines.empty() ? std::string() : lines.back();
}

screen_rect rect_of(const std::string& text) {
  screen_rect r;
  std::sscanf(text.c_str(), "%d,%d,%d,%d", &r.x, &r.y, &r.w, &r.h);
  return r;
}

// Opens the notes window with a double click on the icon; its rectangle from the report.
screen_rect open_notes(TrayRun& t) {
  // Counted as the wait below counts (lines that start so): after a restart the report still holds
  // the earlier run's lines, and the window read must be the one opened now.
  const int opened = count_of(t.report(), "notes-window text");
  int x, y;
  EXPECT_TRUE(icon_center(x, y));
  xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click --repeat 2 --delay 60 1");
  EXPECT_TRUE(wait_until([&] { return count_of(t.report(), "notes-window text") > opened; })) << t.report();
  return rect_of(last_after(t, "notes-window open "));
}

// Types into the note of the window at r (keys reach it once it has the focus: spaces until one
// arrives) and waits until the window has seen every key.
void type_note(TrayRun& t, const screen_rect& r, const std::string& text) {
  const int before = t.count_lines("notes-window changed");
  xdotool("mousemove " + std::to_string(r.x + 150) + " " + std::to_string(r.y + 130) + " click 1");
  ASSERT_TRUE(wait_until([&] {
    xdotool("key space");
    return t.count_lines("notes-window changed") > before;
  }));
  const int spaces = t.count_lines("notes-window changed") - before;
  xdotool("type --delay 20 '" + text + "'");
  ASSERT_TRUE(wait_until([&] {
    return t.count_lines("notes-window changed") >= before + spaces + static_cast<int>(text.size());
  })) << t.report();
}

// A restart of t's program on the same folders; waits until it has signed in again. The report
// file keeps the earlier run's lines: the restart is waited for by counting.
pid_t restart_signed_in(TrayRun& t) {
  const int signed_in_before = t.count_lines("picture STATE_OK_16_PNG");
  const int started_before = t.count_lines("started");
  const pid_t pid = t.start({"--tray"});
  EXPECT_TRUE(t.wait_line("started", started_before + 1)) << t.report();
  EXPECT_TRUE(t.wait_line("picture STATE_OK_16_PNG", signed_in_before + 1)) << t.report();
  return pid;
}

}  // namespace

// Two computers (own favourites and config folders) on one account: a note written in the first
// one's notes window reaches the second one's; the window keeps its place across a restart.
TEST(TrayProgram, ANoteWrittenOnOneComputerAppearsOnTheOther) {
  AliceAccount account;
  TrayRun first;
  first.set_service(account.host());
  first.write_settings({}, L"alice", L"alice-pw");
  write_url(first.favourites() / "One.url", "http://one.example/");
  pid_t pid = start_running(first);
  ASSERT_TRUE(first.wait_line("picture STATE_OK_16_PNG")) << first.report();
  const screen_rect r = open_notes(first);
  ASSERT_EQ(r.w, 300);
  ASSERT_EQ(r.h, 240);
  type_note(first, r, "Meet at noon");
  // The close button (top right of the content window) saves, and a sync follows. A click that
  // comes while the window manager is still busy with the window can be lost: clicked again.
  const std::string closed = "notes-window closed " + std::to_string(r.x) + "," + std::to_string(r.y) + ",300,240";
  ASSERT_TRUE(wait_until([&] {
    if (first.count_lines(closed) == 0)
      xdotool("mousemove " + std::to_string(r.x + r.w - 18) + " " + std::to_string(r.y + 18) + " click 1");
    return first.wait_line(closed, 1, 3s);
  }, 20s)) << first.report();
  ASSERT_TRUE(wait_until([&] { return service_tree(account).find("Meet at noon") != std::string::npos; }, 30s))
      << first.report();
  exit_running(first, pid);

  // The second computer signs in and finds the note in its notes window.
  TrayRun second;
  second.set_service(account.host());
  second.write_settings({}, L"alice", L"alice-pw");
  write_url(second.favourites() / "One.url", "http://one.example/");
  pid = start_running(second);
  ASSERT_TRUE(second.wait_line("picture STATE_OK_16_PNG")) << second.report();
  screen_rect s = open_notes(second);
  EXPECT_NE(last_after(second, "notes-window text 1 ").find("Meet at noon"), std::string::npos) << second.report();

  // Dragged by its title, closed, and after a restart it opens where it was left.
  const int gx = s.x + 60, gy = s.y + 18;
  // Where the frame (the 300 x 240 window of the two) is on the screen.
  auto frame_at = [] {
    std::istringstream in(run("xdotool search --name 'Ravenquill Notes' getwindowgeometry %@ 2>/dev/null"));
    int x = -1, y = -1;
    for (std::string line; std::getline(in, line);) {
      if (std::sscanf(line.c_str(), " Position: %d,%d", &x, &y) == 2) continue;
      if (line.find("Geometry: 300x240") != std::string::npos) return std::make_pair(x, y);
    }
    return std::make_pair(-1, -1);
  };
  // A press that arrives before the freshly shown window takes the pointer moves nothing: the drag
  // is made again while the window is still where it opened. Where exactly it lands is the
  // in-process drag tests' matter; here it only has to be somewhere else.
  const auto opened = std::make_pair(s.x, s.y);
  for (int attempt = 0; attempt < 5 && frame_at() == opened; ++attempt) {
    xdotool("mousemove " + std::to_string(gx) + " " + std::to_string(gy) + " mousedown 1");
    xdotool("mousemove " + std::to_string(gx + 20) + " " + std::to_string(gy + 15));
    xdotool("mousemove " + std::to_string(gx + 40) + " " + std::to_string(gy + 30) + " mouseup 1");
    wait_until([&] { return frame_at() != opened; }, 3s);
  }
  // The last motion may still be on its way: the place is read once it holds still.
  std::pair<int, int> at = frame_at();
  ASSERT_TRUE(wait_until([&] {
    const auto now = frame_at();
    const bool settled = now == at && now != opened && now.first >= 0;
    at = now;
    return settled;
  })) << run("xdotool search --name 'Ravenquill Notes' getwindowgeometry %@ 2>/dev/null");
  xdotool("mousemove " + std::to_string(at.first + s.w - 18) + " " + std::to_string(at.second + 18) + " click 1");
  const std::string moved = std::to_string(at.first) + "," + std::to_string(at.second) + ",300,240";
  ASSERT_TRUE(second.wait_line("notes-window closed " + moved)) << second.report();
  exit_running(second, pid);
  pid = restart_signed_in(second);
  s = open_notes(second);
  EXPECT_EQ(std::to_string(s.x) + "," + std::to_string(s.y) + "," + std::to_string(s.w) + "," + std::to_string(s.h), moved);
  exit_running(second, pid);
}

// Text typed but not saved when the program ends is kept, and the next run sends it to the account.
TEST(TrayProgram, UnsavedNoteTextIsKeptWhenTheProgramEnds) {
  AliceAccount account;
  TrayRun t;
  t.set_service(account.host());
  t.write_settings({}, L"alice", L"alice-pw");
  write_url(t.favourites() / "One.url", "http://one.example/");
  pid_t pid = start_running(t);
  ASSERT_TRUE(t.wait_line("picture STATE_OK_16_PNG")) << t.report();
  type_note(t, open_notes(t), "Typed then quit");
  exit_running(t, pid);
  EXPECT_EQ(service_tree(account).find("Typed then quit"), std::string::npos) << "no sync ran before the end";

  pid = restart_signed_in(t);
  ASSERT_TRUE(wait_until([&] { return service_tree(account).find("Typed then quit") != std::string::npos; }, 30s))
      << t.report();
  open_notes(t);
  EXPECT_NE(last_after(t, "notes-window text 1 ").find("Typed then quit"), std::string::npos) << t.report();
  exit_running(t, pid);
}

namespace {

// Whether the last list of texts the window `which` reported holds `text`.
bool window_shows(const TrayRun& t, const std::string& which, const std::string& text) {
  for (const auto& shown : texts_from_report(t.report(), which))
    if (Core_Common::wide_to_utf8(shown.text) == text) return true;
  return false;
}

// Chooses the language list's entry `steps` rows below the one chosen now, then Apply.
void choose_language(TrayRun& t, int steps) {
  open_settings(t);
  const int pages = t.count_lines("option-page 10004");
  click_control(t, "10007");
  xdotool("key ctrl+Page_Down");
  ASSERT_TRUE(t.wait_line("option-page 10004", pages + 1)) << t.report();
  auto windows = [] { return count_of(run("xdotool search --onlyvisible --class Ravenquill_Tray 2>/dev/null"), "\n"); };
  const int shown = windows();
  click_control(t, "language");
  ASSERT_TRUE(wait_until([&] { return windows() > shown; }, 5s)) << "the list did not open";
  std::string keys;
  for (int i = 0; i < steps; ++i) keys += " Down";
  xdotool("key" + keys + " Return");
  ASSERT_TRUE(wait_until([&] { return windows() == shown; }, 5s)) << "the list did not close";
  const int retranslated = t.count_lines("option-window retranslated");
  const int texts = t.count_lines("texts-end OptionWnd");
  click_control(t, "5102");  // Apply
  ASSERT_TRUE(t.wait_line("option-window retranslated", retranslated + 1)) << t.report();
  ASSERT_TRUE(t.wait_line("texts-end OptionWnd", texts + 1)) << t.report();
}

// Files ending in .url directly in the folder.
int url_files(const fs::path& folder) {
  int files = 0;
  for (const auto& e : fs::directory_iterator(folder)) files += e.path().extension() == ".url";
  return files;
}

// The shown pop-up windows of the program (tooltips, menus): override-redirect and viewable.
std::vector<std::array<int, 4>> program_popups() {
  std::vector<std::array<int, 4>> out;
  std::istringstream ids(run("xdotool search --onlyvisible --class Ravenquill_tray 2>/dev/null"));
  for (std::string id; std::getline(ids, id);) {
    if (id.empty()) continue;
    const std::string info = run("xwininfo -id " + id + " 2>/dev/null");
    if (info.find("Override Redirect State: yes") == std::string::npos || info.find("IsViewable") == std::string::npos)
      continue;
    auto value = [&](const char* label) {
      const size_t at = info.find(label);
      return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + std::strlen(label));
    };
    out.push_back({value("Absolute upper-left X:"), value("Absolute upper-left Y:"), value("Width:"), value("Height:")});
  }
  return out;
}

}  // namespace

// A first-time user's whole way through the program, the account checked at every step: the
// wizard refuses a wrong password and signs in with the right one, the welcome window, a sync, a
// held sync answered both ways, a note, the language switched both ways, signing out, and the
// wizard again from the welcome window.
TEST(TrayProgram, AFirstTimeUsersWalkThrough) {
  AliceAccount account;
  TrayRun t;
  t.set_service(account.host());
  for (int i = 0; i < 60; ++i) write_url(t.favourites() / ("m" + std::to_string(i) + ".url"), "http://many.example/" + std::to_string(i));
  write_url(t.favourites() / "keep.url", "http://keep.example/");

  // First start: the wizard; a wrong password keeps it open and the account untouched.
  pid_t pid = t.start({});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(t.wait_line("wizard-page 1")) << t.report();
  ASSERT_TRUE(keys_to("Settings Wizard - 1/3", "Return"));
  ASSERT_TRUE(t.wait_line("wizard-page 2")) << t.report();
  wizard_account("alice", "wrong-pw");
  ASSERT_TRUE(t.wait_line("wizard-page 3")) << t.report();
  ASSERT_TRUE(click_in("Settings Wizard - 3/3", 538 + 30, 355 + 11));
  ASSERT_TRUE(t.wait_line("wizard-failure Incorrect Password", 1, 30s)) << t.report();
  EXPECT_EQ(service_tree(account).find("http://many.example/"), std::string::npos) << "a refused sign-in sends nothing";
  // The right password: signed in, and the folder reaches the account.
  ASSERT_TRUE(t.wait_line("wizard-page 2", 2)) << t.report();
  wizard_account("alice", "alice-pw");
  ASSERT_TRUE(t.wait_line("wizard-page 3", 2)) << t.report();
  ASSERT_TRUE(click_in("Settings Wizard - 3/3", 538 + 30, 355 + 11));
  ASSERT_TRUE(t.wait_line("wizard-ended 5100", 1, 30s)) << t.report();
  ASSERT_TRUE(wait_until([&] { return count_of(service_tree(account), "http://many.example/") == 60; }, 30s))
      << service_tree(account);

  // The welcome window, closed by the user.
  ASSERT_TRUE(t.wait_line("welcome-window shown")) << t.report();
  ASSERT_TRUE(t.wait_line("started")) << t.report();
  ASSERT_TRUE(keys_to("Welcome to Ravenquill", "Escape"));
  ASSERT_TRUE(t.wait_line("welcome-window closed")) << t.report();
  EXPECT_EQ(count_of(service_tree(account), "http://many.example/"), 60);

  // A new favourite and Synchronize Now from the tray menu.
  ASSERT_TRUE(t.wait_line("picture STATE_OK_16_PNG")) << t.report();
  write_url(t.favourites() / "new.url", "http://new.example/");
  int x, y;
  ASSERT_TRUE(icon_center(x, y));
  xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 3");
  ASSERT_TRUE(t.wait_line("menu-begin command")) << t.report();
  xdotool("key s");
  ASSERT_TRUE(wait_until([&] { return service_tree(account).find("http://new.example/") != std::string::npos; }, 30s))
      << t.report();

  // Most favourites removed: the sync waits; "put them back" restores the folder, the account unchanged.
  ASSERT_TRUE(wait_until([&] { return t.count_lines("picture STATE_OK_16_PNG") >= 2; }, 30s)) << t.report();
  const long long before_held = account.ask({}).version;
  for (int i = 0; i < 60; ++i) fs::remove(t.favourites() / ("m" + std::to_string(i) + ".url"));
  ASSERT_TRUE(wait_until([&] { return !lines_after(t, "notice-held ").empty(); }, 30s)) << t.report();
  EXPECT_EQ(account.ask({}).version, before_held);
  open_settings(t);
  ASSERT_TRUE(wait_until([&] { return control_rect(t, "10041").w > 0; })) << t.report();
  click_control(t, "10041");
  ASSERT_TRUE(t.wait_line("option-held put-back")) << t.report();
  ASSERT_TRUE(wait_until([&] { return url_files(t.favourites()) == 62; }, 30s)) << t.report();
  EXPECT_EQ(account.ask({}).version, before_held);
  EXPECT_EQ(count_of(service_tree(account), "http://many.example/"), 60);
  click_control(t, "5100");
  ASSERT_TRUE(t.wait_line("option-window closed")) << t.report();

  // Removed again, and this time deleted everywhere: the account keeps only the rest.
  const int held_before = static_cast<int>(lines_after(t, "notice-held ").size());
  for (int i = 0; i < 60; ++i) fs::remove(t.favourites() / ("m" + std::to_string(i) + ".url"));
  ASSERT_TRUE(wait_until([&] { return static_cast<int>(lines_after(t, "notice-held ").size()) > held_before; }, 30s))
      << t.report();
  open_settings(t);
  ASSERT_TRUE(wait_until([&] { return control_rect(t, "10040").w > 0; })) << t.report();
  click_control(t, "10040");
  ASSERT_TRUE(wait_until([&] { return count_of(service_tree(account), "http://many.example/") == 0; }, 30s))
      << service_tree(account);
  EXPECT_NE(service_tree(account).find("http://keep.example/"), std::string::npos);
  EXPECT_NE(service_tree(account).find("http://new.example/"), std::string::npos);
  click_control(t, "5100");
  ASSERT_TRUE(t.wait_line("option-window closed", 2)) << t.report();

  // A note, saved by closing its window, reaches the account.
  const screen_rect notes = open_notes(t);
  type_note(t, notes, "Walk note");
  xdotool("mousemove " + std::to_string(notes.x + notes.w - 18) + " " + std::to_string(notes.y + 18) + " click 1");
  ASSERT_TRUE(wait_until([&] { return service_tree(account).find("Walk note") != std::string::npos; }, 30s))
      << t.report();

  // Chinese, then English again: the settings window follows each time; the account is unchanged.
  const long long before_languages = account.ask({}).version;
  choose_language(t, 1);
  EXPECT_EQ(language_problems(t, "OptionWnd"), "");
  click_control(t, "5100");
  ASSERT_TRUE(t.wait_line("option-window closed", 3)) << t.report();
  choose_language(t, 1);
  EXPECT_TRUE(window_shows(t, "OptionWnd", "General")) << t.report();
  {
    Tray_App::CtrlSettings settings(Core_Common::utf8_to_wide(t.config().string()));
    EXPECT_EQ(settings.get_string(Tray_App::Setting::Language), L"en_US");
  }
  EXPECT_EQ(account.ask({}).version, before_languages);

  // Signing out from the General page keeps the bookmarks on both sides.
  const int pages = t.count_lines("option-page 10003");
  click_control(t, "10007");
  xdotool("key ctrl+Page_Up");
  ASSERT_TRUE(t.wait_line("option-page 10003", pages + 1)) << t.report();
  const long long before_sign_out = account.ask({}).version;
  type_into(t, "10007", "");
  type_into(t, "10008", "");
  const size_t boxes = lines_after(t, "message-box ").size();
  click_control(t, "5100");
  // The sign-off question; Yes is its default. Its window is the newest of the program's.
  ASSERT_TRUE(wait_until([&] { return lines_after(t, "message-box ").size() > boxes; }, 10s)) << t.report();
  std::string box = run("xdotool search --onlyvisible --name '^Ravenquill' 2>/dev/null | tail -1");
  box.erase(box.find_last_not_of("\n") + 1);
  xdotool("mousemove --window " + box + " 20 20 key Return");
  ASSERT_TRUE(wait_until([&] { return last_after(t, "picture ") == "STATE_NOLOGIN_16_PNG"; }, 15s))
      << t.report();
  EXPECT_EQ(account.ask({}).version, before_sign_out);
  EXPECT_TRUE(fs::exists(t.favourites() / "keep.url"));

  // The welcome window from the tray menu, its wizard, and signed in again: nothing lost either side.
  ASSERT_TRUE(icon_center(x, y));
  const int menus = t.count_lines("menu-begin command");
  xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 3");
  ASSERT_TRUE(t.wait_line("menu-begin command", menus + 1)) << t.report();
  const int welcomes = t.count_lines("welcome-window shown");
  xdotool("key Down Return");
  ASSERT_TRUE(t.wait_line("welcome-window shown", welcomes + 1)) << t.report();
  ASSERT_TRUE(click_in("Welcome to Ravenquill", 54 + 20, 85 + 10));
  ASSERT_TRUE(t.wait_line("wizard-page 1", 2)) << t.report();
  ASSERT_TRUE(keys_to("Settings Wizard - 1/3", "Return"));
  ASSERT_TRUE(t.wait_line("wizard-page 2", 3)) << t.report();
  wizard_account("alice", "alice-pw");
  ASSERT_TRUE(t.wait_line("wizard-page 3", 3)) << t.report();
  ASSERT_TRUE(click_in("Settings Wizard - 3/3", 538 + 30, 355 + 11));
  ASSERT_TRUE(t.wait_line("wizard-ended 5100", 2, 30s)) << t.report();
  ASSERT_TRUE(wait_until([&] { return last_after(t, "picture ") == "STATE_OK_16_PNG"; }, 30s))
      << t.report();
  const std::string tree = service_tree(account);
  EXPECT_NE(tree.find("http://keep.example/"), std::string::npos) << tree;
  EXPECT_NE(tree.find("http://new.example/"), std::string::npos) << tree;
  EXPECT_NE(tree.find("Walk note"), std::string::npos) << tree;
  EXPECT_EQ(count_of(tree, "http://many.example/"), 0) << tree;
  EXPECT_TRUE(fs::exists(t.favourites() / "new.url"));
  exit_running(t, pid);
}

// The icon sits in a panel along the bottom edge: its tooltip opens above it, whole on screen, and
// stays there while its text changes every second.
TEST(TrayProgram, TheIconsTooltipOpensAboveTheBottomPanel) {
  AliceAccount account;
  TrayRun t;
  t.set_service(account.host());
  t.write_settings({}, L"alice", L"alice-pw");
  const pid_t pid = start_running(t);
  ASSERT_TRUE(t.wait_line("picture STATE_OK_16_PNG")) << t.report();
  int ix, iy, iw, ih;
  ASSERT_TRUE(wait_until([&] { return XSession::tray_icon(ix, iy, iw, ih); }, 15s));
  const int screen_height = 600;
  xdotool("mousemove " + std::to_string(ix + iw / 2) + " " + std::to_string(iy + ih / 2 - 2));
  xdotool("mousemove " + std::to_string(ix + iw / 2) + " " + std::to_string(iy + ih / 2));
  ASSERT_TRUE(wait_until([] { return !program_popups().empty(); }, 15s)) << "no tooltip";
  // Three refreshes of its text, each looked at.
  auto tooltip_lines = [&] { return count_of("\n" + t.report(), "\ntooltip "); };
  const int refreshes = tooltip_lines();
  std::string wrong;
  int looks = 0;
  wait_until([&] {
    for (const auto& p : program_popups()) {
      ++looks;
      if (p[1] < 0 || p[1] + p[3] > screen_height || p[1] + p[3] > iy)
        wrong += std::to_string(p[0]) + "," + std::to_string(p[1]) + " " + std::to_string(p[2]) + "x" +
                 std::to_string(p[3]) + "\n";
    }
    return tooltip_lines() >= refreshes + 3;
  }, 15s);
  EXPECT_GT(looks, 0);
  EXPECT_EQ(wrong, "") << "the tooltip left the screen or covered the icon (icon at y " << iy << ")";
  exit_running(t, pid);
}
