// The tray program's icon on a panel that lists StatusNotifierItem objects: a session bus of the
// test's own with a watcher, the item and its menu read as a panel reads them, and the XEmbed icon
// when no watcher is there.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_requests.h"
#include "tests/tray/gui/panel_bus.h"
#include "tests/tray/gui/tray_run.h"
#include "tests/tray/gui/x_session.h"

using namespace rq_gui_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const auto* const kSession = ::testing::AddGlobalTestEnvironment(new XSession);

void write_url(const fs::path& file, const std::string& url) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << "[InternetShortcut]\r\nURL=" << url << "\r\n";
}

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
  // The account's bookmarks as the service keeps them.
  std::string tree() const {
    rq_test::request_fields f;
    f.username = "alice";
    f.password = "alice-pw";
    f.client_type = "IE";
    bool closed = false;
    return rq_test::read_reply(rq_test::reply_payload(
                                   rq_test::tcp_exchange(service->port(), rq_test::make_frame(rq_test::make_request(f)), 10s, closed)))
        .tree;
  }
};

bool xembed_icon() {
  int x, y, w, h;
  return XSession::tray_icon(x, y, w, h);
}

std::string item_name(pid_t pid) { return "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1"; }

// Starts the program on the bus and waits until its item is registered with the watcher.
pid_t start_on_panel(TrayRun& t, PanelBus& bus) {
  const pid_t pid = t.start({"--tray"}, {bus.env()});
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(t.wait_line("started")) << t.report();
  EXPECT_TRUE(wait_until([&] { return !bus.registered().empty(); })) << t.report();
  return pid;
}

void exit_running(TrayRun& t, PanelBus& bus, pid_t first) {
  const pid_t second = t.start({"--exit"}, {bus.env()});
  EXPECT_EQ(t.wait_exit(second), 255);
  EXPECT_EQ(t.wait_exit(first), 0) << t.report();
}

// Waits until the item's property has the value; the last value read goes to `seen`.
bool wait_property(const PanelBus& bus, const std::string& service, const std::string& name,
                   const std::string& value, std::string& seen) {
  return wait_until([&] {
    seen = bus.properties(service)[name];
    return seen == value;
  }, 30s);
}

const std::vector<std::string> kCommandsSignedOut = {
    "Welcome Page", "_Synchronize Now", "_Notes [disabled] [unchecked]", "Manage Bookmarks",
    "Import Google Bookmarks... [disabled]", "Import Bookmarks File...", "Export Bookmarks File...",
    "Settings...", "About...", "----", "Exit"};

}  // namespace

