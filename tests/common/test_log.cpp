// Activity log (line format, trim and restart rules, switch, unwritable folder) and the core log.
#include <gtest/gtest.h>
#include <sys/stat.h>


#include "core/common/log.h"
#include "core/common/text.h"
#include "tests/common/tool_helpers.h"

using namespace Core_Common;
using namespace test_tools;

namespace {

class ActivityLogTest : public ::testing::Test {
protected:
  // The log file sits in this test's own temporary folder, so every test starts without one.
  std::string log_path() const { return dir.file("ravenquill.log"); }
  // The switch lambda captures this and reads enabled each time it is called, so a test can change
  // enabled after the log is built and the log sees the new value.
  ActivityLog make_log() { return ActivityLog(utf8_to_wide(log_path()), [this] { return enabled; }); }

  // Lines of 100 bytes ("L" + number + padding + CR LF) up to exactly size bytes.
  static std::string lines_of_size(size_t size) {
    // Example: size 250 gives two 100-byte lines (200 bytes), then 50 '+' bytes with no line end;
    // 1048577 gives 10485 lines (1048500 bytes) and 77 '+'.
    std::string s;
    s.reserve(size);
    int n = 0;
    while (s.size() + 100 <= size) {
      std::string line = "L" + std::to_string(n++);
      // Pads "L" plus the number with dots to 98 bytes, so CR LF makes each line exactly 100 bytes
      // and line starts fall on multiples of 100.
      line.resize(98, '.');
      s += line + "\r\n";
    }
    s.append(size - s.size(), '+');
    return s;
  }

  // The one new line: "[YYYY-MM-DD HH:MM:SS] message" CR LF.
  static void expect_stamped_line(const std::string& line, const std::string& message) {
    // A 'd' marks a position that must hold a digit; every other character must match exactly.
    const std::string shape = "[dddd-dd-dd dd:dd:dd] ";
    // The exact length check, 22 for the stamp plus the message plus 2 for CR LF, also rejects any
    // second line after the expected one.
    bool ok = line.size() == shape.size() + message.size() + 2;
    for (size_t i = 0; ok && i < shape.size(); ++i)
      ok = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
    ok = ok && line.compare(shape.size(), std::string::npos, message + "\r\n") == 0;
    EXPECT_TRUE(ok) << "line: " << line;
  }

  temp_dir dir;
  bool enabled = true;
};

}  // namespace

TEST_F(ActivityLogTest, AppendsStampedLinesWithCrLfInAPrivateFile) {
  ActivityLog log = make_log();
  log.write_line(L"Sync started");
  log.write_line(L"Caf\u00e9 \u4e2d");
  log.write_line(L"");  // nothing for an empty message
  const std::string content = read_file(log_path());
  // The second expected line runs to the end of the file, so the length check in
  // expect_stamped_line proves the empty message added nothing.
  size_t first_end = content.find("\r\n") + 2;
  expect_stamped_line(content.substr(0, first_end), "Sync started");
  // The wide text arrives in the file as UTF-8 bytes.
  expect_stamped_line(content.substr(first_end), "Caf\xc3\xa9 \xe4\xb8\xad");
  struct stat st{};
  ASSERT_EQ(stat(log_path().c_str(), &st), 0);
  // Only the owner may read and write the new file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ActivityLogTest, SwitchedOffOrWithoutPathWritesNothing) {
  enabled = false;
  // With the switch off, no file is even created.
  make_log().write_line(L"hidden");
  EXPECT_FALSE(std::filesystem::exists(log_path()));
  enabled = true;
  // An empty path needs no switch check to write nothing.
  ActivityLog no_path(L"", [] { return true; });
  no_path.write_line(L"nowhere");  // must simply return
  // A null switch callback counts as off.
  ActivityLog no_switch(utf8_to_wide(log_path()), nullptr);
  no_switch.write_line(L"no switch");
  EXPECT_FALSE(std::filesystem::exists(log_path()));
}

TEST_F(ActivityLogTest, SizeRules) {
  struct Case {
    const char* what;
    std::string before;
    size_t kept_from;  // offset in before of what stays, npos: nothing stays
  };
  // The three sizes sit at and just past 1 MiB and at 10 MiB, on either side of the trim and
  // restart limits.
  const std::string one_mib = lines_of_size(1048576);
  const std::string one_mib_plus = lines_of_size(1048577);
  const std::string ten_mib = lines_of_size(10485760);
  // Holds no CR LF at all, so trimming has no line boundary to cut at.
  const std::string no_line_ends(1048600, 'x');
  const size_t npos = std::string::npos;
  // Example for 1 MiB + 1: offset 1013760 falls inside the line spanning 1013700 to 1013799, whose
  // CR LF is at 1013798, so the kept part starts at 1013800.
  const Case cases[] = {
      {"exactly 1 MiB: appended", one_mib, 0},
      {"1 MiB + 1: trimmed after the first CR LF at or after 1013760", one_mib_plus,
       one_mib_plus.find("\r\n", 1013760) + 2},
      {"exactly 10 MiB: still trimmed", ten_mib, ten_mib.find("\r\n", 1013760) + 2},
      {"above 10 MiB: restarted", ten_mib + "x", npos},
      {"no line end past the offset: everything dropped", no_line_ends, npos},
  };
  for (const Case& c : cases) {
    // Each case overwrites the file, then a freshly built log appends one line.
    write_file(log_path(), c.before);
    make_log().write_line(L"new line");
    const std::string after = read_file(log_path());
    const std::string kept = c.kept_from == npos ? "" : c.before.substr(c.kept_from);
    ASSERT_GE(after.size(), kept.size()) << c.what;
    EXPECT_TRUE(after.compare(0, kept.size(), kept) == 0) << c.what;
    // Whatever was kept must be followed by exactly one stamped line and nothing more.
    expect_stamped_line(after.substr(kept.size()), "new line");
    if (c.kept_from != 0 && c.kept_from != npos) {
      // At a trimmed line boundary, the kept text starts with the 'L' of a padded line.
      EXPECT_EQ(after[0], 'L') << c.what << ": the trimmed file starts at a line boundary";
      EXPECT_EQ(c.before.substr(c.kept_from - 2, 2), "\r\n");
      EXPECT_GE(c.kept_from - 2, 1013760u);
    }
  }
}

