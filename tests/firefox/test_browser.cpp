// The extension in a real headless browser: a fresh profile with the test preferences, the packed
// extension (plus its test steps), HOME in a temporary folder holding the built native-messaging
// manifest, the host and the component, against the reference service on a loopback port. What
// the browser holds is read from places.sqlite with sqlite3 after it exits; the other side is a
// favourites folder synced by the `ravenquill` program.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include <regex>

#include "core/bookmarks/bookmark_node.h"
#include "core/bookmarks/bookmark_xml.h"
#include "tests/firefox/host_process.h"
#include "tests/support/keyring_session.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/tray/computer.h"

extern char** environ;

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const char* const EXTENSION_ID = "sync@ravenquill.example";

// One browser profile with its own HOME; each run starts the browser once and waits for it to end.
class browser_profile {
public:
  browser_profile(const std::string& root, uint16_t port) : root_(root), port_(port) {
    fs::create_directories(root_ + "/home/.mozilla/native-messaging-hosts");
    fs::create_directories(root_ + "/profile/extensions");
    fs::copy_file(RQ_NATIVE_MANIFEST, root_ + "/home/.mozilla/native-messaging-hosts/ravenquill.json");
    fs::copy_file(RQ_PROFILE_USER_JS, root_ + "/profile/user.js");
    // The packed extension as a user gets it, unpacked so the test steps can sit beside it.
    fs::create_directories(root_ + "/extension");
    auto r = rq_tray_test::run_program(
        {"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" -E tar xf \"$3\"", "sh", root_ + "/extension", RQ_CMAKE, RQ_XPI},
        {}, "");
    EXPECT_EQ(r.code, 0) << r.err;
    std::ofstream(root_ + "/profile/extensions/" + EXTENSION_ID) << root_ + "/extension";
  }

  // Runs the browser with the given test steps (the last one closes it). Returns its output.
  std::string run(const json& steps, std::chrono::seconds limit = 120s) {
    std::ofstream(root_ + "/extension/test-steps.json") << steps.dump();
    const std::string out_path = root_ + "/firefox-" + std::to_string(++runs_) + ".out";
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) env.erase(v);
    env["HOME"] = root_ + "/home";
    env["XDG_CONFIG_HOME"] = root_ + "/home/.config";
    env["XDG_CACHE_HOME"] = root_ + "/home/.cache";
    env["XDG_DATA_HOME"] = root_ + "/home/.local/share";
    env["XDG_STATE_HOME"] = root_ + "/home/.local/state";
    env["MOZ_CRASHREPORTER_DISABLE"] = "1";
    env["MOZ_DISABLE_AUTO_SAFE_MODE"] = "1";
    env["MOZ_REMOTE_SETTINGS_DEVTOOLS"] = "1";
    // Port 0: nothing overrides the service the options page names.
    env["RAVENQUILL_SERVICE_HOST"] = port_ ? "127.0.0.1:" + std::to_string(port_) : std::string();
    for (const auto& kv : extra_env_) env[kv.first] = kv.second;
    std::vector<std::string> env_strings;
    for (const auto& kv : env) env_strings.push_back(kv.first + "=" + kv.second);
    std::vector<char*> envp, argv;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{RQ_FIREFOX, "--headless",       "-no-remote",
                                  "-profile", root_ + "/profile", "about:blank"};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, out, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group, to end it whole
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    const auto started = std::chrono::steady_clock::now();
    int rc = posix_spawn(&pid, RQ_FIREFOX, &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out);
    EXPECT_EQ(rc, 0);
    if (rc != 0) return "";
    int status = 0;
    bool ended = false;
    while (std::chrono::steady_clock::now() - started < limit) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    if (!ended) {
      ADD_FAILURE() << "the browser did not end within " << limit.count() << " s";
      ::kill(-pid, SIGTERM);
      for (int i = 0; i < 200 && !ended; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
          ended = true;
        else
          std::this_thread::sleep_for(50ms);
      }
      if (!ended) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
    }
    seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::string output = rq_tray_test::file_bytes(out_path);
    EXPECT_NE(output.find("ravenquill-test: all steps done"), std::string::npos) << output;
    EXPECT_EQ(output.find("FAILED"), std::string::npos) << output;
    return output;
  }

  // Every bookmark of the three synced folders as "folder/.../title" -> address, read with sqlite3.
  std::multimap<std::string, std::string> bookmarks() const {
    const char* query =
        "WITH RECURSIVE t(id, path) AS ("
        " SELECT id, title FROM moz_bookmarks WHERE guid IN ('toolbar_____','menu________','unfiled_____')"
        " UNION ALL SELECT b.id, t.path || '/' || b.title FROM moz_bookmarks b JOIN t ON b.parent = t.id)"
        " SELECT t.path || char(9) || p.url FROM t JOIN moz_bookmarks b ON b.id = t.id"
        " JOIN moz_places p ON p.id = b.fk WHERE b.type = 1;";
    auto r = rq_tray_test::run_program({RQ_SQLITE3, "-bail", root_ + "/profile/places.sqlite", query}, {}, "");
    EXPECT_EQ(r.code, 0) << r.err;
    std::multimap<std::string, std::string> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      size_t tab = line.find('\t');
      if (tab != std::string::npos) out.emplace(line.substr(0, tab), line.substr(tab + 1));
    }
    return out;
  }

  double seconds() const { return seconds_; }

  // A variable for the browser's environment beyond the test ones (a session bus, say).
  void set_env(const std::string& name, const std::string& value) { extra_env_[name] = value; }

  // Preferences of this profile beyond the test ones (the browser's language, say).
  void add_prefs(const std::string& lines) { std::ofstream(root_ + "/profile/user.js", std::ios::app) << lines; }

  // Every bookmark of the three synced folders as "folder/.../folder" -> (position, title, address).
  std::multimap<std::string, std::tuple<int, std::string, std::string>> placed_bookmarks() const {
    const char* query =
        "WITH RECURSIVE t(id, path) AS ("
        " SELECT id, title FROM moz_bookmarks WHERE guid IN ('toolbar_____','menu________','unfiled_____')"
        " UNION ALL SELECT b.id, t.path || '/' || b.title FROM moz_bookmarks b JOIN t ON b.parent = t.id"
        " WHERE b.type = 2)"
        " SELECT t.path || char(9) || b.position || char(9) || b.title || char(9) || p.url"
        " FROM moz_bookmarks b JOIN t ON b.parent = t.id JOIN moz_places p ON p.id = b.fk WHERE b.type = 1;";
    auto r = rq_tray_test::run_program({RQ_SQLITE3, "-bail", root_ + "/profile/places.sqlite", query}, {}, "");
    EXPECT_EQ(r.code, 0) << r.err;
    std::multimap<std::string, std::tuple<int, std::string, std::string>> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> f;
      std::istringstream fields(line);
      for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
      if (f.size() == 4) out.emplace(f[0], std::make_tuple(std::stoi(f[1]), f[2], f[3]));
    }
    return out;
  }

  // Where the browser keeps its toolbars' contents (written to prefs.js when it closes).
  std::string toolbar_placements() const {
    const std::string prefs = rq_tray_test::file_bytes(root_ + "/profile/prefs.js");
    const size_t at = prefs.find("\"browser.uiCustomization.state\"");
    return at == std::string::npos ? std::string() : prefs.substr(at, prefs.find('\n', at) - at);
  }

