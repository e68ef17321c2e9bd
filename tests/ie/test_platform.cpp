// The platform layers: INI sections, the registry file, folders, item times, GUIDs, OS version.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>

#include "platform/config_folder.h"
#include "platform/favorites_location.h"
#include "platform/file_times.h"
#include "platform/guid.h"
#include "platform/ini_file.h"
#include "platform/native_path.h"
#include "platform/os_version.h"
#include "platform/registry.h"
#include "tests/ie/temp_dir.h"

namespace fs = std::filesystem;
using namespace Platform;
using rq_test::read_text;
using rq_test::TempDir;
using rq_test::write_text;

namespace {

// Converts a test path to the wide form that the Platform calls take, and every path passed below
// goes through it.
std::wstring w(const fs::path& p) { return from_native(p); }

// A shortcut as Windows writes it: BOM, CR LF, a property-store section first, extra keys.
const char kWindowsShortcut[] =
    "\xEF\xBB\xBF[{000214A0-0000-0000-C000-000000000046}]\r\n"
    "Prop3=19,2\r\n"
    "[InternetShortcut]\r\n"
    "URL=http://example.com/\r\n"
    "IDList=\r\n"
    "HotKey=0\r\n"
    "IconFile=http://example.com/favicon.ico\r\n"
    "IconIndex=1\r\n"
    "[Other]\r\n"
    "a=b\r\n";

}  // namespace

// Three spellings of one shortcut must give the same five key lines: the Windows form with BOM, CR
// LF and another section before the wanted one; an LF-only file; and a lower-case header with
// padded key, blank line and ';' comment. So the header match ignores case, keys are trimmed, and
// blank and comment lines are dropped.
TEST(IniFile, ReadsSectionFromWindowsAndLfOnlyFiles) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"windows.url", kWindowsShortcut},
      {"lf.url", "[InternetShortcut]\nURL=http://example.com/\nIDList=\nHotKey=0\nIconFile=http://example.com/favicon.ico\nIconIndex=1\n"},
      {"case.url", "[internetshortcut]\r\n  URL=http://example.com/  \r\n\r\n;comment\r\nIDList=\r\nHotKey=0\r\n"
                   "IconFile=http://example.com/favicon.ico\r\nIconIndex=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = tmp.path() / c.name;
    write_text(p, c.text);
    std::vector<std::wstring> lines;
    ASSERT_TRUE(read_ini_section(w(p), L"InternetShortcut", lines));
    std::vector<std::wstring> expected = {L"URL=http://example.com/", L"IDList=", L"HotKey=0",
                                          L"IconFile=http://example.com/favicon.ico", L"IconIndex=1"};
    EXPECT_EQ(lines, expected);
  }
  // Only the return value is checked in the failing calls, so what a failed read leaves in lines
  // is not relied on.
  std::vector<std::wstring> lines;
  // Not found covers a section absent from an existing file, a file that does not exist and a path
  // that is a folder.
  EXPECT_FALSE(read_ini_section(w(tmp.path() / "windows.url"), L"Missing", lines));
  EXPECT_FALSE(read_ini_section(w(tmp.path() / "nothing.url"), L"InternetShortcut", lines));
  EXPECT_FALSE(read_ini_section(w(tmp.path()), L"InternetShortcut", lines));  // a folder
  write_text(tmp.path() / "empty.url", "[InternetShortcut]\r\n\r\n[Next]\r\nx=1\r\n");
  // A header followed straight by the next header counts as not found, even though the section
  // name is present.
  EXPECT_FALSE(read_ini_section(w(tmp.path() / "empty.url"), L"InternetShortcut", lines));
}

// The last argument caps the section buffer. "a=" plus 100 x is 102 characters and "b=" plus 10200
// y is 10202, so with 10240 only the first line fits whole and it alone comes back. With 20000 all
// three lines fit.
TEST(IniFile, SectionBufferLimitEndsAtWholeLines) {
  TempDir tmp;
  fs::path p = tmp.path() / "big.ini";
  std::string text = "[S]\r\na=" + std::string(100, 'x') + "\r\nb=" + std::string(10200, 'y') + "\r\nc=1\r\n";
  write_text(p, text);
  std::vector<std::wstring> lines;
  ASSERT_TRUE(read_ini_section(w(p), L"S", lines, 10240));
  ASSERT_EQ(lines.size(), 1u);  // "b=..." does not fit whole, so it and what follows are not returned
  // The kept line is complete, not cut at the limit.
  EXPECT_EQ(lines[0].size(), 102u);
  ASSERT_TRUE(read_ini_section(w(p), L"S", lines, 20000));
  EXPECT_EQ(lines.size(), 3u);
}