// Signed out with a stored account: the panel shows the no-login picture; "Synchronize Now" from
// the panel's menu signs in, the favourite reaches the account, and the picture, tooltip and menu
// follow, each change announced by its signal.
TEST(TrayPanelItem, RegistersAndFollowsASignInStartedFromItsMenu) {
  AliceAccount account;
  TrayRun t;
  t.set_service(account.host());
  t.write_settings({{L"EnableAutoLogin", L"false"}}, L"alice", L"alice-pw");
  write_url(t.favourites() / "Fresh.url", "http://fresh.example/");
  PanelBus bus;
  ASSERT_FALSE(bus.address().empty());
  ASSERT_TRUE(bus.start_watcher());

  const pid_t pid = start_on_panel(t, bus);
  const std::string name = item_name(pid);
  ASSERT_EQ(bus.registered(), std::vector<std::string>{name});
  std::string seen;
  ASSERT_TRUE(wait_property(bus, name, "IconPicture", "state_nologin_16.png", seen)) << seen;
  auto props = bus.properties(name);
  EXPECT_EQ(props["Category"], "ApplicationStatus");
  EXPECT_EQ(props["Id"], "Ravenquill_Tray");
  EXPECT_EQ(props["Title"], "Ravenquill");
  EXPECT_EQ(props["Status"], "Active");
  EXPECT_EQ(props["ToolTip"], "Ravenquill - Not signed in");
  EXPECT_EQ(props["Menu"], "/MenuBar");
  EXPECT_EQ(props["IconSizes"], "16x16 32x32");
  EXPECT_TRUE(t.wait_line("panel-item " + name)) << t.report();
  EXPECT_FALSE(xembed_icon()) << "the XEmbed icon shows beside the panel item";

  std::vector<std::string> expected = {"Version 3", "Favorites [submenu]", "  Links [submenu]", "    Empty [disabled]",
                                       "  Fresh", "----"};
  expected.insert(expected.end(), kCommandsSignedOut.begin(), kCommandsSignedOut.end());
  EXPECT_EQ(bus.menu(name), expected);
  EXPECT_EQ(account.tree().find("http://fresh.example/"), std::string::npos) << "signed out, nothing is sent";

  const int icons = bus.count_record("signal NewIcon"), tooltips = bus.count_record("signal NewToolTip");
  const int entries = bus.count_record("signal ItemsPropertiesUpdated");
  ASSERT_TRUE(bus.click(name, "_Synchronize Now"));
  EXPECT_TRUE(wait_until([&] { return account.tree().find("http://fresh.example/") != std::string::npos; }, 30s))
      << t.report();
  ASSERT_TRUE(wait_property(bus, name, "IconPicture", "state_ok_16.png", seen)) << seen;
  props = bus.properties(name);
  EXPECT_EQ(props["Status"], "Active");
  EXPECT_EQ(props["ToolTip"].rfind("Ravenquill - Synced ", 0), 0u) << props["ToolTip"];
  EXPECT_GE(t.count_lines("panel-command 11001"), 1);
  EXPECT_GT(bus.count_record("signal NewIcon"), icons);
  EXPECT_GT(bus.count_record("signal NewToolTip"), tooltips);
  EXPECT_GT(bus.count_record("signal ItemsPropertiesUpdated"), entries) << "the panel was not told that Notes is enabled";
  const auto menu = bus.menu(name);
  EXPECT_NE(std::find(menu.begin(), menu.end(), "_Notes [unchecked]"), menu.end()) << ::testing::PrintToString(menu);
  EXPECT_NE(std::find(menu.begin(), menu.end(), "Import Google Bookmarks..."), menu.end());
  EXPECT_FALSE(xembed_icon());
  exit_running(t, bus, pid);
}

TEST(TrayPanelItem, AWrongPasswordAsksForAttentionWithTheErrorPicture) {
  AliceAccount account;
  TrayRun t;
  t.set_service(account.host());
  t.write_settings({}, L"alice", L"not-her-pw");
  PanelBus bus;
  ASSERT_TRUE(bus.start_watcher());
  const pid_t pid = start_on_panel(t, bus);
  const std::string name = item_name(pid);
  std::string seen;
  ASSERT_TRUE(wait_property(bus, name, "ToolTip", "Ravenquill - Incorrect Password", seen)) << seen;
  auto props = bus.properties(name);
  EXPECT_EQ(props["Status"], "NeedsAttention");
  EXPECT_EQ(props["IconPicture"], "state_error_16.png");
  exit_running(t, bus, pid);
}

// In Chinese: the tooltip and every entry, the access keys in the menu's own form.
TEST(TrayPanelItem, TheItemSpeaksTheUsersLanguage) {
  TrayRun t;
  t.write_settings({{L"Language", L"zh_CN"}});
  PanelBus bus;
  ASSERT_TRUE(bus.start_watcher());
  const pid_t pid = start_on_panel(t, bus);
  const std::string name = item_name(pid);
  std::string seen;
  EXPECT_TRUE(wait_property(bus, name, "ToolTip", "Ravenquill - 未登录", seen)) << seen;
  const std::vector<std::string> expected = {
      "Version 3", "收藏夹 [submenu]", "  链接 [submenu]", "    （空） [disabled]", "----", "欢迎页",
      "立即同步(_S) [disabled]", "便笺(_N) [disabled] [unchecked]", "管理书签", "导入 Google 书签... [disabled]",
      "导入书签文件...", "导出书签文件...", "设置...", "关于...", "----", "退出"};
  EXPECT_EQ(bus.menu(name), expected);
  exit_running(t, bus, pid);
}