private:
  std::string root_;
  uint16_t port_;
  int runs_ = 0;
  double seconds_ = 0;
  std::map<std::string, std::string> extra_env_;
};

json step(const std::string& what, json fields = json::object()) {
  fields["do"] = what;
  return fields;
}

size_t count(const std::multimap<std::string, std::string>& m, const std::string& path) { return m.count(path); }

// No title twice in one folder, on either side.
void expect_no_duplicates(const std::multimap<std::string, std::string>& browser) {
  for (auto it = browser.begin(); it != browser.end(); it = browser.upper_bound(it->first))
    EXPECT_EQ(browser.count(it->first), 1u) << it->first;
}

// The pages the test steps reported ("report": true), in order.
std::vector<json> page_reports(const std::string& output) {
  std::vector<json> out;
  const std::string mark = "ravenquill-test: page ";
  for (size_t at = output.find(mark); at != std::string::npos; at = output.find(mark, at + 1)) {
    const size_t from = at + mark.size();
    const size_t to = output.find_first_of("\"\n", from);
    const std::string encoded = output.substr(from, to - from);
    std::string text;
    for (size_t i = 0; i < encoded.size(); ++i) {
      if (encoded[i] == '%' && i + 2 < encoded.size()) {
        text += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        text += encoded[i];
      }
    }
    out.push_back(json::parse(text));
  }
  return out;
}

// A message of the extension's catalogue for a language, with its placeholders filled in order.
std::string catalogue_text(const std::string& language, const std::string& key,
                           const std::vector<std::string>& substitutions = {}) {
  const json c = json::parse(
      rq_tray_test::file_bytes(std::string(RQ_EXTENSION_SOURCE) + "/_locales/" + language + "/messages.json"));
  std::string text = c.at(key).at("message");
  if (c.at(key).contains("placeholders"))
    for (const auto& [name, p] : c.at(key).at("placeholders").items()) {
      std::string upper = name;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      const std::string content = p.at("content");
      const std::string value = substitutions.at(std::stoul(content.substr(1)) - 1);
      for (size_t at; (at = text.find("$" + upper + "$")) != std::string::npos;) text.replace(at, upper.size() + 2, value);
    }
  return text;
}

// The words in Latin letters of a text that are not product names.
// Replaces alice's tree on the account through the component, as another profile would.
void overwrite_account(uint16_t port, const std::string& text, std::chrono::seconds answer_within) {
  rq_test::temp_dir folder;
  rq_ffx_test::host_process h(
      {RQ_FFX_HOST, RQ_FFX_COMPONENT},
      {"RAVENQUILL_SERVICE_HOST=127.0.0.1:" + std::to_string(port), "XDG_STATE_HOME=" + folder.file("state")});
  h.invoke("SetDataFolder", {folder.path()});
  h.invoke("SetUser", {"alice", "alice-pw"});
  h.invoke("Update");
  ASSERT_TRUE(h.poll_until(std::chrono::seconds(20)));
  h.invoke("Overwrite", {text});
  ASSERT_TRUE(h.poll_until(answer_within));
  ASSERT_EQ(h.take_notifications().back().data, "OK");
}