// write_ini_section takes the new lines and a list of keys the section owns. The new lines replace
// the owned ones where the first of them stood, and keys it does not own keep their place and
// value. The BOM, the section before and the one after survive byte for byte. Description is owned
// but absent, so nothing is written for it.
TEST(IniFile, WritingOneSectionKeepsEverythingElse) {
  TempDir tmp;
  fs::path p = tmp.path() / "shortcut.url";
  write_text(p, kWindowsShortcut);
  ASSERT_TRUE(write_ini_section(w(p), L"InternetShortcut", {L"URL=http://example.org/", L"GUID={X}"},
                                {L"URL", L"GUID", L"Description"}));
  EXPECT_EQ(read_text(p),
            "\xEF\xBB\xBF[{000214A0-0000-0000-C000-000000000046}]\r\n"
            "Prop3=19,2\r\n"
            "[InternetShortcut]\r\n"
            "URL=http://example.org/\r\n"
            "GUID={X}\r\n"
            "IDList=\r\n"
            "HotKey=0\r\n"
            "IconFile=http://example.com/favicon.ico\r\n"
            "IconIndex=1\r\n"
            "[Other]\r\n"
            "a=b\r\n");
  // An owned key not written again disappears; a new section goes at the end.
  ASSERT_TRUE(write_ini_section(w(p), L"internetshortcut", {L"URL=http://example.net/"}, {L"GUID"}));
  // A section that is not in the file is appended. "[Ravenquill]" (12) + CR LF (2) + "k=v" (3) +
  // CR LF (2) gives the 19 characters that end the file.
  ASSERT_TRUE(write_ini_section(w(p), L"Ravenquill", {L"k=v"}, {}));
  std::string text = read_text(p);
  EXPECT_EQ(text.find("GUID="), std::string::npos);
  EXPECT_NE(text.find("[InternetShortcut]\r\nURL=http://example.net/\r\nIDList=\r\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 19), "[Ravenquill]\r\nk=v\r\n");
  // Every line ends with CR LF, also where the original had LF only.
  fs::path lf = tmp.path() / "lf.ini";
  // After a rewrite every line ends in CR LF, including those of the untouched section [A].
  write_text(lf, "[A]\nx=1\n[B]\ny=2\n");
  ASSERT_TRUE(write_ini_section(w(lf), L"B", {L"y=3"}, {}));
  EXPECT_EQ(read_text(lf), "[A]\r\nx=1\r\n[B]\r\ny=3\r\n");
}

// A value holding CR, LF or NUL could forge further lines or a header. Each is refused with the
// file left as it was, and a section name containing ']' is refused too.
TEST(IniFile, RefusesLineBreaksAndNeverWritesThroughLinks) {
  TempDir tmp;
  fs::path p = tmp.path() / "a.ini";
  write_text(p, "[S]\r\nx=1\r\n");
  for (const std::wstring& bad : {std::wstring(L"x=1\r\n[T]"), std::wstring(L"x=1\ny=2"), std::wstring(L"x=a\0b", 5)}) {
    EXPECT_FALSE(write_ini_section(w(p), L"S", {bad}, {}));
    EXPECT_EQ(read_text(p), "[S]\r\nx=1\r\n");
  }
  EXPECT_FALSE(write_ini_section(w(p), L"S]x", {L"x=2"}, {}));
  // A symbolic link is replaced by a file of its own; its target is not touched.
  fs::path outside = tmp.path() / "outside.ini";
  write_text(outside, "[S]\r\nsecret=1\r\n");
  fs::path link = tmp.path() / "link.ini";
  // Writing through link.ini turns the link itself into a regular file holding only the new
  // section, while outside.ini keeps its secret line.
  fs::create_symlink(outside, link);
  ASSERT_TRUE(write_ini_section(w(link), L"S", {L"x=2"}, {}));
  EXPECT_EQ(read_text(outside), "[S]\r\nsecret=1\r\n");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_text(link), "[S]\r\nx=2\r\n");
  std::vector<std::wstring> lines;
  fs::create_symlink(outside, tmp.path() / "link2.ini");
  // Reading refuses a symbolic link too, although its target holds the section.
  EXPECT_FALSE(read_ini_section(w(tmp.path() / "link2.ini"), L"S", lines));
  // A folder in the way is left alone.
  fs::create_directory(tmp.path() / "dir.ini");
  // A folder at the path makes the write fail rather than being removed.
  EXPECT_FALSE(write_ini_section(w(tmp.path() / "dir.ini"), L"S", {L"x=1"}, {}));
}

// Reads our output with Python's configparser in raw mode, with '=' as the only delimiter, case
// kept and the BOM tolerated. Spaces, '#' and percent escapes in values, the untouched keys, the
// other section and the brace-named section must all read back as written. It needs python3 on the
// path, and a non-zero exit status fails the test.
TEST(IniFile, ConfigParserReadsWhatWeWrite) {
  TempDir tmp;
  fs::path p = tmp.path() / "x.url";
  write_text(p, kWindowsShortcut);
  ASSERT_TRUE(write_ini_section(w(p), L"InternetShortcut",
                                {L"URL=http://example.org/a b?q=1#f", L"OriginalName=%E4%B8%AD%25", L"Created=1"}, {}));
  std::string script =
      "import configparser,sys\n"
      "c=configparser.RawConfigParser(delimiters=('=',))\n"
      "c.optionxform=str\n"
      "c.read(sys.argv[1],encoding='utf-8-sig')\n"
      "s=c['InternetShortcut']\n"
      "print(s['URL']+'|'+s['OriginalName']+'|'+s['Created']+'|'+s['IconIndex']+'|'+c['Other']['a']+'|'+"
      "c['{000214A0-0000-0000-C000-000000000046}']['Prop3'])\n";
  write_text(tmp.path() / "check.py", script);
  int status = 0;
  std::string out = rq_test::run_capture("python3 " + (tmp.path() / "check.py").string() + " " + p.string(), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "http://example.org/a b?q=1#f|%E4%B8%AD%25|1|1|b|19,2\n");
}

// ini_edit_section edits text, not files. Each change gives a key (matched without case), its
// whole new line and a removal flag. The table shows the rules: the BOM and line ending are kept,
// a new key follows the last changed key or opens the section, and a missing final line end stays
// missing. Duplicates of a changed key vanish, a missing section is appended in the file's style,
// an empty input gives CR LF, and only the first matching section is edited.
TEST(IniFile, EditingKeysInPlaceKeepsEveryOtherByte) {
  using Platform::ini_key_change_t;
  struct case_t {
    const char* name;
    std::string in;
    std::vector<ini_key_change_t> changes;
    std::string out;
  };
  const std::vector<case_t> table = {
      {"crlf, change one, add one after it", "[A]\r\nURL=x\r\nHotKey=0\r\n[B]\r\nk=v\r\n",
       {{"url", "URL=y", false}, {"GUID", "GUID={1}", false}}, "[A]\r\nURL=y\r\nGUID={1}\r\nHotKey=0\r\n[B]\r\nk=v\r\n"},
      {"lf with bom", "\xEF\xBB\xBF[A]\nIDList=\nURL=x\n\n[P]\nProp3=19,11\n", {{"URL", "URL=z", false}},
       "\xEF\xBB\xBF[A]\nIDList=\nURL=z\n\n[P]\nProp3=19,11\n"},
      {"no final line end, key added first", "[A]\r\nURL=x", {{"GUID", "GUID={2}", false}}, "[A]\r\nGUID={2}\r\nURL=x"},
      {"no final line end, changed last line", "[A]\r\nk=v\r\nURL=x", {{"URL", "URL=y", false}, {"GUID", "GUID={2}", false}},
       "[A]\r\nk=v\r\nURL=y\r\nGUID={2}"},
      {"duplicates go, removal", "[A]\nTag=a\nURL=x\nTag=b\nKeep=1\n", {{"Tag", "", true}, {"URL", "URL=x2", false}},
       "[A]\nURL=x2\nKeep=1\n"},
      {"missing section added at the end", "[Other]\nk=v", {{"URL", "URL=u", false}}, "[Other]\nk=v\n[A]\nURL=u\n"},
      {"new file", "", {{"URL", "URL=u", false}, {"GUID", "GUID={3}", false}}, "[A]\r\nURL=u\r\nGUID={3}\r\n"},
      {"only the first section of that name", "[A]\r\nURL=1\r\n[a]\r\nURL=2\r\n", {{"URL", "URL=3", false}},
       "[A]\r\nURL=3\r\n[a]\r\nURL=2\r\n"},
  };
  // Whole outputs are compared, so any stray byte outside the edited keys fails the case.
  for (const auto& c : table) EXPECT_EQ(Platform::ini_edit_section(c.in, "A", c.changes), c.out) << c.name;
}

// A file replaced from what a read saw: only while it is still that file, and never a part of it.
TEST(IniFile, ReplacingAFileAsReadLeavesAnythingChangedSinceAlone) {
  // meanwhile runs between the statx snapshot and the call to replace_seen_file_at. result is the
  // return expected: 0 when the file is replaced, EAGAIN in every case where the path changed.
  struct case_t {
    const char* name;
    std::function<void(const fs::path&)> meanwhile;  // what happens between the read and the replace
    int result;
    std::function<void(const fs::path&)> check;      // the file (or what stands there) afterwards
  };
  // Identical bytes written again still count as a change, so the content alone does not decide
  // whether the replace goes ahead.
  const case_t cases[] = {
      {"unchanged", [](const fs::path&) {}, 0,
       [](const fs::path& p) { EXPECT_EQ(read_text(p), "[S]\r\nx=1\r\ny=2\r\n"); }},
      {"written again", [](const fs::path& p) { write_text(p, "[S]\r\nx=9\r\n"); }, EAGAIN,
       [](const fs::path& p) { EXPECT_EQ(read_text(p), "[S]\r\nx=9\r\n"); }},
      {"same bytes written again", [](const fs::path& p) { write_text(p, "[S]\r\nx=1\r\n"); }, EAGAIN,
       [](const fs::path& p) { EXPECT_EQ(read_text(p), "[S]\r\nx=1\r\n"); }},
      {"made read-only", [](const fs::path& p) { ::chmod(p.c_str(), 0444); }, EAGAIN,
       [](const fs::path& p) { EXPECT_EQ(read_text(p), "[S]\r\nx=1\r\n"); }},
      {"replaced by another file",
       [](const fs::path& p) {
         // Written beside the file and renamed over it, so the name now leads to another inode.
         write_text(p.string() + ".other", "[S]\r\nother=1\r\n");
         fs::rename(p.string() + ".other", p);
       },
       EAGAIN, [](const fs::path& p) { EXPECT_EQ(read_text(p), "[S]\r\nother=1\r\n"); }},
      {"removed", [](const fs::path& p) { fs::remove(p); }, EAGAIN,
       [](const fs::path& p) { EXPECT_FALSE(fs::exists(fs::symlink_status(p))); }},
      {"replaced by a link",
       [](const fs::path& p) {
         // The link points at target.ini, and the check confirms that file still reads "[T]\r\n",
         // so the replace neither followed nor removed the link.
         fs::remove(p);
         fs::create_symlink(p.parent_path() / "target.ini", p);
       },
       EAGAIN,
       [](const fs::path& p) {
         EXPECT_TRUE(fs::is_symlink(p));
         EXPECT_EQ(read_text(p.parent_path() / "target.ini"), "[T]\r\n");
       }},
      {"replaced by a folder",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       EAGAIN, [](const fs::path& p) { EXPECT_TRUE(fs::is_directory(p)); }},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path p = tmp.path() / "a.url";
    write_text(p, "[S]\r\nx=1\r\n");
    write_text(tmp.path() / "target.ini", "[T]\r\n");
    ::chmod(p.c_str(), 0640);
    // The snapshot does not follow links, so it describes whatever stands at the path itself.
    struct statx seen {};
    ASSERT_EQ(::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &seen), 0);
    // A write within the same tick of the file system's clock would leave the times as they were:
    // the change comes once that clock has moved on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // A throwaway probe is written and stat'ed until its mtime differs from the snapshot. Only
    // then can a change in the meanwhile step show up in the times. It gives up after five
    // seconds.
    for (struct statx probe {};;) {
      write_text(tmp.path() / "probe", "");
      ASSERT_EQ(::statx(AT_FDCWD, (tmp.path() / "probe").c_str(), 0, STATX_BASIC_STATS, &probe), 0);
      if (probe.stx_mtime.tv_sec != seen.stx_mtime.tv_sec || probe.stx_mtime.tv_nsec != seen.stx_mtime.tv_nsec) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    }
    // Removed so the later listing shows only names the replace could leave behind.
    fs::remove(tmp.path() / "probe");
    c.meanwhile(p);
    // The replace works relative to this open folder and a bare name, not a full path.
    const int dir = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    // modified is the mtime to stamp on the new file, and written receives the statx of what ends
    // up at the path.
    const struct timespec modified {1262304000, 0};
    struct statx written {};
    EXPECT_EQ(replace_seen_file_at(dir, "a.url", "[S]\r\nx=1\r\ny=2\r\n", seen, &modified, &written), c.result);
    ::close(dir);
    c.check(p);
    // No new file is left beside it, whatever happened.
    std::set<std::string> names, expected{"target.ini"};
    for (const auto& e : fs::directory_iterator(tmp.path())) names.insert(e.path().filename().string());
    if (fs::exists(fs::symlink_status(p))) expected.insert("a.url");
    EXPECT_EQ(names, expected);
    // Only the successful case is examined further.
    if (c.result != 0) continue;
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The 0640 mode is kept, mtime is exactly the one asked for, and written matches stat's inode
    // and size. The new inode differs from the one seen, so the file was swapped in rather than
    // rewritten in place.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1262304000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    EXPECT_EQ(written.stx_ino, st.st_ino);
    EXPECT_NE(written.stx_ino, seen.stx_ino);
    EXPECT_EQ(written.stx_size, static_cast<uint64_t>(st.st_size));
  }
}

