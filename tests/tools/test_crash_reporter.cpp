// The crash reporter: what it tells the user, how it opens the folder (never through a shell),
// and that without a window system or a terminal it only tells.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/crash_reporter/crash_reporter.h"

namespace {

namespace fs = std::filesystem;
using namespace Ravenquill_CrashReporter;

// The whole file as one string; a missing file reads as empty.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A temporary folder with a stand-in xdg-open first on PATH; it records its arguments.
class ReporterTest : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/rq-reporter-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    fs::create_directories(root / "bin");
    // An unset PATH is saved as empty, so TearDown leaves PATH set to an empty value rather than
    // unset.
    saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((root / "bin").string() + ":" + saved_path).c_str(), 1);
    stand_in_xdg_open(0);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path.c_str(), 1);
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  void stand_in_xdg_open(int exit_code) {
    const fs::path script = root / "bin" / "xdg-open";
    // The script appends its argument count and then each argument on a line of its own to
    // opened.txt, so one call with one argument writes "1\n" and the argument; exit_code lets a
    // test make xdg-open fail.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" << (root / "opened.txt").string()
                          << "'\nexit " << exit_code << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }

  fs::path root;
  std::string saved_path;
};

TEST_F(ReporterTest, MessageNamesProgramAndFolderAndSaysNothingIsSent) {
  const std::string text = report_message("ravenquill-tray", "/home/u/.local/state/Ravenquill/crash");
  EXPECT_NE(text.find("Ravenquill (ravenquill-tray) stopped unexpectedly."), std::string::npos);
  EXPECT_NE(text.find("\n/home/u/.local/state/Ravenquill/crash\n"), std::string::npos);
  EXPECT_NE(text.find("nothing has been sent anywhere"), std::string::npos);
  EXPECT_NE(text.find("Open the folder now?"), std::string::npos);
}

TEST_F(ReporterTest, FolderIsOpenedWithXdgOpenAsOneArgumentWithoutAShell) {
  // The name holds a space and a semicolon: split by a shell it would become two words and run
  // touch, creating a file named pwned in the working folder or under root.
  const std::string folder = (root / "a b;touch pwned").string();
  EXPECT_TRUE(open_folder(folder));
  EXPECT_EQ(read_file(root / "opened.txt"), "1\n" + folder + "\n");
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(root / "pwned"));
  stand_in_xdg_open(4);
  EXPECT_FALSE(open_folder(folder));  // xdg-open's failure is reported
}

TEST_F(ReporterTest, ProgramArgumentMustBeAPlainFileName) {
  struct argument_case {
    const char* given;  // null: missing
    const char* expected;
  };
  const argument_case cases[] = {
      {"ravenquill-tray", "ravenquill-tray"}, {nullptr, "Unknown"},        {"", "Unknown"},
      {"/usr/bin/x", "Unknown"},              {"a\nb", "Unknown"},
  };
  for (const argument_case& c : cases) {
    // argv always holds the argument slot, but argc 1 for the missing case keeps program_argument
    // from reading it; a path or a name with a newline is refused like a missing or empty one.
    std::string self = "reporter", arg = c.given ? c.given : "";
    char* argv[] = {&self[0], &arg[0], nullptr};
    EXPECT_EQ(program_argument(c.given ? 2 : 1, argv), c.expected) << (c.given ? c.given : "(missing)");
  }
}

TEST_F(ReporterTest, WithoutDisplayOrTerminalItOnlyTells) {
  // Runs the reporter binary with both display variables removed and stdin from /dev/null, so it
  // can neither show a window nor ask on a terminal; XDG_STATE_HOME under root fixes where the
  // crash folder is, and stderr is captured.
  const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY XDG_STATE_HOME='" + (root / "state").string() +
                              "' '" RQ_CRASH_REPORTER "' crash_helper < /dev/null 2> '" +
                              (root / "stderr.txt").string() + "'";
  // The reporter must still exit with status 0 when it can only tell.
  EXPECT_EQ(std::system(command.c_str()), 0);
  const std::string said = read_file(root / "stderr.txt");
  EXPECT_NE(said.find("Ravenquill (crash_helper) stopped unexpectedly."), std::string::npos) << said;
  EXPECT_NE(said.find((root / "state" / "Ravenquill" / "crash").string()), std::string::npos) << said;
  EXPECT_FALSE(fs::exists(root / "opened.txt"));  // nobody said yes
}

}  // namespace
