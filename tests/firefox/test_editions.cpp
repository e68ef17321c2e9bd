// The two deliverables on one account: a favourites folder synced by the tray edition's headless
// sync tool, and the component synced through the host.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/bookmarks/bookmark_node.h"
#include "core/bookmarks/bookmark_xml.h"
#include "tests/firefox/host_process.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_requests.h"

extern char** environ;

using namespace std::chrono_literals;
using Core_Bookmarks::BookmarkNode;

namespace {

// One sync of the tray edition: the only place that knows how the tray side is run.
int tray_sync(const std::string& user, const std::string& password, const std::string& favourites,
              const std::string& data, uint16_t port, const std::string& config) {
  // The tray edition's headless front end; it keeps its cache in the config folder.
  (void)data;
  std::vector<std::string> args = {RQ_RAVENQUILL_PROGRAM, "sign-in", user, "--favourites", favourites,
                                   "--service", "127.0.0.1:" + std::to_string(port)};
  std::vector<std::string> env = {"XDG_CONFIG_HOME=" + config};
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("XDG_CONFIG_HOME=", 0) != 0) env.push_back(*e);
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, devnull, 1);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(devnull);
  if (rc != 0) {
    close(in[1]);
    return -1;
  }
  const std::string line = password + "\n";
  if (write(in[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) rc = -1;
  close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  return rc == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void shortcut(const std::string& folder, const std::string& title, const std::string& url) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/" + title + ".url", std::ios::binary) << "[InternetShortcut]\r\nURL=" << url << "\r\n";
}

// URL of every ".url" file under the folder, by path relative to it.
std::map<std::string, std::string> shortcuts(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (e.path().extension() != ".url") continue;
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("URL=", 0) == 0) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out[std::filesystem::relative(e.path(), folder).string()] = line.substr(4);
      }
  }
  return out;
}

size_t count_url(const BookmarkNode& node, const std::string& url) {
  size_t n = node.type == Core_Bookmarks::TypeBookmark && node.url == url ? 1 : 0;
  for (const BookmarkNode& c : node.children) n += count_url(c, url);
  return n;
}

TEST(Editions, FavouritesFolderAndComponentShareOneAccount) {
  rq_test::temp_dir dir;
  const std::string db = dir.file("service.db");
  ASSERT_EQ(rq_test::run_user_command(db, "add", "carol", "carol-pw", {"--iterations", "1000"}), 0);
  rq_test::service_process service(db);
  ASSERT_TRUE(service.running());
  const std::string favourites = dir.file("Favorites"), tray_data = dir.file("tray-data");
  const std::string profile = dir.file("profile");
  std::filesystem::create_directories(profile);

  // The tray edition first: one favourite in the folder.
  shortcut(favourites, "From tray", "http://tray.example/");
  ASSERT_EQ(tray_sync("carol", "carol-pw", favourites, tray_data, service.port(), dir.file("config")), 0);

  rq_ffx_test::host_process h({RQ_FFX_HOST, RQ_FFX_COMPONENT},
                              {"RAVENQUILL_SERVICE_HOST=127.0.0.1:" + std::to_string(service.port()),
                               "XDG_STATE_HOME=" + dir.file("state")});
  ASSERT_TRUE(h.running());
  int64_t info = h.invoke("GetInfo")["object"];
  h.invoke("SetDataFolder", {profile});
  h.invoke("SetUser", {"carol", "carol-pw"});
  h.invoke("Update");
  ASSERT_TRUE(h.poll_until(20s));
  auto got = h.take_notifications();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].data, "OK");

  // The favourite is in the component's tree once.
  BookmarkNode tree;
  ASSERT_TRUE(Core_Bookmarks::from_xml_text(h.invoke("GetBookmarks", {}, info).get<std::string>(), tree));
  EXPECT_EQ(count_url(tree, "http://tray.example/"), 1u);

  // The browser adds a bookmark to its menu and syncs it.
  BookmarkNode added("{F0D1A2B3-0000-4000-8000-000000000001}", Core_Bookmarks::TypeBookmark);
  added.name = L"From browser";
  added.url = "http://browser.example/";
  added.created = added.modified = 1700000000;
  tree.find_child(Core_Bookmarks::kGuidMenu)->append_child(added);
  std::string text;
  Core_Bookmarks::to_xml_text(tree, text);
  h.invoke("Sync", {text});
  ASSERT_TRUE(h.poll_until(20s));
  got = h.take_notifications();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].data, "OK");

  // The tray side syncs and writes it as a shortcut; another favourite goes up at the same time.
  shortcut(favourites, "Second from tray", "http://tray2.example/");
  ASSERT_EQ(tray_sync("carol", "carol-pw", favourites, tray_data, service.port(), dir.file("config")), 0);
  auto files = shortcuts(favourites);
  std::map<std::string, size_t> per_url;
  for (const auto& f : files) ++per_url[f.second];
  EXPECT_EQ(per_url["http://browser.example/"], 1u);
  EXPECT_EQ(per_url["http://tray.example/"], 1u);
  EXPECT_EQ(per_url["http://tray2.example/"], 1u);
  EXPECT_EQ(files.size(), 3u);

  // The component syncs its tree again and gets the second favourite, each address once.
  h.invoke("Sync", {text});
  ASSERT_TRUE(h.poll_until(20s));
  got = h.take_notifications();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].data, "OK");
  BookmarkNode after;
  ASSERT_TRUE(Core_Bookmarks::from_xml_text(h.invoke("GetBookmarks", {}, info).get<std::string>(), after));
  for (const char* url : {"http://tray.example/", "http://tray2.example/", "http://browser.example/"})
    EXPECT_EQ(count_url(after, url), 1u) << url;

  // A last tray sync changes nothing in the folder.
  ASSERT_EQ(tray_sync("carol", "carol-pw", favourites, tray_data, service.port(), dir.file("config")), 0);
  EXPECT_EQ(shortcuts(favourites), files);
}

}  // namespace