// registry_t keeps keys and values in the file given at construction. Key paths and value names
// compare without case, a trailing backslash is ignored, and a parent of a written key counts as
// existing.
TEST(Registry, ValuesKeysAndSubKeys) {
  TempDir tmp;
  registry_t reg(w(tmp.path() / "registry.ini"));
  const std::wstring toolbar = L"HKEY_CURRENT_USER\\Software\\Microsoft\\Internet Explorer\\Toolbar";
  std::wstring value;
  EXPECT_FALSE(reg.key_exists(toolbar));
  EXPECT_FALSE(reg.read_string(toolbar, L"LinksFolderName", value));
  ASSERT_TRUE(reg.write_string(toolbar, L"LinksFolderName", L"Liens"));
  EXPECT_TRUE(reg.key_exists(L"hkey_current_user\\software\\microsoft\\internet explorer\\toolbar\\"));
  EXPECT_TRUE(reg.key_exists(L"HKEY_CURRENT_USER\\Software"));  // a parent of a key exists
  ASSERT_TRUE(reg.read_string(toolbar, L"linksfoldername", value));
  EXPECT_EQ(value, L"Liens");

  // Texts that would break a line-based file come back exactly.
  struct Case {
    // Empty and "@" names, '=', brackets, ';', '%', CR LF, padding spaces and non-ASCII text must
    // all round-trip exactly, whatever form the file stores them in.
    std::wstring name, value;
  } cases[] = {{L"", L"default"},           {L"@", L"at"},         {L"a=b", L"c=d"},
               {L"spaces", L"  padded  "},  {L"percent", L"100%25%"}, {L"lines", L"one\r\ntwo\n[three]"},
               {L";semi", L"\u4e2d\u6587"}, {L"[x]", L"]"}};
  for (const auto& c : cases) ASSERT_TRUE(reg.write_string(L"HKEY_LOCAL_MACHINE\\K", c.name, c.value));
  for (const auto& c : cases) {
    ASSERT_TRUE(reg.read_string(L"HKEY_LOCAL_MACHINE\\K", c.name, value)) << Platform::wide_to_utf8_lenient(c.name);
    EXPECT_EQ(value, c.value);
  }
  // All eight names are listed, so the empty name is a value of its own.
  EXPECT_EQ(reg.value_names(L"HKEY_LOCAL_MACHINE\\K").size(), std::size(cases));

  ASSERT_TRUE(reg.write_string(L"HKEY_LOCAL_MACHINE\\K\\Sub1", L"v", L"1"));
  ASSERT_TRUE(reg.create_key(L"HKEY_LOCAL_MACHINE\\K\\Sub2\\Deeper"));
  // sub_keys gives direct children by name only. Sub1 exists through a value and Sub2 only through
  // create_key, while Deeper is not listed.
  EXPECT_EQ(reg.sub_keys(L"HKEY_LOCAL_MACHINE\\K"), (std::vector<std::wstring>{L"Sub1", L"Sub2"}));
  EXPECT_TRUE(reg.delete_value(L"HKEY_LOCAL_MACHINE\\K", L"a=b"));
  EXPECT_FALSE(reg.delete_value(L"HKEY_LOCAL_MACHINE\\K", L"a=b"));
  EXPECT_FALSE(reg.value_exists(L"HKEY_LOCAL_MACHINE\\K", L"a=b"));
  // Deleting a key removes its whole subtree. A second delete of the key, or of a value already
  // gone, returns false.
  EXPECT_TRUE(reg.delete_key(L"HKEY_LOCAL_MACHINE\\K"));
  EXPECT_FALSE(reg.key_exists(L"HKEY_LOCAL_MACHINE\\K\\Sub2\\Deeper"));
  EXPECT_FALSE(reg.delete_key(L"HKEY_LOCAL_MACHINE\\K"));
  EXPECT_TRUE(reg.read_string(toolbar, L"LinksFolderName", value));  // other keys stay

  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "registry.ini").c_str(), &st), 0);
  // The registry file is owner-only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// XDG_CONFIG_HOME is followed only when absolute, otherwise HOME/.config is used. Favourites