TEST_F(ActivityLogTest, UnwritableFolderDoesNotStopTheCaller) {
  // A regular file where the folder should be: no one, root included, can create the log there.
  write_file(dir.file("not_a_folder"), "x");
  // Every write under this path fails, because its parent is a regular file.
  ActivityLog log(utf8_to_wide(dir.file("not_a_folder") + "/ravenquill.log"), [] { return true; });
  log.write_line(L"lost line");
  log.write_line(L"another");
  // The failed writes leave the blocking file as it was.
  EXPECT_EQ(read_file(dir.file("not_a_folder")), "x");
}

namespace {

struct recording_callback : InterfaceLogCallback {
  // Keeps a pointer to a vector owned by the test, which must outlive any dispatch to this
  // callback.
  explicit recording_callback(std::vector<std::string>* lines) : lines(lines) {}
  void on_log(const std::string& line) override { lines->push_back(line); }
  std::vector<std::string>* lines;
};

class CoreLogTest : public ::testing::Test {
protected:
  // The core log is module state shared by every test in the process, so each test builds it anew.
  void SetUp() override { log_module_init(); }
  void TearDown() override {
    // The switch is turned off before release, so the next test again starts with it off, as
    // MasterSwitchOffProducesNothing needs.
    set_log_master_switch(false);
    log_module_release();
  }
  std::vector<std::string> lines;
};

}  // namespace

TEST_F(CoreLogTest, MasterSwitchOffProducesNothing) {
  log_add_callback(new recording_callback(&lines));
  // The master switch was never turned on in this test.
  log("quiet", LOG_NORMAL, LOG_CORE);
  EXPECT_TRUE(lines.empty());
}

TEST_F(CoreLogTest, SwitchedOnDispatchesToEveryCallbackUntilRemoved) {
  std::vector<std::string> second;
  log_add_callback(new recording_callback(&lines));
  log_add_callback(new recording_callback(&second));
  set_log_master_switch(true);
  log("connected", LOG_WARNING, LOG_SOCKET_TCP);
  // Level 4, category 35 and the negative values are all out of range; none of them reaches a
  // callback, leaving only the one line below.
  log("bad level", 4, LOG_CORE);
  log("bad category", LOG_NORMAL, 35);
  log("negative", -1, -1);
  ASSERT_EQ(lines.size(), 1u);
  // Each registered callback receives the same formatted line.
  EXPECT_EQ(second, lines);
  EXPECT_NE(lines[0].find("[SOCKET_TCP]"), std::string::npos);
  EXPECT_NE(lines[0].find("[WARNING]"), std::string::npos);
  // The formatted line carries the category and level in brackets and ends in CR LF.
  EXPECT_NE(lines[0].find("connected\r\n"), std::string::npos);
  log_remove_all_callbacks();
  log("after removal", LOG_ERROR, LOG_SOFT_UPDATE);
  EXPECT_EQ(lines.size(), 1u);
  // Releasing the module inside the test leaves no log object, so later adds and logs have nothing
  // to reach.
  log_module_release();
  log_add_callback(new recording_callback(&lines));  // no log object: dropped
  log("no log", LOG_ERROR, LOG_CORE);
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_FALSE(log_module_exists());
}

TEST_F(CoreLogTest, FileCallbackStartsFreshAndStopsAtItsLimit) {
  temp_dir dir;
  const std::string path = dir.file("host.log");
  write_file(path, "old content");
  // The 120-byte limit holds only a few lines, and opening the file empties its earlier content.
  auto* cb = new InterfaceLogCallbackFile(utf8_to_wide(path), 120);
  EXPECT_TRUE(cb->opened());
  EXPECT_EQ(read_file(path), "");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  log_add_callback(cb);
  set_log_master_switch(true);
  // Ten lines exceed the limit; the first is kept and writing stops before the last.
  for (int i = 0; i < 10; ++i) log("line " + std::to_string(i), LOG_NORMAL, LOG_CORE);
  const std::string content = read_file(path);
  EXPECT_LE(content.size(), 120u);
  EXPECT_NE(content.find("line 0\r\n"), std::string::npos);
  EXPECT_EQ(content.find("line 9"), std::string::npos);

  // The folder does not exist, so opening fails; on_log on the unopened callback must still return
  // quietly.
  InterfaceLogCallbackFile nowhere(utf8_to_wide(dir.file("missing/dir/x.log")), 100);
  EXPECT_FALSE(nowhere.opened());
  nowhere.on_log("ignored");
}
