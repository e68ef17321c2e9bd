// Two computers' favourites folders through the reference service, one sync at a time with the
// ravenquill command: what one folder holds reaches the other, and what a folder cannot read
// is never taken for deleted.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/ie/temp_dir.h"
#include "tests/support/service_process.h"
#include "tests/support/wire_requests.h"

namespace fs = std::filesystem;

namespace {

const char kUser[] = "alice";
const char kPassword[] = "correct-horse";

// One sync of a folder; as nobody when unprivileged is set and we are root, so that file
// permissions hold. Returns the program's exit status (-1 when it did not run).
int run_sync(const fs::path& fav, const fs::path& data, uint16_t port, bool unprivileged, std::string& output) {
  fs::path out = data.string() + ".out";
  int in[2];
  if (::pipe(in) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (unprivileged && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(126);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in[0], 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(in[1]);
    ::setenv("XDG_CONFIG_HOME", (data / "config").c_str(), 1);
    ::setenv("HOME", data.c_str(), 1);
    std::string service = "127.0.0.1:" + std::to_string(port);
    // Signing in again stores the account and syncs; the cache lives in the config folder.
    std::vector<std::string> args = {RQ_RAVENQUILL_PROGRAM, "sign-in", kUser, "--favourites", fav.string(),
                                     "--service", service};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  std::string line = std::string(kPassword) + "\n";
  ssize_t n = ::write(in[1], line.data(), line.size());
  (void)n;
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  output = rq_test::read_text(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TwoComputers : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    base = tmp_.path();
    ::chmod(base.c_str(), 0755);
    db = base / "service.db";
    ASSERT_EQ(rq_test::run_user_command(db.string(), "add", kUser, kPassword, {"--iterations", "1000"}), 0);
    service = std::make_unique<rq_test::service_process>(db.string());
    ASSERT_TRUE(service->running());
    for (const char* n : {"A", "B", "dataA", "dataB"}) fs::create_directories(base / n);
  }
  // Everything below the folder belongs to the user the sync program runs as.
  void give_to_nobody() {
    if (::geteuid() != 0) return;
    for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it)
      if (it->path() != db) ::lchown(it->path().c_str(), 65534, 65534);
    ::lchown(base.c_str(), 65534, 65534);
  }
  // Empty folders, the account created again, and A holding F/one, F/two and top, owned by nobody.
  void start_afresh() {
    for (const char* n : {"A", "B", "dataA", "dataB"}) {
      fs::remove_all(base / n);
      fs::create_directories(base / n);
    }
    service.reset();
    ASSERT_EQ(rq_test::run_user_command(db.string(), "remove", kUser, kPassword), 0);
    ASSERT_EQ(rq_test::run_user_command(db.string(), "add", kUser, kPassword, {"--iterations", "1000"}), 0);
    service = std::make_unique<rq_test::service_process>(db.string());
    ASSERT_TRUE(service->running());
    fs::create_directories(base / "A" / "F");
    rq_test::write_text(base / "A" / "F" / "one.url", "[InternetShortcut]\r\nURL=http://one.example/\r\n");
    rq_test::write_text(base / "A" / "F" / "two.url", "[InternetShortcut]\r\nURL=http://two.example/\r\n");
    rq_test::write_text(base / "A" / "top.url", "[InternetShortcut]\r\nURL=http://top.example/\r\n");
    give_to_nobody();
  }
  int sync(const char* fav, const char* data, bool unprivileged = false) {
    std::string out;
    int rc = run_sync(base / fav, base / data, service->port(), unprivileged, out);
    last_output = out;
    return rc;
  }

  rq_test::TempDir tmp_;
  fs::path base, db;
  std::unique_ptr<rq_test::service_process> service;
  std::string last_output;
};

}  // namespace

TEST_F(TwoComputers, NamesThatAreNotUtf8ReachTheOtherComputerReadable) {
  fs::create_directories(base / "A" / std::string("\xFFolder"));
  rq_test::write_text(base / "A" / std::string("\xFFolder") / "inner.url", "[InternetShortcut]\r\nURL=http://inner.example/\r\n");
  rq_test::write_text(base / "A" / std::string("caf\xE9 \x80.url"), "[InternetShortcut]\r\nURL=http://cafe.example/\r\n");
  // B joins first with an empty folder, then A brings its favourites, then B receives them.
  ASSERT_EQ(sync("B", "dataB"), 0) << last_output;
  ASSERT_EQ(sync("A", "dataA"), 0) << last_output;
  ASSERT_EQ(sync("B", "dataB"), 0) << last_output;
  EXPECT_NE(rq_test::read_text(base / "B" / "caf\xC3\xA9 \xE2\x82\xAC.url").find("URL=http://cafe.example/"), std::string::npos);
  EXPECT_NE(rq_test::read_text(base / "B" / "\xC3\xBFolder" / "inner.url").find("URL=http://inner.example/"), std::string::npos);
}

TEST_F(TwoComputers, WhatAFolderCannotReadIsNotDeletedAnywhere) {
  for (const char* locked : {"F/one.url", "F"}) {
    SCOPED_TRACE(locked);
    start_afresh();
    if (HasFatalFailure()) return;
    ASSERT_EQ(sync("B", "dataB"), 0) << last_output;
    ASSERT_EQ(sync("A", "dataA", true), 0) << last_output;
    ASSERT_EQ(sync("B", "dataB"), 0) << last_output;
    ASSERT_TRUE(fs::exists(base / "B" / "F" / "one.url"));
    ::chmod((base / "A" / locked).c_str(), 0);
    EXPECT_NE(sync("A", "dataA", true), 0) << last_output;
    EXPECT_NE(last_output.find("could not be read"), std::string::npos) << last_output;
    ::chmod((base / "A" / locked).c_str(), fs::is_directory(base / "A" / locked) ? 0755 : 0644);
    ASSERT_EQ(sync("B", "dataB"), 0) << last_output;
    EXPECT_TRUE(fs::exists(base / "B" / "F" / "one.url"));
    EXPECT_TRUE(fs::exists(base / "B" / "F" / "two.url"));
    ASSERT_EQ(sync("A", "dataA", true), 0) << last_output;
    EXPECT_TRUE(fs::exists(base / "A" / "F" / "one.url"));
  }
}

// What the folder cannot take (a read-only favourite, sub-folder or favourites folder) fails the
// write with the path named; the following syncs delete nothing on either computer.
TEST_F(TwoComputers, WhatAFolderCannotWriteIsNotDeletedAnywhere) {
  struct row {
    const char* locked;      // below A, made read-only
    const char* b_changes;   // what B changes on the account meanwhile
  };
  const std::vector<row> rows = {{"F/one.url", "F/one.url"}, {"F", "F/three.url"}, {"", "top2.url"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.locked);
    start_afresh();
    if (HasFatalFailure()) return;
    ASSERT_EQ(sync("A", "dataA", true), 0) << last_output;
    ASSERT_EQ(sync("B", "dataB"), 0) << last_output;
    // B changes something where A cannot write: a new favourite, or a new address for one it has.
    const fs::path changed = base / "B" / r.b_changes;
    if (fs::exists(changed)) {
      std::string text = rq_test::read_text(changed);
      text.replace(text.find("URL=http://one.example/"), 23, "URL=http://changed.example/");
      rq_test::write_text(changed, text);
    } else {
      rq_test::write_text(changed, "[InternetShortcut]\r\nURL=http://changed.example/\r\n");
    }
    ASSERT_EQ(sync("B", "dataB"), 0) << last_output;

    const fs::path locked = base / "A" / r.locked;
    const bool folder = fs::is_directory(locked);
    ::chmod(locked.c_str(), folder ? 0555 : 0444);
    EXPECT_NE(sync("A", "dataA", true), 0) << last_output;
    EXPECT_NE(rq_test::read_text(base / "dataA" / "config" / "Ravenquill" / "ravenquill.log").find(locked.string()),
              std::string::npos);
    // Another sync while it is still read-only, then one after the user fixed it.
    sync("A", "dataA", true);
    ::chmod(locked.c_str(), folder ? 0755 : 0644);
    ASSERT_EQ(sync("A", "dataA", true), 0) << last_output;
    ASSERT_EQ(sync("B", "dataB"), 0) << last_output;
    for (const char* side : {"A", "B"})
      for (const char* item : {"F/one.url", "F/two.url", "top.url"})
        EXPECT_TRUE(fs::exists(base / side / item)) << side << "/" << item;
    EXPECT_NE(rq_test::read_text(base / "A" / r.b_changes).find("URL=http://changed.example/"), std::string::npos);
  }
}
