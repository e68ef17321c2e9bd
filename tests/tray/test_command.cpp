// The `ravenquill` program as a user meets it: sign-in, status in the user's language, sign-out,
// exit codes, the activity log, and no password anywhere it could be read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_requests.h"
#include "tests/tray/computer.h"

using namespace rq_tray_test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* const kUser = "demo";
const char* const kPassword = "Secret-pw-42";

class Command : public ::testing::Test {
protected:
  void SetUp() override {
    db = dir.file("service.db");
    ASSERT_EQ(rq_test::run_user_command(db, "add", kUser, kPassword, {"--iterations", "1000"}), 0);
    service = std::make_unique<rq_test::service_process>(db);
    ASSERT_TRUE(service->running());
    pc.add("a", "http://example.com/a");
  }
  rq_test::temp_dir dir;
  std::string db;
  std::unique_ptr<rq_test::service_process> service;
  computer pc{dir.path(), "pc"};
};

TEST_F(Command, SignInStatusAndSignOut) {
  run_result r = pc.run({"status"}, service->port());
  EXPECT_EQ(r.code, 9);
  EXPECT_NE(r.out.find("Account: Not signed in"), std::string::npos) << r.out;

  r = pc.sign_in(kUser, kPassword, service->port());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Sync OK: version 1, 1 bookmarks"), std::string::npos) << r.out;

  r = pc.run({"status"}, service->port());
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("Signed in as demo"), std::string::npos) << r.out;

  // In Chinese for a user whose language is Chinese.
  r = pc.run({"status"}, service->port(), "", {{"LANG", "zh_CN.UTF-8"}});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("状态"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Account"), std::string::npos) << r.out;

  // Each run keeps what it read for the next, which reads only what changed since.
  const fs::path kept = fs::path(pc.cache_file()).parent_path() / "ravenquill_lastread.dat";
  ASSERT_EQ(pc.sync(service->port()).code, 0);
  EXPECT_TRUE(fs::exists(kept));
  ASSERT_EQ(pc.sync(service->port()).code, 0);
  EXPECT_NE(pc.log().find("] the bookmarks as the last run read them are known"), std::string::npos) << pc.log();

  r = pc.run({"sign-out"}, service->port());
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(fs::exists(pc.cache_file()));
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_EQ(pc.run({"status"}, service->port()).code, 9);
}