std::set<std::string> english_words(const std::string& text) {
  static const std::regex word("[A-Za-z]+");
  std::set<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), word); it != std::sregex_iterator(); ++it)
    if (it->str() != "Ravenquill" && it->str() != "Firefox") out.insert(it->str());
  return out;
}

class BrowserSync : public ::testing::Test {
protected:
  void SetUp() override {
    db = dir.file("service.db");
    for (const char* user : {"alice", "merge", "server", "local"})
      ASSERT_EQ(rq_test::run_user_command(db, "add", user, std::string(user) + "-pw", {"--iterations", "1000"}), 0);
    service.reset(new rq_test::service_process(db));
    ASSERT_TRUE(service->running());
  }

  rq_test::temp_dir dir;
  std::string db;
  std::unique_ptr<rq_test::service_process> service;
};

// The options page as a user fills it in: an account the rules refuse is refused there with the
// tray program's words and changes nothing; the service field signs in to the service it names, and
// a sign-in to a second service reaches only that one (a first sign-in there).
TEST_F(BrowserSync, TheOptionsPageKeepsTheAccountRulesAndSignsInToTheServiceItNames) {
  const std::string db2 = dir.file("second.db");
  ASSERT_EQ(rq_test::run_user_command(db2, "add", "alice", "alice-pw", {"--iterations", "1000"}), 0);
  rq_test::service_process second(db2);
  ASSERT_TRUE(second.running());
  const std::string first_address = "127.0.0.1:" + std::to_string(service->port());
  const std::string second_address = "127.0.0.1:" + std::to_string(second.port());

  browser_profile firefox(dir.file("firefox-services"), 0);
  firefox.run({step("options", {{"user", "ada"}, {"password", "alice-pw"}, {"service", first_address},
                                {"shows", "The user name is too short."}, {"expect", "signedOut"},
                                {"refusal", "The user name is too short."}}),
               step("options", {{"user", "alice"}, {"password", "pass word"}, {"service", first_address},
                                {"shows", "The password contains a character that is not allowed."}, {"expect", "signedOut"}}),
               step("options", {{"user", "alice"}, {"password", "alice-pw"}, {"service", first_address},
                                {"expect", "ok"}, {"refusal", ""}}),
               step("create", {{"parent", "toolbar"}, {"title", "First only"}, {"url", "http://first.example/"}}),
               step("sync", {{"expect", "ok"}}), step("close")});
  const auto first = rq_tray_test::read_account(service->port(), "alice", "alice-pw");
  EXPECT_EQ(first.titles.count("First only"), 1u);
  EXPECT_TRUE(rq_tray_test::read_account(second.port(), "alice", "alice-pw").titles.empty());
  const std::string first_log = service->output();

  firefox.run({step("create", {{"parent", "toolbar"}, {"title", "Second too"}, {"url", "http://second.example/"}}),
               step("options", {{"user", "alice"}, {"password", "alice-pw"}, {"service", second_address},
                                {"expect", "ok"}}),
               step("sync", {{"expect", "ok"}}), step("close")});
  const auto on_second = rq_tray_test::read_account(second.port(), "alice", "alice-pw");
  EXPECT_EQ(on_second.titles.count("First only"), 1u);
  EXPECT_EQ(on_second.titles.count("Second too"), 1u);
  EXPECT_EQ(service->output(), first_log) << "the first service was asked after the switch";
  const auto first_after = rq_tray_test::read_account(service->port(), "alice", "alice-pw");
  EXPECT_EQ(first_after.version, first.version);
  EXPECT_EQ(first_after.titles, first.titles);
}

