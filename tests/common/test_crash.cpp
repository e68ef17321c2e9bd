// The crash report handler, seen from outside: a helper program crashes in a child process in
// each way the handler covers; the exit code, the report files, the dump (opened in gdb) and the
// reporter's start (a stand-in records its arguments) are checked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/common/crash.h"

// Declared for run_helper, which copies the test's own environment into the child's.
extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// UTF-16LE (after its byte-order mark) to UTF-8; the report's texts are in the basic plane.
std::string utf16le_to_utf8(const std::string& bytes) {
  std::string out;
  // Starts at 2 to skip the byte-order mark, and drops a trailing odd byte. Each unit is encoded
  // alone, in up to three bytes. For example 0x00EF gives 0xc0|(0xEF>>6)=c3, then
  // 0x80|(0xEF&0x3f)=af.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    unsigned c = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xe0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Each search resumes one past the last hit, so overlapping hits count: "aaa" holds "aa" twice.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string run_output(const std::string& command) {
  std::string out;
  // Only stdout is read, so the caller appends 2>&1 for stderr. If popen fails the result is
  // empty, and the command's exit status is ignored.
  if (std::FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

// Waits for a file to hold at least `lines` lines; false when the time is up first.
bool wait_for_lines(const fs::path& path, size_t lines, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Rereads the whole file on each poll and counts newlines. A file that does not exist yet
    // reads as empty and so counts as zero lines.
    if (count_of(read_file(path), "\n") >= lines) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// One row per helper mode, holding the texts that this mode's report and dump must show.
struct crash_case {
  const char* mode;
  const char* description;
  const char* code;  // as the first line prints it
  const char* module;
  const char* function;  // the faulting function the dump's stack shows
  // A regex. When it is null, the report must not mention an access violation at all.
  const char* access_violation;  // pattern of the access-violation line; null: none
  const char* crash_info;
};

// The dot is escaped because this is a regex pattern. Report lines end in CR LF.
const char* const null_write = "Write to location 00000000 caused an access violation\\.\r\n";
// abort and heap-lock both fault inside libc.so.6 with the same code, since the SIGABRT is raised
// there. For two-threads and stack-overflow the signal code is left unmatched, and the overflow's
// address is only required to be at least 8 hex digits.
const crash_case crash_cases[] = {
    {"null-write", "an Access Violation", "0xc0000005", "crash_helper", "fault_null_write_on_worker", null_write,
     "SIGSEGV (signal 11, code 1) on thread "},
    {"exception", "a Microsoft C++ Exception", "0xe06d7363", "crash_helper", "throw_crash_invariant_on_worker",
     nullptr, "C++ exception std::runtime_error: crash"},
    {"abort", "an Unknown exception type", "0x40000015", "libc.so.6", "abort_on_main_thread", nullptr,
     "SIGABRT (signal 6, code -6) on thread "},
    {"heap-lock", "an Unknown exception type", "0x40000015", "libc.so.6", "fault_with_heap_lock_held", nullptr,
     "SIGABRT (signal 6, code -6) on thread "},
    {"two-threads", "an Access Violation", "0xc0000005", "crash_helper", "fault_on_two_threads_at_once", null_write,
     "SIGSEGV (signal 11, code "},
    {"stack-overflow", "a Stack Overflow", "0xc00000fd", "crash_helper", "overflow_stack_on_worker",
     "Write to location [0-9a-f]{8,} caused an access violation\\.\r\n", "SIGSEGV (signal 11, code "},
};

// Lets gtest print a parameter by its mode instead of as raw bytes.
void PrintTo(const crash_case& c, std::ostream* out) { *out << c.mode; }

class CrashReport : public ::testing::TestWithParam<crash_case> {
protected:
  // mkdtemp fills in the XXXXXX and creates the directory. Each test's state folder, stderr file
  // and reporter record live under its own root.
  void SetUp() override {
    char pattern[] = "/tmp/rq-crash-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps TearDown from throwing when the tree is missing or cannot be
    // removed fully.
    fs::remove_all(root, ignored);
  }

  // Runs the helper in a child process; its exit status, or -1 when it did not end in time.
  int run_helper(const std::string& mode) {
    // Drops the three variables set below, so an inherited value cannot point the crash folder or
    // the reporter elsewhere.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (entry.rfind("XDG_STATE_HOME=", 0) == 0 || entry.rfind("RAVENQUILL_CRASH_REPORTER=", 0) == 0 ||
          entry.rfind("RQ_REPORTER_RECORD=", 0) == 0)
        continue;
      env_text.push_back(entry);
    }
    env_text.push_back("XDG_STATE_HOME=" + (root / "state").string());
    env_text.push_back(std::string("RAVENQUILL_CRASH_REPORTER=") + RQ_CRASH_REPORTER_STANDIN);
    env_text.push_back("RQ_REPORTER_RECORD=" + record().string());
    std::vector<char*> envp;
    // &e[0] gives the mutable char* that posix_spawn expects. env_text is not resized afterwards,
    // so the pointers stay valid through the spawn.
    for (std::string& e : env_text) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string program = RQ_CRASH_HELPER, argument = mode;
    char* argv[] = {&program[0], &argument[0], nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string err = (root / "stderr.txt").string();
    // The child's stderr goes to stderr.txt under root. The test prints it on failure and searches
    // it in the heap-lock case.
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // Neither -2 here nor -1 below passes WIFEXITED, because their low seven bits are not zero, so
    // both fail the test's first assertion.
    if (rc != 0) return -2;
    // Polls every 10 ms for up to 120 s. On timeout the child is killed and then reaped with a
    // blocking wait.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      int status = 0;
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) return status;
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The place the handler is expected to write under XDG_STATE_HOME, following the rule that
  // CrashFolder checks.
  fs::path folder() const { return root / "state" / "Ravenquill" / "crash"; }
  fs::path record() const { return root / "reporter.txt"; }

  fs::path root;
};

// gtest names must be identifiers, so '-' becomes '_': "null-write" runs as null_write.
INSTANTIATE_TEST_SUITE_P(Ways, CrashReport, ::testing::ValuesIn(crash_cases),
                         [](const ::testing::TestParamInfo<crash_case>& info) {
                           std::string name = info.param.mode;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

TEST_P(CrashReport, OneReportExitCode100DumpOpensInGdbReporterStarted) {
  const crash_case& c = GetParam();
  int status = run_helper(c.mode);
  // The handler ends the process with a normal exit, code 100, rather than by the signal.
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << read_file(root / "stderr.txt");
  EXPECT_EQ(WEXITSTATUS(status), 100) << read_file(root / "stderr.txt");
  if (std::string(c.mode) == "heap-lock") {
    // The fault happened inside malloc, with its lock held.
    EXPECT_NE(read_file(root / "stderr.txt").find("corrupted top size"), std::string::npos);
  }

  // The folder is the user's own, and holds the three files and nothing else.
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  // The folder is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"CRASH.DMP", "CRASHLOG.DAT", "CRASHLOG.TXT"}));
  EXPECT_EQ(fs::file_size(folder() / "CRASHLOG.DAT"), 0u);  // nothing fills the diagnostic buffer

  const std::string raw = read_file(folder() / "CRASHLOG.TXT");
  ASSERT_GE(raw.size(), 2u);
  // FF FE is the UTF-16LE byte-order mark that utf16le_to_utf8 skips.
  EXPECT_EQ(raw.substr(0, 2), "\xff\xfe");
  const std::string text = utf16le_to_utf8(raw);
  const std::string first = std::string("crash_helper caused ") + c.description + " (" + c.code + ") \r\nin module " +
                            c.module + " at 0033:";
  EXPECT_EQ(text.rfind(first, 0), 0u) << text.substr(0, 200);
  // Exactly one report, which matters in the two-threads case where both threads fault.
  EXPECT_EQ(count_of(text, "crash_helper caused "), 1u);
  EXPECT_EQ(count_of(text, "===== [end of CRASHLOG.TXT] ====="), 1u);
  EXPECT_NE(text.find("Exception handler called in Exception_Debuger.\r\n"), std::string::npos);

  // The system section, with this machine's values.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::smatch m;
  // Group 1 is the month and group 3 the year; both are checked against the local clock.
  ASSERT_TRUE(std::regex_search(text, m, std::regex("Error occurred at (\\d+)/(\\d+)/(\\d{4}) \\d\\d:\\d\\d:\\d\\d\\.\r\n")));
  EXPECT_EQ(std::stoi(m[3]), local.tm_year + 1900);
  EXPECT_EQ(std::stoi(m[1]), local.tm_mon + 1);
  const passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_NE(text.find(std::string("crash_helper, run by ") + pw->pw_name + ".\r\n"), std::string::npos);
  utsname system{};
  ::uname(&system);
  std::string release = system.release;
  // Keeps the release's leading run of digits and dots; for example "6.1.0-18-amd64" gives
  // "6.1.0".
  std::string version = release.substr(0, release.find_first_not_of("0123456789."));
  EXPECT_TRUE(std::regex_search(text, std::regex("Operating system:  .+ \\(" + version + "\\)\\.\r\n"))) << version;
  EXPECT_NE(text.find(std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " processor(s), type 8664.\r\n"),
            std::string::npos);
  struct sysinfo memory {};
  ::sysinfo(&memory);
  // Rounds total memory up to whole MiB. Adding 2^20-1 before shifting right by 20 turns 1048577
  // bytes into (1048577+1048575)>>20 = 2.
  const unsigned long long total = (static_cast<unsigned long long>(memory.totalram) * memory.mem_unit + (1 << 20) - 1) >> 20;
  EXPECT_NE(text.find(std::to_string(total) + " MBytes physical memory.\r\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(text, std::regex("\\d+% memory in use\\.\r\n")));
  // 134217728 MiB is 2^27 MiB, that is 2^47 bytes.
  EXPECT_NE(text.find("134217728 MBytes user address space.\r\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(text, std::regex("Process execute time: 0 day 0:\\d+:\\d+\r\n")));
  // This line comes from the socket_module_init call in the helper.
  EXPECT_NE(text.find("Socket init version:  v2.2\r\n"), std::string::npos);
  EXPECT_NE(text.find(std::string("crash info: ")), std::string::npos);
  EXPECT_NE(text.find(c.crash_info), std::string::npos) << c.crash_info << "\n" << text;
  // Echoes the text the helper passed to set_crash_text.
  EXPECT_NE(text.find("debug info: empty timer func:probe\r\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(text, std::regex("pool_block dump:\r\n  allocated_size = \\d+\r\n")));
  EXPECT_NE(text.find("  total_size = "), std::string::npos);

  if (c.access_violation)
    EXPECT_TRUE(std::regex_search(text, std::regex(c.access_violation))) << c.access_violation;
  else
    EXPECT_EQ(text.find("caused an access violation"), std::string::npos);
  EXPECT_TRUE(std::regex_search(text, std::regex("RIP:    0x[0-9a-f]{16}  RBP: 0x[0-9a-f]{16}  SegCs: 0x00000033\r\n")));
  EXPECT_TRUE(std::regex_search(text, std::regex("\r\nBytes at CS:EIP:\r\n([0-9a-f]{2} ){16}\r\n\r\nStack: \\[Ignore\\]")));
  EXPECT_NE(text.find("Module List: [Ignore]\r\n"), std::string::npos);

  // The dump: gdb opens it with the program and shows the faulting function on the stack.
  const std::string gdb = run_output(std::string("DEBUGINFOD_URLS= timeout 120 gdb -nx -batch -ex 'bt 30' '") +
                                     RQ_CRASH_HELPER + "' '" + (folder() / "CRASH.DMP").string() + "' 2>&1");
  EXPECT_NE(gdb.find(c.function), std::string::npos) << gdb;
  if (c.access_violation) {
    EXPECT_NE(gdb.find("Program terminated with signal SIGSEGV"), std::string::npos) << gdb;
  }

  // The reporter was started once, with the program's file name.
  ASSERT_TRUE(wait_for_lines(record(), 1, 10000));
  EXPECT_FALSE(wait_for_lines(record(), 2, 300));
  EXPECT_EQ(read_file(record()), std::string(RQ_CRASH_REPORTER_STANDIN) + "\tcrash_helper\n");
}

// An absolute XDG_STATE_HOME decides the folder; otherwise HOME/.local/state is used, and an
// explicit folder in the options overrides both.
TEST(CrashFolder, StateHomeOrHomeDecidesTheFolder) {
  struct folder_case {
    const char* state_home;  // null: unset
    const char* home;
    std::string expected;
  };
  const char* saved_state = std::getenv("XDG_STATE_HOME");
  const char* saved_home = std::getenv("HOME");
  // The values are copied because setenv may invalidate the pointers that getenv returned.
  const std::string keep_state = saved_state ? saved_state : "", keep_home = saved_home ? saved_home : "";
  const folder_case cases[] = {
      {"/s", "/h", "/s/Ravenquill/crash"},
      {nullptr, "/h", "/h/.local/state/Ravenquill/crash"},
      {"relative", "/h", "/h/.local/state/Ravenquill/crash"},  // not absolute: ignored
  };
  for (const folder_case& c : cases) {
    if (c.state_home)
      ::setenv("XDG_STATE_HOME", c.state_home, 1);
    else
      ::unsetenv("XDG_STATE_HOME");
    ::setenv("HOME", c.home, 1);
    EXPECT_EQ(Core_Common::crash_folder(), c.expected);
  }
  Core_Common::crash_handler_options_t given;
  given.folder = "/given";
  EXPECT_EQ(Core_Common::crash_folder(given), "/given");
  // Puts both variables back as they were found, so later tests see the caller's environment.
  if (saved_state)
    ::setenv("XDG_STATE_HOME", keep_state.c_str(), 1);
  else
    ::unsetenv("XDG_STATE_HOME");
  if (saved_home)
    ::setenv("HOME", keep_home.c_str(), 1);
  else
    ::unsetenv("HOME");
}

}  // namespace