// default to HOME/Favorites, and RAVENQUILL_FAVORITES overrides that, including a non-ASCII name.
TEST(Folders, ConfigAndFavouritesLocations) {
  TempDir tmp;
  ::setenv("HOME", tmp.path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("RAVENQUILL_FAVORITES");
  EXPECT_EQ(config_folder(), w(tmp.path() / ".config" / "Ravenquill"));
  EXPECT_EQ(favorites_folder_path(), w(tmp.path() / "Favorites"));
  EXPECT_EQ(default_registry_file(), w(tmp.path() / ".config" / "Ravenquill" / "registry.ini"));
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  EXPECT_EQ(config_folder(), w(tmp.path() / ".config" / "Ravenquill"));
  ::setenv("XDG_CONFIG_HOME", (tmp.path() / "xdg").c_str(), 1);
  ::setenv("RAVENQUILL_FAVORITES", (tmp.path() / "Fav\xE4\xB8\xAD").c_str(), 1);
  EXPECT_EQ(config_folder(), w(tmp.path() / "xdg" / "Ravenquill"));
  EXPECT_EQ(favorites_folder_path(), w(tmp.path()) + L"/Fav\u4e2d");
  // Computing paths creates nothing; ensure_config_folder creates the folder, with mode 0700.
  EXPECT_FALSE(fs::exists(tmp.path() / "xdg"));
  ASSERT_EQ(ensure_config_folder(), w(tmp.path() / "xdg" / "Ravenquill"));
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "xdg" / "Ravenquill").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The default registry file is created inside it, owner-only.
  EXPECT_TRUE(registry_t().write_string(L"HKEY_CURRENT_USER\\X", L"v", L"1"));
  EXPECT_TRUE(fs::exists(tmp.path() / "xdg" / "Ravenquill" / "registry.ini"));
}