TEST_F(BrowserSync, ChangesTravelBothWaysWithoutDuplicates) {
  const uint16_t port = service->port();
  rq_tray_test::computer pc(dir.path(), "pc");
  pc.add("Tray one", "http://tray.example/one");
  pc.add("Links/Tray bar", "http://tray.example/bar");
  ASSERT_EQ(pc.sign_in("alice", "alice-pw", port).code, 0);
  ASSERT_EQ(pc.sync(port).code, 0);

  // First run: the profile has the browser's default bookmarks, so the first sync merges.
  browser_profile firefox(dir.file("firefox"), port);
  firefox.run({step("choice", {{"choice", "merge"}}),
               step("create", {{"parent", "toolbar"}, {"title", "FF one"}, {"url", "http://ff.example/one"}}),
               step("signIn", {{"user", "alice"}, {"password", "alice-pw"}, {"expect", "ok"}}),
               step("sync", {{"expect", "ok"}}), step("close")});
  auto in_browser = firefox.bookmarks();
  // The button with its state badge is on the toolbar from the start, not in the extensions panel.
  const std::string placements = firefox.toolbar_placements();
  const size_t navbar = placements.find("nav-bar\\\":[");
  ASSERT_NE(navbar, std::string::npos) << placements;
  EXPECT_LT(placements.find("sync_ravenquill_example-browser-action", navbar), placements.find(']', navbar)) << placements;
  EXPECT_EQ(count(in_browser, "menu/Tray one"), 1u);
  EXPECT_EQ(count(in_browser, "toolbar/Tray bar"), 1u);
  EXPECT_EQ(count(in_browser, "toolbar/FF one"), 1u);
  EXPECT_EQ(count(in_browser, "menu/Mozilla Firefox/Get Help"), 1u);
  expect_no_duplicates(in_browser);

  ASSERT_EQ(pc.sync(port).code, 0);
  std::set<rq_tray_test::bookmark_t> files = pc.bookmarks();
  EXPECT_TRUE(files.count({"Links/FF one", "http://ff.example/one"})) << pc.log();
  EXPECT_EQ(pc.titles().count("Tray one"), 1u);
  EXPECT_EQ(pc.titles().count("Get Help"), 1u);

  // The favourites side renames, moves between folders and deletes.
  const std::string fav = pc.favourites();
  fs::rename(fav + "/Tray one.url", fav + "/Tray renamed.url");
  fs::create_directories(fav + "/Tray folder");
  fs::rename(fav + "/Links/Tray bar.url", fav + "/Tray folder/Tray bar.url");
  fs::remove(fav + "/Mozilla Firefox/About Us.url");
  ASSERT_EQ(pc.sync(port).code, 0);

  // Second run, same profile: the sign-in finds this profile's cache and syncs; then the browser
  // side renames, moves and deletes, and the sync follows the changes by itself.
  firefox.run({step("signIn", {{"user", "alice"}, {"password", "alice-pw"}, {"expect", "ok"}}),
               step("rename", {{"path", "toolbar/FF one"}, {"title", "FF renamed"}}),
               step("create", {{"parent", "menu"}, {"title", "FF folder"}}),
               step("move", {{"path", "menu/Mozilla Firefox/Get Help"}, {"to", "menu/FF folder"}}),
               step("remove", {{"path", "menu/Mozilla Firefox/Get Involved"}}), step("waitSynced"),
               step("close")});  // no sync asked: the changes start one
  in_browser = firefox.bookmarks();
  EXPECT_EQ(count(in_browser, "menu/Tray renamed"), 1u);
  EXPECT_EQ(count(in_browser, "menu/Tray one"), 0u);
  EXPECT_EQ(count(in_browser, "menu/Tray folder/Tray bar"), 1u);
  EXPECT_EQ(count(in_browser, "toolbar/Tray bar"), 0u);
  EXPECT_EQ(count(in_browser, "menu/Mozilla Firefox/About Us"), 0u);
  EXPECT_EQ(count(in_browser, "toolbar/FF renamed"), 1u);
  EXPECT_EQ(count(in_browser, "menu/FF folder/Get Help"), 1u);
  EXPECT_EQ(count(in_browser, "menu/Mozilla Firefox/Get Involved"), 0u);
  expect_no_duplicates(in_browser);

  ASSERT_EQ(pc.sync(port).code, 0);
  files = pc.bookmarks();
  EXPECT_TRUE(files.count({"Links/FF renamed", "http://ff.example/one"}));
  EXPECT_FALSE(fs::exists(fav + "/Links/FF one.url"));
  EXPECT_TRUE(files.count({"FF folder/Get Help", in_browser.find("menu/FF folder/Get Help")->second}));
  EXPECT_FALSE(fs::exists(fav + "/Mozilla Firefox/Get Help.url"));
  EXPECT_FALSE(fs::exists(fav + "/Mozilla Firefox/Get Involved.url"));
  EXPECT_TRUE(fs::exists(fav + "/Tray renamed.url"));
  EXPECT_TRUE(fs::exists(fav + "/Tray folder/Tray bar.url"));
  for (const std::string& title : pc.titles()) EXPECT_EQ(pc.titles().count(title), 1u) << title;
}

// The browser edition stays signed in across browser restarts: the native host keeps the password
// in the desktop's keyring (a real one on the browser's session bus) and signs in with it at the
// next start; the profile holds no copy; signing out deletes the item.
TEST_F(BrowserSync, AfterARestartTheBrowserSyncsWithThePasswordTheKeyringKept) {
  const uint16_t port = service->port();
  rq_test::keyring_session keyring(dir.file("keyring"));
  ASSERT_TRUE(keyring.ready()) << keyring.why();
  const std::map<std::string, std::string> item{{"user", "alice"}, {"service", "127.0.0.1:" + std::to_string(port)}};
  browser_profile firefox(dir.file("firefox"), port);
  firefox.set_env("DBUS_SESSION_BUS_ADDRESS", keyring.bus_address());
  firefox.run({step("choice", {{"choice", "merge"}}),
               step("signIn", {{"user", "alice"}, {"password", "alice-pw"}, {"expect", "ok"}}), step("close")});
  std::string stored;
  ASSERT_TRUE(keyring.lookup(item, stored));
  EXPECT_EQ(stored, "alice-pw");
  // The profile (the extension's storage included) and the home (the host's cache) hold no copy.
  for (const char* where : {"/profile", "/home"})
    EXPECT_EQ(rq_test::files_containing(dir.file("firefox") + where, "alice-pw"), std::vector<std::string>{}) << where;

  // The restart: no sign-in step; a new bookmark travels by itself.
  firefox.run({step("waitPhase", {{"phase", "ok"}}),
               step("create", {{"parent", "toolbar"}, {"title", "After restart"}, {"url", "http://ff.example/after"}}),
               step("waitSynced"), step("signOut"), step("close")});
  EXPECT_EQ(rq_tray_test::read_account(port, "alice", "alice-pw").titles.count("After restart"), 1u);
  EXPECT_EQ(keyring.count(item), 0) << "signing out deletes the item";
}

