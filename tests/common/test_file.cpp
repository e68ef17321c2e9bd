// file_t errors, whole-file helpers and private atomic writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <functional>

#include "core/common/file.h"
#include "core/common/text.h"
#include "tests/common/tool_helpers.h"

using namespace Core_Common;
using namespace test_tools;

namespace {

std::wstring w(const std::string& s) { return utf8_to_wide(s); }

// Keeps only the permission bits (st_mode & 0777) so results compare directly with octal modes
// like 0600; a failed stat records a test failure and yields 0 from the zeroed struct.
unsigned mode_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

}  // namespace

TEST(File, HandleReadsWritesAndSizes) {
  temp_dir dir;
  const std::string path = dir.file("data.bin");
  file_t f;
  f.open_write(w(path));
  EXPECT_TRUE(f.is_open());
  f.write("hello world", 11);
  EXPECT_EQ(f.get_length(), 11u);
  // Shrinking from 11 to 5 bytes keeps "hello", and the following write shows the position follows
  // the new length.
  f.set_length(5);
  EXPECT_EQ(f.get_length(), 5u);
  f.write("!", 1);  // continues at the new end
  f.close();
  EXPECT_FALSE(f.is_open());
  EXPECT_EQ(read_file(path), "hello!");
  // A file created by open_write gets owner-only mode 0600.
  EXPECT_EQ(mode_of(path), 0600u);

  // The same file_t object is reopened after close; read is asked for 16 bytes but returns the 6
  // actually present.
  f.open_read(w(path));
  char buf[16] = {};
  EXPECT_EQ(f.read(buf, sizeof buf), 6u);
  EXPECT_EQ(std::string(buf, 6), "hello!");
}

TEST(File, FailuresThrowSystemErrorsNamingTheOperation) {
  temp_dir dir;
  write_file(dir.file("ro"), "abc");
  struct Case {
    const char* expected;
    std::function<void(file_t&)> action;
  };
  // Each case provokes one failing call: missing file, missing parent folder, reading a folder,
  // writing or resizing through a read-only handle, and seeking or sizing a handle never opened.
  const Case cases[] = {
      {"file_t::open", [&](file_t& f) { f.open_read(w(dir.file("missing"))); }},
      {"file_t::open", [&](file_t& f) { f.open_write(w(dir.file("no/such/folder/x"))); }},
      {"file_t::read", [&](file_t& f) { f.open_read(w(dir.path().string())); char c; f.read(&c, 1); }},
      {"file_t::write", [&](file_t& f) { f.open_read(w(dir.file("ro"))); f.write("x", 1); }},
      {"file_t::set_length", [&](file_t& f) { f.open_read(w(dir.file("ro"))); f.set_length(1); }},
      {"file_t::seek", [&](file_t& f) { f.seek_end(); }},
      {"file_t::get_length", [&](file_t& f) { f.get_length(); }},
  };
  for (const Case& c : cases) {
    file_t f;
    try {
      c.action(f);
      // Reached only when the action returned without throwing.
      ADD_FAILURE() << "no error for " << c.expected;
    } catch (const boost::system::system_error& e) {
      // The message must name the failing operation, and the carried error code must be non-zero.
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
      EXPECT_NE(e.code().value(), 0);
    }
  }
  // The rejected write and set_length on the read-only handle left the file's content unchanged.
  EXPECT_EQ(read_file(dir.file("ro")), "abc");
}

TEST(File, WholeFileHelpers) {
  temp_dir dir;
  const std::wstring path = w(dir.file("whole.txt"));
  std::vector<char> bytes{'x'};
  // errno is cleared first so the ENOENT check shows it was set by read_whole_file itself.
  errno = 0;
  EXPECT_FALSE(read_whole_file(path, bytes));
  EXPECT_EQ(errno, ENOENT);

  ASSERT_TRUE(write_whole_file(path, "first version", 13, false));
  ASSERT_TRUE(write_whole_file(path, "second", 6, false));
  std::string text;
  ASSERT_TRUE(read_whole_file(path, text));
  EXPECT_EQ(text, "second") << "a write without append replaces the whole content";
  ASSERT_TRUE(write_whole_file(path, "+more", 5, true));
  ASSERT_TRUE(read_whole_file(path, bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "second+more");

  // A zero-length write without append truncates the file to empty.
  ASSERT_TRUE(write_whole_file(path, "", 0, false));
  ASSERT_TRUE(read_whole_file(path, text));
  EXPECT_EQ(text, "");
  EXPECT_FALSE(read_whole_file(w(dir.path().string()), text)) << "a folder is not a file";
  EXPECT_FALSE(write_whole_file(w(dir.file("no/such/x")), "a", 1, false));
}

TEST(File, AtomicWriteIsPrivateCreatesFolderAndLeavesNoTemporaries) {
  temp_dir dir;
  const std::string folder = dir.file("Ravenquill/sub");
  const std::string path = folder + "/settings.xml";
  ASSERT_TRUE(write_file_atomic(w(path), "<a/>", 4));
  EXPECT_EQ(read_file(path), "<a/>");
  EXPECT_EQ(mode_of(path), 0600u);
  // write_file_atomic creates each missing folder of the path, "Ravenquill" and "sub", with mode
  // 0700.
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(dir.file("Ravenquill")), 0700u);

  // Loosening the mode first shows the replacement file is 0600 again regardless of the old file's
  // mode.
  chmod(path.c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(w(path), "<b>new</b>", 10));
  EXPECT_EQ(read_file(path), "<b>new</b>");
  EXPECT_EQ(mode_of(path), 0600u);
  // Only settings.xml may remain in the folder, so any temporary used for the write must be gone.
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(folder)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);

  write_file(dir.file("plain"), "x");
  // A path below a regular file cannot get its folder created, so the write fails; the empty path
  // fails too.
  EXPECT_FALSE(write_file_atomic(w(dir.file("plain") + "/inside.xml"), "y", 1));
  EXPECT_FALSE(write_file_atomic(L"", "y", 1));
}