TEST_F(Command, ExitCodesSayWhatHappened) {
  struct row {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int code;
  };
  const std::vector<row> rows = {
      {"no command", {}, "", 2},
      {"unknown command", {"dance"}, "", 2},
      {"bad mode", {"sync", "--mode", "sideways"}, "", 2},
      {"user name too short", {"sign-in", "ab"}, std::string(kPassword) + "\n", 2},
      {"password too short", {"sign-in", kUser}, "abc\n", 2},
      {"sync before any sign-in", {"sync"}, "", 9},
      {"wrong password", {"sign-in", kUser}, "Wrong-pw-42\n", 4},
      // A password has no place on a command line, where other users can read it.
      {"password as an argument", {"sign-in", kUser, "--password", kPassword}, "", 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const run_result out = pc.run(r.args, service->port(), r.input);
    EXPECT_EQ(out.code, r.code) << out.out << out.err;
  }
  // The service is gone: the address and the cause are named.
  ASSERT_EQ(pc.sign_in(kUser, kPassword, service->port()).code, 0);
  const uint16_t port = service->port();
  service->stop();
  const run_result down = pc.sync(port);
  EXPECT_EQ(down.code, 5);
  EXPECT_NE(down.err.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << down.err;
  EXPECT_NE(down.err.find("refused"), std::string::npos) << down.err;
}

// A service that refuses for maintenance or because it is busy: the command names the cause, in
// the user's language, beside "Server Error".
TEST_F(Command, AServiceInMaintenanceOrBusyIsNamed) {
  const std::string maintenance = dir.file("maintenance"), busy = dir.file("busy");
  rq_test::service_process refusing(db, {"--maintenance-file", maintenance, "--busy-file", busy});
  ASSERT_TRUE(refusing.running());
  ASSERT_EQ(pc.sign_in(kUser, kPassword, refusing.port()).code, 0);
  struct row {
    const char* name;
    std::string file;
    std::map<std::string, std::string> env;
    const char* state;
    const char* words;
  };
  const std::vector<row> rows = {
      {"maintenance", maintenance, {}, "Server Error", "The service is down for maintenance."},
      {"busy", busy, {}, "Server Error", "The service is busy."},
      {"maintenance in Chinese", maintenance, {{"LANG", "zh_CN.UTF-8"}}, "服务器错误", "服务器正在维护。"},
      {"busy in Chinese", busy, {{"LANG", "zh_CN.UTF-8"}}, "服务器错误", "服务器繁忙。"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::ofstream(r.file) << "on";
    const run_result out = pc.sync(refusing.port(), {}, r.env);
    fs::remove(r.file);
    EXPECT_EQ(out.code, 6) << out.out << out.err;
    EXPECT_NE(out.err.find(r.state), std::string::npos) << out.err;
    EXPECT_NE(out.err.find(r.words), std::string::npos) << out.err;
  }
}

TEST_F(Command, TheActivityLogHasTheLinesAndNoPasswordIsAnywhere) {
  ASSERT_EQ(pc.sign_in(kUser, kPassword, service->port()).code, 0);
  pc.add("b", "http://example.com/b");
  const run_result r = pc.sync(service->port());
  ASSERT_EQ(r.code, 0);
  const std::string log = pc.log();
  // A first sign-in for an account the service does not know yet, then a sync.
  EXPECT_NE(log.find("] sign in failed. error = ravenquill not found"), std::string::npos) << log;
  EXPECT_NE(log.find("] sync OK."), std::string::npos) << log;

  // Nowhere in the config folder (settings, cache, log) and in no output is the password in clear.
  for (const auto& [path, bytes] : folder_bytes(pc.config())) EXPECT_EQ(bytes.find(kPassword), std::string::npos) << path;
  EXPECT_EQ(r.out.find(kPassword), std::string::npos);
  EXPECT_EQ(r.err.find(kPassword), std::string::npos);
  for (const char* suffix : {"", "-wal"}) EXPECT_EQ(file_bytes(db + suffix).find(kPassword), std::string::npos) << suffix;
}

TEST_F(Command, WatchSyncsAfterAChangeAndStopsOnSigterm) {
  ASSERT_EQ(pc.sign_in(kUser, kPassword, service->port()).code, 0);
  // Run `watch` as its own process with its output in a file.
  const std::string out_file = dir.file("watch.out");
  const std::string program = RQ_RAVENQUILL_PROGRAM;
  const std::string service_arg = "127.0.0.1:" + std::to_string(service->port());
  std::vector<std::string> args{program, "watch", "--service", service_arg, "--favourites", pc.favourites()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string xdg = "XDG_CONFIG_HOME=" + pc.config();
  std::vector<std::string> env_strings{xdg, "LANG=C", "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  auto wait_for = [&](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    return done();
  };
  auto account_has = [&](const std::string& title) {
    return read_account(service->port(), kUser, kPassword).titles.count(title) > 0;
  };
  ASSERT_TRUE(wait_for([&] { return file_bytes(out_file).find("Sync OK") != std::string::npos; })) << file_bytes(out_file);
  // A favourite saved while watching reaches the service a few seconds later.
  pc.add("saved-while-watching", "http://example.com/w");
  EXPECT_TRUE(wait_for([&] { return account_has("saved-while-watching"); })) << file_bytes(out_file);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  bool ended = false;
  ASSERT_TRUE(wait_for([&] { return ended || (ended = ::waitpid(pid, &status, WNOHANG) == pid); }));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

namespace {

TEST_F(Command, ACacheThatCannotBeWrittenIsLoggedAndNothingIsLost) {
  // A folder stands where the cache file goes: every write of it fails.
  fs::create_directories(pc.config() + "/Ravenquill/ravenquill.dat");
  const run_result r = pc.sign_in(kUser, kPassword, service->port());
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(pc.log().find("the cache file could not be written"), std::string::npos) << pc.log();
  EXPECT_EQ(read_account(service->port(), kUser, kPassword).titles, (std::multiset<std::string>{"a"}));
  // Without a cache every sync starts as a first sign-in: still nothing is lost or doubled.
  pc.add("b", "http://example.com/b");
  ASSERT_EQ(pc.sync(service->port()).code, 0);
  EXPECT_EQ(read_account(service->port(), kUser, kPassword).titles, (std::multiset<std::string>{"a", "b"}));
  EXPECT_EQ(pc.titles(), (std::multiset<std::string>{"a", "b"}));
}

// `ravenquill` without --service: the service remembered at sign-in, nothing from the environment.
run_result run_remembered(const computer& pc, const std::vector<std::string>& args) {
  std::vector<std::string> all{RQ_RAVENQUILL_PROGRAM};
  all.insert(all.end(), args.begin(), args.end());
  all.insert(all.end(), {"--favourites", pc.favourites()});
  return run_program(all,
                     {{"XDG_CONFIG_HOME", pc.config()}, {"XDG_STATE_HOME", pc.config() + "/state"}, {"LANG", "C"},
                      {"LANGUAGE", ""}, {"RAVENQUILL_SERVICE_HOST", ""}},
                     std::string());
}

size_t lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// The same name on a second service is another account: signing in there starts afresh (the
// first service's copy of the account is not taken for it, so what this folder lacks is not sent
// there as deletions), later commands go where the last sign-in went, and the first service is
// left as it was.
TEST_F(Command, SignInRemembersTheServiceAndAnotherServiceIsAnotherAccount) {
  const std::string db2 = dir.file("second.db");
  ASSERT_EQ(rq_test::run_user_command(db2, "add", kUser, kPassword, {"--iterations", "1000"}), 0);
  rq_test::service_process second(db2);
  ASSERT_TRUE(second.running());
  // Another computer gives the account on the second service "a" and "b", version 2.
  computer other(dir.path(), "other");
  other.add("a", "http://example.com/a");
  ASSERT_EQ(other.sign_in(kUser, kPassword, second.port()).code, 0);
  other.add("b", "http://example.com/b");
  ASSERT_EQ(other.sync(second.port()).code, 0);
  const size_t second_before = lines(second.output());

  // This computer: the first service, to version 2 with the same two bookmarks.
  ASSERT_EQ(pc.sign_in(kUser, kPassword, service->port()).code, 0);
  pc.add("b", "http://example.com/b");
  run_result r = run_remembered(pc, {"sync"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("version 2, 2 bookmarks"), std::string::npos) << r.out;
  const account_state first = read_account(service->port(), kUser, kPassword);
  ASSERT_EQ(first.version, 2);
  EXPECT_EQ(lines(second.output()), second_before) << second.output();

  // "b" leaves this folder, then a sign-in to the second service: a first sign-in there, which
  // combines both sides and deletes nothing.
  ASSERT_TRUE(fs::remove(pc.favourites() + "/b.url"));
  r = pc.sign_in(kUser, kPassword, second.port());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(read_account(second.port(), kUser, kPassword).titles, (std::multiset<std::string>{"a", "b"}));
  EXPECT_EQ(pc.titles(), (std::multiset<std::string>{"a", "b"}));

  // The next commands reach the second service only; status names it.
  r = run_remembered(pc, {"status"});
  EXPECT_NE(r.out.find("Service: 127.0.0.1:" + std::to_string(second.port()) + "\n"), std::string::npos) << r.out;
  const size_t first_log = lines(service->output());
  const size_t second_log = lines(second.output());
  pc.add("c", "http://example.com/c");
  r = run_remembered(pc, {"sync"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_GT(lines(second.output()), second_log);
  EXPECT_EQ(lines(service->output()), first_log) << service->output();
  EXPECT_EQ(read_account(second.port(), kUser, kPassword).titles, (std::multiset<std::string>{"a", "b", "c"}));
  const account_state untouched = read_account(service->port(), kUser, kPassword);
  EXPECT_EQ(untouched.version, first.version);
  EXPECT_EQ(untouched.titles, first.titles);
}

}  // namespace