TEST_F(BrowserSync, FirstSyncAsksAndEachChoiceFollowsTheRules) {
  const uint16_t port = service->port();
  struct row {
    const char* choice;
    bool local_in_browser, account_in_browser, local_on_account, account_on_account;
  } rows[] = {
      {"merge", true, true, true, true},
      {"server", false, true, false, true},
      {"local", true, false, true, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.choice);
    const std::string user = r.choice, password = user + "-pw";
    rq_tray_test::computer pc(dir.path(), "pc-" + user);
    pc.add("Account one", "http://account.example/one");
    ASSERT_EQ(pc.sign_in(user, password, port).code, 0);
    ASSERT_EQ(pc.sync(port).code, 0);

    browser_profile firefox(dir.file("firefox-" + user), port);
    json steps = {step("create", {{"parent", "toolbar"}, {"title", "Local one"}, {"url", "http://local.example/one"}}),
                  step("signIn", {{"user", user}, {"password", password}, {"expect", "needChoice"}}),
                  step("choose", {{"choice", r.choice}, {"expect", "ok"}})};
    steps.push_back(step("close"));
    firefox.run(steps);

    auto in_browser = firefox.bookmarks();
    EXPECT_EQ(count(in_browser, "toolbar/Local one"), r.local_in_browser ? 1u : 0u);
    EXPECT_EQ(count(in_browser, "menu/Account one"), r.account_in_browser ? 1u : 0u);
    expect_no_duplicates(in_browser);
    auto account = rq_tray_test::read_account(port, user, password);
    EXPECT_EQ(account.titles.count("Local one"), r.local_on_account ? 1u : 0u);
    EXPECT_EQ(account.titles.count("Account one"), r.account_on_account ? 1u : 0u);
  }
}

// A profile that deletes most of its bookmarks: the sync waits, the service keeps them, and the
// toolbar popup's two buttons each do what they say.
TEST_F(BrowserSync, ASyncThatWouldDeleteMostBookmarksWaitsForTheUsersChoice) {
  const uint16_t port = service->port();
  rq_tray_test::computer pc(dir.path(), "pc");
  for (int i = 0; i < 60; ++i) pc.add("Many/m" + std::to_string(i), "http://many.example/" + std::to_string(i));
  for (const char* t : {"k1", "k2", "k3"}) pc.add(t, std::string("http://keep.example/") + t);
  ASSERT_EQ(pc.sign_in("alice", "alice-pw", port).code, 0);
  const auto before = rq_tray_test::read_account(port, "alice", "alice-pw");
  ASSERT_EQ(before.titles.size(), 63u);

  // The profile takes the account's bookmarks, then its user deletes the folder of 60 of them;
  // the sync is held, and "put back" brings them back without a commit.
  browser_profile firefox(dir.file("firefox"), port);
  const json held_popup = step("popup", {{"shows", {"Waiting for your choice", "This sync would delete 60 of 63 bookmarks",
                                                    "Delete them on every computer", "Put the account's bookmarks back"}}});
  firefox.run({step("choice", {{"choice", "server"}}),
               step("signIn", {{"user", "alice"}, {"password", "alice-pw"}, {"expect", "ok"}}),
               step("remove", {{"path", "menu/Many"}}), step("sync", {{"expect", "held"}}), held_popup,
               step("popup", {{"click", "restore"}, {"expect", "ok"}}), step("close")});
  EXPECT_EQ(count(firefox.bookmarks(), "menu/Many/m7"), 1u);
  expect_no_duplicates(firefox.bookmarks());
  const auto kept = rq_tray_test::read_account(port, "alice", "alice-pw");
  EXPECT_EQ(kept.version, before.version);
  EXPECT_EQ(kept.titles, before.titles);
  ASSERT_EQ(pc.sync(port).code, 0);
  EXPECT_EQ(pc.titles().size(), 63u);

  // Again, and this time the user confirms: the folder goes from the account and the computer.
  firefox.run({step("signIn", {{"user", "alice"}, {"password", "alice-pw"}, {"expect", "ok"}}),
               step("remove", {{"path", "menu/Many"}}), step("sync", {{"expect", "held"}}), held_popup,
               step("popup", {{"click", "deleteEverywhere"}, {"expect", "ok"}}), step("close")});
  EXPECT_EQ(count(firefox.bookmarks(), "menu/Many/m7"), 0u);
  const auto after = rq_tray_test::read_account(port, "alice", "alice-pw");
  EXPECT_EQ(after.version, before.version + 1);
  EXPECT_EQ(after.titles, (std::multiset<std::string>{"k1", "k2", "k3"}));
  ASSERT_EQ(pc.sync(port).code, 0);
  EXPECT_EQ(pc.titles(), (std::multiset<std::string>{"k1", "k2", "k3"}));
}