// Invalid UTF-8 becomes U+FFFD per bad byte: one for 0xFF, two for the overlong C0 80 and three
// for the encoded surrogate. A four-byte character outside the BMP converts back intact, and
// to_native yields the UTF-8 bytes.
TEST(NativePath, NamesThatAreNotUtf8StillConvert) {
  EXPECT_EQ(utf8_to_wide_lenient("a\xE4\xB8\xAD" "b"), L"a\u4e2db");
  EXPECT_EQ(utf8_to_wide_lenient("a\xFF" "b\xC0\x80"), L"a\uFFFDb\uFFFD\uFFFD");
  EXPECT_EQ(utf8_to_wide_lenient("\xED\xA0\x80"), L"\uFFFD\uFFFD\uFFFD");  // an encoded surrogate
  EXPECT_EQ(wide_to_utf8_lenient(L"\U0001F600x"), "\xF0\x9F\x98\x80x");
  EXPECT_EQ(to_native(L"/tmp/\u4e2d").native(), "/tmp/\xE4\xB8\xAD");
}

// Times count 100-nanosecond ticks, 10000000 per second, from an origin that puts the Unix epoch
// at filetime_unix_epoch. The created time may be at most one second after modified.
TEST(ItemTimes, ModifiedTimeIsSetAndAccessTimeKept) {
  TempDir tmp;
  fs::path p = tmp.path() / "f.url";
  write_text(p, "x");
  item_times_t before;
  ASSERT_TRUE(read_item_times(w(p), before));
  EXPECT_GT(before.created, filetime_unix_epoch);
  EXPECT_LE(before.created, before.modified + 10000000);
  const uint64_t when = filetime_unix_epoch + 1262304000ULL * 10000000ULL;  // 2010-01-01
  ASSERT_TRUE(write_item_times(w(p), 1, when));
  item_times_t after;
  ASSERT_TRUE(read_item_times(w(p), after));
  EXPECT_EQ(after.modified, when);
  // Setting the modified time must leave the access time as it was.
  EXPECT_EQ(after.accessed, before.accessed);
  // Zero leaves the time alone; folders work the same; a missing item fails.
  ASSERT_TRUE(write_item_times(w(p), 0, 0));
  ASSERT_TRUE(read_item_times(w(p), after));
  EXPECT_EQ(after.modified, when);
  ASSERT_TRUE(write_item_times(w(tmp.path()), 0, when));
  ASSERT_TRUE(read_item_times(w(tmp.path()), after));
  EXPECT_EQ(after.modified, when);
  // A missing item fails both the write and the read.
  EXPECT_FALSE(write_item_times(w(tmp.path() / "missing"), 0, when));
  EXPECT_FALSE(read_item_times(w(tmp.path() / "missing"), after));
}