// One menu for both: the favourites as its first entry (the names as they are, '_' doubled), the
// commands after it; a favourite chosen there opens; the primary click pops up the favourites.
TEST(TrayPanelItem, TheMenuOffersTheFavouritesAndOpensTheChosenOne) {
  TrayRun t;
  t.write_settings({{L"Language", L"en_US"}});
  write_url(t.favourites() / "News" / "Alpha.url", "http://alpha.example/");
  write_url(t.favourites() / "News" / "Beta.url", "http://beta.example/");
  write_url(t.favourites() / "Tom & Jerry_s.url", "http://tom.example/");
  PanelBus bus;
  ASSERT_TRUE(bus.start_watcher());
  const pid_t pid = start_on_panel(t, bus);
  const std::string name = item_name(pid);

  std::vector<std::string> expected = {"Version 3",       "Favorites [submenu]", "  Links [submenu]", "    Empty [disabled]",
                                       "  News [submenu]", "    Alpha",           "    Beta",          "    ----",
                                       "    Open All",     "  Tom & Jerry__s",    "----",              "Welcome Page",
                                       "_Synchronize Now [disabled]"};
  expected.insert(expected.end(), kCommandsSignedOut.begin() + 2, kCommandsSignedOut.end());
  EXPECT_EQ(bus.menu(name), expected);

  ASSERT_TRUE(bus.click(name, "Tom & Jerry__s"));
  EXPECT_TRUE(wait_until([&] { return t.opened().find("http://tom.example/") != std::string::npos; }, 10s)) << t.report();
  ASSERT_TRUE(bus.click(name, "Open All"));
  EXPECT_TRUE(wait_until([&] { return t.opened().find("http://beta.example/") != std::string::npos; }, 10s)) << t.report();
  EXPECT_NE(t.opened().find("http://alpha.example/"), std::string::npos);

  // A disabled entry does nothing.
  ASSERT_TRUE(bus.click(name, "_Synchronize Now"));
  ASSERT_TRUE(bus.activate(name));
  ASSERT_TRUE(t.wait_line("menu-begin bookmarks")) << t.report();
  EXPECT_TRUE(wait_until([] { return !run("xdotool search --onlyvisible --class Ravenquill_Tray 2>/dev/null").empty(); }, 10s))
      << "no favourites menu shows";
  EXPECT_EQ(t.count_lines("panel-command 11001"), 0);
  run("xdotool key Escape >/dev/null 2>&1");
  kill_and_wait(pid, SIGTERM);
}

// The watcher goes (a panel that ends): the XEmbed icon comes; a new watcher takes the item again.
TEST(TrayPanelItem, WithoutTheWatcherTheXEmbedIconShowsUntilOneComesBack) {
  TrayRun t;
  t.write_settings({{L"Language", L"en_US"}});
  PanelBus bus;
  ASSERT_TRUE(bus.start_watcher());
  const pid_t pid = start_on_panel(t, bus);
  EXPECT_FALSE(xembed_icon());

  bus.stop_watcher();
  EXPECT_TRUE(wait_until(xembed_icon, 15s)) << t.report();
  EXPECT_TRUE(t.wait_line("panel-item-gone")) << t.report();

  ASSERT_TRUE(bus.start_watcher());
  EXPECT_TRUE(wait_until([&] { return bus.registered().size() >= 2; })) << t.report();
  ASSERT_EQ(bus.registered().size(), 2u);
  EXPECT_EQ(bus.registered().back(), item_name(pid));
  EXPECT_TRUE(wait_until([] { return !xembed_icon(); }, 15s)) << "the XEmbed icon stayed";
  exit_running(t, bus, pid);
}

// No watcher on the bus at start (the program started before the panel): the XEmbed icon, until a
// watcher comes and takes the item.
TEST(TrayPanelItem, AWatcherThatComesAfterTheStartTakesTheIcon) {
  TrayRun t;
  t.write_settings({{L"Language", L"en_US"}});
  PanelBus bus;
  ASSERT_FALSE(bus.address().empty());
  const pid_t pid = t.start({"--tray"}, {bus.env()});
  ASSERT_TRUE(t.wait_line("started")) << t.report();
  EXPECT_TRUE(wait_until(xembed_icon, 15s)) << t.report();

  ASSERT_TRUE(bus.start_watcher());
  EXPECT_TRUE(wait_until([&] { return !bus.registered().empty(); })) << t.report();
  EXPECT_EQ(bus.registered(), std::vector<std::string>{item_name(pid)});
  EXPECT_TRUE(wait_until([] { return !xembed_icon(); }, 15s)) << "the XEmbed icon stayed";
  std::string seen;
  EXPECT_TRUE(wait_property(bus, item_name(pid), "IconPicture", "state_nologin_16.png", seen)) << seen;
  exit_running(t, bus, pid);
}