TEST_F(BrowserSync, ASecondProfileWithTheSameBookmarksIsNotAskedAndDoublesNothing) {
  const uint16_t port = service->port();
  const json local_one =
      step("create", {{"parent", "toolbar"}, {"title", "Local one"}, {"url", "http://local.example/1"}});
  // The first profile fills the new account with its default bookmarks and one of its own.
  browser_profile first(dir.file("firefox-1"), port);
  first.run(
      {local_one, step("signIn", {{"user", "alice"}, {"password", "alice-pw"}, {"expect", "ok"}}), step("close")});
  // A second fresh profile holds the same: its nodes are the account's, nothing to choose.
  browser_profile second(dir.file("firefox-2"), port);
  second.run({local_one, step("signIn", {{"user", "alice"}, {"password", "alice-pw"}, {"expect", "ok"}}),
              step("sync", {{"expect", "ok"}}), step("close")});
  auto in_browser = second.bookmarks();
  EXPECT_EQ(in_browser, first.bookmarks());
  EXPECT_EQ(count(in_browser, "toolbar/Local one"), 1u);
  EXPECT_EQ(count(in_browser, "menu/Mozilla Firefox/Get Help"), 1u);
  expect_no_duplicates(in_browser);
  auto account = rq_tray_test::read_account(port, "alice", "alice-pw");
  for (const std::string& title : account.titles) EXPECT_EQ(account.titles.count(title), 1u) << title;
  EXPECT_EQ(account.titles.count("Local one"), 1u);
}

TEST_F(BrowserSync, WhatTheBrowserCannotHoldStaysOnTheAccount) {
  using namespace Core_Bookmarks;
  const uint16_t port = service->port();
  // The account holds a notes folder, a feed, and a bookmark with a description, keyword and tag.
  BookmarkNode root;
  root.make_default_root();
  BookmarkNode* menu = root.find_child(kGuidMenu);
  BookmarkNode feed("{0F0F0F0F-0000-0000-0000-000000000001}", TypeFeed);
  feed.name = L"News";
  feed.url = "http://news.example/";
  feed.feedurl = "http://news.example/rss";
  menu->append_child(feed);
  BookmarkNode rich("{0F0F0F0F-0000-0000-0000-000000000002}", TypeBookmark);
  rich.name = L"Rich";
  rich.url = "http://rich.example/";
  rich.description = L"kept words";
  rich.keyword = L"rk";
  rich.tag = L"t1 t2";
  menu->append_child(rich);
  BookmarkNode notes(kGuidNotes, TypeFolder);
  BookmarkNode note("{0F0F0F0F-0000-0000-0000-000000000003}", TypeNote);
  note.name = L"Shopping";
  note.description = L"milk\r\neggs";
  notes.append_child(note);
  root.append_child(notes);
  std::string text;
  to_xml_text(root, text);
  ASSERT_NO_FATAL_FAILURE(overwrite_account(port, text, 20s));

  browser_profile firefox(dir.file("firefox"), port);
  firefox.run(
      {step("choice", {{"choice", "server"}}),
       step(
           "signIn",
           {{"user", "alice"}, {"password", "wrong-pw"}, {"expect", "error"}, {"message", "Wrong user name or password"}}),
       step("signIn", {{"user", "alice"}, {"password", "alice-pw"}, {"expect", "ok"}}),
       step("noSyncFor", {{"ms", 4500}}),  // writing the account's tree is no change of the user's
       step("rename", {{"path", "menu/Rich"}, {"title", "Rich renamed"}}),
       step("waitSynced"),  // a node the extension wrote, changed by the user, syncs by itself
       step("create", {{"parent", "toolbar"}, {"title", "New one"}, {"url", "http://new.example/"}}),
       step("sync", {{"expect", "ok"}}), step("close")});
  auto in_browser = firefox.bookmarks();
  EXPECT_EQ(count(in_browser, "menu/News"), 1u);
  EXPECT_EQ(count(in_browser, "menu/Rich renamed"), 1u);
  EXPECT_EQ(count(in_browser, "menu/Mozilla Firefox/Get Help"), 0u);  // the account's tree was chosen

  BookmarkNode account;
  from_xml_text(rq_tray_test::read_account(port, "alice", "alice-pw").tree, account);
  ASSERT_EQ(account.type, TypeFolder);
  const BookmarkNode* m = account.find_child(kGuidMenu);
  ASSERT_NE(m, nullptr);
  const BookmarkNode* f = m->find_child(feed.guid);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->type, TypeFeed);
  EXPECT_EQ(f->feedurl, feed.feedurl);
  const BookmarkNode* r = m->find_child(rich.guid);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->name, L"Rich renamed");
  EXPECT_EQ(r->description, rich.description);
  EXPECT_EQ(r->keyword, rich.keyword);
  EXPECT_EQ(r->tag, rich.tag);
  const BookmarkNode* n = account.find_child(kGuidNotes);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->children.size(), 1u);
  EXPECT_EQ(n->children[0].name, L"Shopping");
  EXPECT_EQ(n->children[0].description, note.description);
  EXPECT_EQ(
      rq_tray_test::titles_of_tree_text(rq_tray_test::read_account(port, "alice", "alice-pw").tree).count("New one"),
      1u);
}