// 2000 fresh GUIDs must all differ and use the braced 38-character upper-case hex form, with
// hyphens at indexes 9, 14, 19 and 24.
TEST(Guid, RegistryFormWithVersionFourBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    guid_bytes_t g{};
    ASSERT_TRUE(new_guid(g));
    std::string t = guid_to_text(g);
    ASSERT_EQ(t.size(), 38u);
    ASSERT_EQ(t.front(), '{');
    ASSERT_EQ(t.back(), '}');
    for (size_t k = 1; k < 37; ++k) {
      if (k == 9 || k == 14 || k == 19 || k == 24) {
        ASSERT_EQ(t[k], '-') << t;
      } else {
        ASSERT_TRUE((t[k] >= '0' && t[k] <= '9') || (t[k] >= 'A' && t[k] <= 'F')) << t;
      }
    }
    // Index 15 opens the third group and must be 4. Index 20 opens the fourth group, whose top two
    // bits 10 allow only 8, 9, A or B.
    EXPECT_EQ(t[15], '4') << t;
    EXPECT_NE(std::string("89AB").find(t[20]), std::string::npos) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 2000u);
  // The first three groups print as little-endian numbers, as the Windows record does.
  guid_bytes_t fixed = {0x1E, 0x4C, 0x30, 0xA1, 0xED, 0x50, 0x52, 0x4D, 0xA1, 0xE5, 0x0C, 0xB9, 0x0C, 0x97, 0x94, 0x88};
  EXPECT_EQ(guid_to_text(fixed), "{A1304C1E-50ED-4D52-A1E5-0CB90C979488}");
}

// Off Windows, code is 0 and name is empty. version has three dot-separated parts, and full is
// that text in parentheses after a leading space.
TEST(OsVersion, NoWindowsCodeButAVersionText) {
  os_version_t v = os_version();
  EXPECT_EQ(v.code, 0);
  EXPECT_TRUE(v.name.empty());
  ASSERT_FALSE(v.version.empty());
  EXPECT_EQ(std::count(v.version.begin(), v.version.end(), L'.'), 2);
  EXPECT_EQ(v.full, L" (" + v.version + L")");
}