// With the browser's language set to Chinese, the popup, the options page, the deletion guard's
// question and the status texts are Chinese; nothing but product names is left in English.
TEST_F(BrowserSync, InChineseThePagesTheGuardAndTheStatusTextsAreChinese) {
  const uint16_t port = service->port();
  rq_tray_test::computer pc(dir.path(), "pc");
  for (int i = 0; i < 60; ++i) pc.add("Many/m" + std::to_string(i), "http://many.example/" + std::to_string(i));
  for (const char* t : {"k1", "k2", "k3"}) pc.add(t, std::string("http://keep.example/") + t);
  ASSERT_EQ(pc.sign_in("alice", "alice-pw", port).code, 0);

  browser_profile firefox(dir.file("firefox"), port);
  // The language pack (Debian's firefox-esr-l10n-zh-cn) makes Chinese available; this asks for it.
  firefox.add_prefs("user_pref(\"intl.locale.requested\", \"zh-CN\");\n");
  const auto zh = [](const std::string& key, const std::vector<std::string>& subs = {}) {
    return catalogue_text("zh_CN", key, subs);
  };
  const json report = {{"report", true}};
  const std::string out = firefox.run(
      {step("choice", {{"choice", "server"}}),
       step("signIn", {{"user", "alice"}, {"password", "wrong-pw"}, {"expect", "error"},
                       {"message", zh("statusInvalidPassword")}}),
       step("popup", report),
       step("signIn", {{"user", "alice"}, {"password", "alice-pw"}, {"expect", "ok"}}),
       step("popup", report), step("popup", {{"page", "options.html"}, {"report", true}}),
       step("remove", {{"path", "menu/Many"}}), step("sync", {{"expect", "held"}}), step("popup", report),
       step("popup", {{"click", "restore"}, {"expect", "ok"}}), step("close")});
  const std::vector<json> pages = page_reports(out);
  ASSERT_EQ(pages.size(), 4u) << out;
  // What each page must say (hidden parts of the page included), then: no English.
  const std::vector<std::vector<std::string>> says = {
      {zh("phaseError"), zh("statusInvalidPassword"), zh("lastSync"), zh("never"), zh("syncNow"), zh("account")},
      {zh("phaseOk"), zh("lastSync"), zh("syncNow"), zh("account"), zh("deleteEverywhere"), zh("restoreBookmarks")},
      {zh("phaseOk"), zh("userName"), zh("password"), zh("choiceLabel"), zh("choiceAsk"), zh("choiceMerge"),
       zh("choiceServer"), zh("choiceLocal"), zh("signIn"), zh("signOut"), zh("syncNow"), zh("choosePrompt")},
      {zh("phaseHeld"), zh("msgHeld", {"60", "63"}), zh("deleteEverywhere"), zh("restoreBookmarks")},
  };
  for (size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(pages[i].dump());
    EXPECT_EQ(pages[i]["lang"], "zh-CN");
    const std::string text = pages[i]["text"], tooltip = pages[i]["tooltip"];
    for (const std::string& words : says[i]) EXPECT_NE(text.find(words), std::string::npos) << words;
    EXPECT_EQ(english_words(text), std::set<std::string>());
    EXPECT_EQ(english_words(tooltip), std::set<std::string>());
  }
  EXPECT_NE(std::string(pages[3]["tooltip"]).find(zh("msgHeld", {"60", "63"})), std::string::npos);
  EXPECT_EQ(count(firefox.bookmarks(), "menu/Many/m7"), 1u);  // put back, as the button says
}

// 10,000 bookmarks from the account into a fresh profile: every one arrives once, in its folder, in
// its place. Folders hold bookmarks and sub-folders side by side.
TEST_F(BrowserSync, TenThousandBookmarksArriveExactlyInTheirFoldersAndOrder) {
  using namespace Core_Bookmarks;
  const uint16_t port = service->port();
  BookmarkNode root;
  root.make_default_root();
  BookmarkNode* menu = root.find_child(kGuidMenu);
  int serial = 0;
  const auto guid = [&serial] {
    char text[40];
    std::snprintf(text, sizeof text, "{0E0E0E0E-0000-0000-0000-%012d}", ++serial);
    return std::string(text);
  };
  // folder path -> (position, title, address), as the browser must hold them.
  std::multimap<std::string, std::tuple<int, std::string, std::string>> expected;
  const auto add_marks = [&](BookmarkNode& folder, const std::string& path, const std::string& prefix, int n) {
    for (int k = 0; k < n; ++k) {
      BookmarkNode b(guid(), TypeBookmark);
      const std::string title = prefix + "-" + std::to_string(k);
      b.name = std::wstring(title.begin(), title.end());
      b.url = "http://" + prefix + ".example/" + std::to_string(k);
      expected.emplace(path, std::make_tuple(static_cast<int>(folder.children.size()), title, b.url));
      folder.append_child(b);
    }
  };
  for (int f = 0; f < 40; ++f) {
    const std::string name = "F" + std::to_string(f), path = "menu/" + name;
    BookmarkNode folder(guid(), TypeFolder);
    folder.name = std::wstring(name.begin(), name.end());
    for (int s = 0; s < 2; ++s) {
      // Lower case: the browser keeps a host name in lower case.
      add_marks(folder, path, "f" + std::to_string(f) + "a" + std::to_string(s), 25);
      const std::string sub_name = "S" + std::to_string(s);
      BookmarkNode sub(guid(), TypeFolder);
      sub.name = std::wstring(sub_name.begin(), sub_name.end());
      add_marks(sub, path + "/" + sub_name, "f" + std::to_string(f) + "s" + std::to_string(s), 100);
      folder.append_child(sub);
    }
    menu->append_child(folder);
  }
  ASSERT_EQ(expected.size(), 10000u);
  std::string text;
  to_xml_text(root, text);
  ASSERT_NO_FATAL_FAILURE(overwrite_account(port, text, 120s));
  const auto version = rq_tray_test::read_account(port, "alice", "alice-pw").version;

  browser_profile firefox(dir.file("firefox"), port);
  firefox.run({step("choice", {{"choice", "server"}}),
               step("signIn", {{"user", "alice"}, {"password", "alice-pw"}, {"expect", "ok"}}), step("close")},
              600s);
  const auto placed = firefox.placed_bookmarks();
  const auto as_set = [](const std::multimap<std::string, std::tuple<int, std::string, std::string>>& m) {
    std::multiset<std::tuple<std::string, int, std::string, std::string>> out;
    for (const auto& [path, b] : m) out.emplace(path, std::get<0>(b), std::get<1>(b), std::get<2>(b));
    return out;
  };
  EXPECT_EQ(placed.size(), expected.size());
  const bool same = as_set(placed) == as_set(expected);
  EXPECT_TRUE(same);
  if (!same) {
    // The first few differences, not 10,000 lines.
    int shown = 0;
    for (const auto& e : expected) {
      bool found = false;
      for (auto [it, end] = placed.equal_range(e.first); it != end; ++it) found = found || it->second == e.second;
      if (!found && ++shown <= 10)
        ADD_FAILURE() << "missing or misplaced: " << e.first << " #" << std::get<0>(e.second) << " "
                      << std::get<1>(e.second);
    }
  }
  // The profile took the account's bookmarks: nothing went back up.
  EXPECT_EQ(rq_tray_test::read_account(port, "alice", "alice-pw").version, version);
}

// `cmake --install`: the host beside its component and runtime, the packed extension, and the
// manifest for the installed host in the user's ~/.mozilla/native-messaging-hosts/.
TEST(Install, PutsTheHostTheExtensionAndTheUsersManifestInPlace) {
  rq_test::temp_dir dir;
  const std::string prefix = dir.file("prefix"), home = dir.file("home");
  auto r = rq_tray_test::run_program({RQ_CMAKE, "--install", RQ_BUILD_DIR, "--prefix", prefix}, {{"HOME", home}}, "");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string manifest_path = home + "/.mozilla/native-messaging-hosts/ravenquill.json";
  json manifest = json::parse(rq_tray_test::file_bytes(manifest_path));
  EXPECT_EQ(manifest["name"], "ravenquill");
  EXPECT_EQ(manifest["type"], "stdio");
  EXPECT_EQ(manifest["allowed_extensions"], json::array({EXTENSION_ID}));
  const std::string host = manifest["path"];
  EXPECT_EQ(host.rfind(prefix + "/", 0), 0u) << host;
  EXPECT_EQ(::access(host.c_str(), X_OK), 0) << host;
  EXPECT_TRUE(fs::exists(fs::path(host).parent_path() / "IRavenquillExtension.so"));
  // The same manifest where the browser looks for every user when the prefix is /usr.
  EXPECT_EQ(rq_tray_test::file_bytes(prefix + "/lib/mozilla/native-messaging-hosts/ravenquill.json"),
            rq_tray_test::file_bytes(manifest_path));

  // The package holds the extension at its root and never the test steps.
  r = rq_tray_test::run_program({RQ_CMAKE, "-E", "tar", "tf", prefix + "/share/ravenquill/ravenquill-sync.xpi"}, {},
                                "");
  ASSERT_EQ(r.code, 0) << r.err;
  std::set<std::string> names;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) names.insert(line);
  EXPECT_TRUE(names.count("manifest.json"));
  EXPECT_TRUE(names.count("background.js"));
  EXPECT_FALSE(names.count("test-steps.json"));
  json ext = json::parse(rq_tray_test::file_bytes(std::string(RQ_EXTENSION_SOURCE) + "/manifest.json"));
  EXPECT_EQ(ext["browser_specific_settings"]["gecko"]["id"], EXTENSION_ID);

  // The installed host, started as the browser starts it, serves the extension and no other.
  const std::vector<std::string> env{"XDG_STATE_HOME=" + dir.file("state"), "HOME=" + home};
  rq_ffx_test::host_process served({host, manifest_path, EXTENSION_ID}, env);
  served.write_raw(std::string("\x1b\0\0\0", 4) + R"({"id":1,"method":"GetInfo"})");
  const std::string head = served.read_raw(4, 20s);
  ASSERT_EQ(head.size(), 4u) << served.error_output();
  const std::string body = served.read_raw(static_cast<unsigned char>(head[0]), 20s);
  EXPECT_EQ(json::parse(body)["result"]["object"], 2);
  served.close_input();
  EXPECT_EQ(served.wait_exit(30s), 0);
  rq_ffx_test::host_process refused({host, manifest_path, "other@example.com"}, env);
  EXPECT_EQ(refused.wait_exit(30s), 3);
}

}  // namespace
