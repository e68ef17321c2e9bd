// Writing a tree changes only what differs: files keep what is not ours, unchanged items are not
// touched, renamed items are renamed, and what the user changed after the read is left alone.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include "core/bookmarks/bookmark_xml.h"
#include "core/bookmarks/url_forms.h"
#include "core/common/text.h"
#include "tests/ie/fav_fixture.h"

using namespace rq_test;
using namespace Tray_IE;

namespace {

// The file without the lines of the keys the store owns (IconFile is the shell's too and stays).
std::string without_our_keys(const std::string& text) {
  static const std::set<std::string> ours = {"url", "guid", "originalname", "filename", "description", "keyword", "tag", "created", "modified"};
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without a newline runs to the end of the text and is kept as it is, so an open
    // end like "HotKey=0" still compares.
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    std::string line = text.substr(start, end - start);
    size_t eq = line.find('=');
    std::string key = eq == std::string::npos ? std::string() : line.substr(0, eq);
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ours.count(key) == 0) out += line;
    start = end;
  }
  return out;
}

BookmarkNode* menu_of(BookmarkNode& t) { return t.find_child(Core_Bookmarks::kGuidMenu); }

// Returns the first child whose name matches exactly, or null when no child matches.
BookmarkNode* child_named(BookmarkNode& folder, const std::wstring& name) {
  for (auto& c : folder.children)
    if (c.name == name) return &c;
  return nullptr;
}

// Reads the URL with Python's configparser: utf-8-sig accepts a leading BOM, interpolation is off,
// and strict=False allows repeated sections such as a second [DEFAULT]. print adds a newline,
// which is why callers append "\n". Because stderr is merged into the output, a parse error shows
// up in the compared text.
std::string configparser_url(const fs::path& file) {
  std::string cmd = "python3 -c \"import configparser,sys; c=configparser.ConfigParser(interpolation=None, strict=False); "
                    "c.read(sys.argv[1], encoding='utf-8-sig'); print(c['InternetShortcut']['url'])\" '" + file.string() + "' 2>&1";
  return run_capture(cmd);
}

// Inode, modification time in nanoseconds and mode are enough to tell an untouched entry from one
// that was rewritten or replaced.
struct stat_t {
  ino_t ino;
  int64_t mtime_ns;
  mode_t mode;
};

std::map<std::string, stat_t> stats(const fs::path& root) {
  std::map<std::string, stat_t> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // For example, tv_sec 2 and tv_nsec 5 give 2000000005.
    out[it->path().string()] = stat_t{st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, st.st_mode};
  }
  return out;
}

// Watches every folder below root for changes (not for reads).
class Watch {
public:
  // IN_NONBLOCK lets events() stop once the queue is empty instead of blocking. Only the root and
  // the real subfolders that exist at construction are watched: symlinked folders are skipped and
  // folders made later are not watched. The mask holds no access or open events, so reads by the
  // store raise nothing.
  explicit Watch(const fs::path& root) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    add(root);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_directory() && !it->is_symlink()) add(it->path());
  }
  ~Watch() { ::close(fd_); }
  // mask -> count of the events so far.
  std::vector<std::pair<uint32_t, std::string>> events() {
    std::vector<std::pair<uint32_t, std::string>> out;
    // Aligned so that each inotify_event header cast from the buffer is properly aligned.
    alignas(struct inotify_event) char buf[65536];
    for (;;) {
      // Reads until the non-blocking read returns nothing, which drains every event queued so far.
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<struct inotify_event*>(p);
        // len is zero for events on a watched folder itself, and those get an empty name.
        out.emplace_back(e->mask, e->len > 0 ? std::string(e->name) : std::string());
        // Each record is its header followed by len name bytes, so this steps to the next record.
        p += sizeof(struct inotify_event) + e->len;
      }
    }
    return out;
  }

private:
  void add(const fs::path& p) {
    ::inotify_add_watch(fd_, p.c_str(), IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  int fd_ = -1;
};

// Counts the events that share any bit with mask.
size_t count_mask(const std::vector<std::pair<uint32_t, std::string>>& ev, uint32_t mask) {
  size_t n = 0;
  for (const auto& e : ev)
    if ((e.first & mask) != 0) ++n;
  return n;
}

}  // namespace

TEST_F(FavouritesTest, ShellWrittenShortcutsKeepEverythingThatIsNotOurs) {
  struct shortcut_t {
    const char* name;
    std::string text;
  };
  // This line has no '=', so without_our_keys keeps it and the check proves that the write kept
  // the section.
  const std::string prop = "[{000214A0-0000-0000-C000-000000000046}]";
  // The four files vary the line endings, the BOM, the order of sections, comment lines and a
  // missing final newline.
  const std::vector<shortcut_t> table = {
      {"crlf", "[DEFAULT]\r\nBASEURL=http://crlf.example/\r\n[InternetShortcut]\r\nURL=http://crlf.example/\r\nIDList=\r\n"
               "IconFile=http://crlf.example/favicon.ico\r\nIconIndex=1\r\nHotKey=0\r\n" + prop + "\r\nProp3=19,11\r\n"},
      {"lf-bom", "\xEF\xBB\xBF[InternetShortcut]\nURL=https://lf.example/a?b=c\nWorkingDirectory=C:\\Users\\me\nShowCommand=7\n"
                 "IconIndex=0\n\n" + prop + "\nProp3=19,2\nProp5=3,0\n"},
      {"crlf-bom-open-end", "\xEF\xBB\xBF" + prop + "\r\nProp3=19,11\r\n; a comment\r\n[InternetShortcut]\r\nIDList=\r\n"
                            "URL=http://open.example/\r\nHotKey=0"},
      {"lf-no-bom", "[InternetShortcut]\nURL=http://plain.example/\nIconFile=C:\\icons\\x.ico\nIconIndex=3\n[DEFAULT]\nBASEURL=http://plain.example/\n"},
  };
  for (const auto& s : table) {
    write_text(fav / (std::string(s.name) + ".url"), s.text);
    ::chmod((fav / (std::string(s.name) + ".url")).c_str(), 0640);
  }
  BookmarkNode tree;
  ASSERT_TRUE(read_favourites(tree));
  ASSERT_EQ(menu_of(tree)->children.size(), table.size());
  // First sync: the folder's own tree comes back and gains its metadata.
  ASSERT_TRUE(write_favourites(tree));
  // Each check needs four things: every line that is not the store's own key is unchanged, a GUID
  // was added, the mode is still 0640, and configparser reads the expected URL.
  auto check = [&](const char* step, const std::string& file_name, const std::string& original, const std::string& url) {
    SCOPED_TRACE(std::string(step) + " " + file_name);
    fs::path p = fav / file_name;
    std::string now = read_text(p);
    EXPECT_EQ(without_our_keys(now), without_our_keys(original));
    EXPECT_NE(now.find("GUID="), std::string::npos);
    struct stat st {};
    ::lstat(p.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(configparser_url(p), url + "\n");
  };
  for (const auto& s : table) {
    BookmarkNode* n = child_named(*menu_of(tree), Core_Common::utf8_to_wide(s.name));
    ASSERT_NE(n, nullptr);
    check("first sync", std::string(s.name) + ".url", s.text, Core_Bookmarks::display_url_narrow(n->url));
  }
  // A title change from the server renames the file; an address change rewrites one line.
  ASSERT_TRUE(read_favourites(tree));
  for (auto& n : menu_of(tree)->children) n.name += L" renamed";
  ASSERT_TRUE(write_favourites(tree));
  for (const auto& s : table) {
    EXPECT_FALSE(fs::exists(fav / (std::string(s.name) + ".url")));
    std::string url = child_named(*menu_of(tree), Core_Common::utf8_to_wide(s.name) + L" renamed")->url;
    check("title", std::string(s.name) + " renamed.url", s.text, url);
  }
  for (auto& n : menu_of(tree)->children) n.url = "http://changed.example/" + Core_Common::wide_to_utf8(n.name.substr(0, 3)) + "/";
  ASSERT_TRUE(write_favourites(tree));
  for (const auto& s : table)
    check("address", std::string(s.name) + " renamed.url", s.text, "http://changed.example/" + std::string(s.name).substr(0, 3) + "/");
  BookmarkNode back;
  ASSERT_TRUE(read_favourites(back));
  EXPECT_TRUE(Core_Bookmarks::trees_equal(tree, back, Core_Bookmarks::ClientIE));
}

TEST_F(FavouritesTest, EqualTreeWritesNothingAndOneChangeWritesOneFile) {
  std::vector<BookmarkNode> menu;
  for (int f = 0; f < 5; ++f) {
    std::vector<BookmarkNode> kids;
    for (int b = 0; b < 20; ++b)
      kids.push_back(bookmark("{B" + std::to_string(f * 100 + b) + "}", L"b" + std::to_wstring(b), "http://b/" + std::to_string(f * 100 + b)));
    menu.push_back(folder("{F" + std::to_string(f) + "}", L"f" + std::to_wstring(f), kids));
  }
  BookmarkNode tree = tree_of(menu, {bookmark("{T}", L"t", "http://t/")});
  ASSERT_TRUE(write_favourites(tree));
  BookmarkNode read;
  ASSERT_TRUE(read_favourites(read));
  auto before = stats(fav);
  {
    Watch watch(fav);
    WriteReport report;
    EXPECT_TRUE(write_favourites(read, &report));
    EXPECT_TRUE(report.complete());
    EXPECT_TRUE(report.changed_by_user.empty());
    BookmarkNode current;
    EXPECT_TRUE(apply_to_favourites(read, current));
    // The tree as the server sends it, times included, must also compare equal to what is on disk.
    EXPECT_TRUE(write_favourites(tree));  // as the server sends it: same content, times included
    FolderStamp stamp;
    BookmarkNode again;
    // The read is taken inside the watch, so these checks also show that a read of a synced folder
    // writes nothing.
    ASSERT_TRUE(read_favourites(again, &stamp));
    EXPECT_TRUE(apply_to_favourites(again, current, &report, &stamp));  // based on that read
    EXPECT_TRUE(report.complete());
    // Not one event from any of these writes means no file or folder was touched at all.
    EXPECT_EQ(watch.events().size(), 0u);
  }
  auto after = stats(fav);
  // Every entry keeps its inode and its time, so nothing was replaced or rewritten.
  for (const auto& e : before) {
    ASSERT_EQ(after.count(e.first), 1u) << e.first;
    EXPECT_EQ(after[e.first].ino, e.second.ino) << e.first;
    EXPECT_EQ(after[e.first].mtime_ns, e.second.mtime_ns) << e.first;
  }
  EXPECT_EQ(after.size(), before.size());

  // One address changed: exactly one file is written; the others keep their inode and time.
  BookmarkNode changed = read;
  BookmarkNode* target = child_named(*child_named(*menu_of(changed), L"f3"), L"b7");
  ASSERT_NE(target, nullptr);
  target->url = "http://b/changed";
  {
    Watch watch(fav);
    BookmarkNode current;
    ASSERT_TRUE(apply_to_favourites(changed, current));
    auto ev = watch.events();
    // One close-write and no delete: only the changed favourite's file was written.
    EXPECT_EQ(count_mask(ev, IN_CLOSE_WRITE), 1u);
    EXPECT_EQ(count_mask(ev, IN_DELETE), 0u);
  }
  auto now = stats(fav);
  for (const auto& e : before) {
    // The changed file and its folder are left out; every other entry must keep its inode and
    // time.
    if (e.first == (fav / "f3" / "b7.url").string() || e.first == (fav / "f3").string()) continue;
    EXPECT_EQ(now[e.first].ino, e.second.ino) << e.first;
    EXPECT_EQ(now[e.first].mtime_ns, e.second.mtime_ns) << e.first;
  }
  EXPECT_NE(read_text(fav / "f3" / "b7.url").find("URL=http://b/changed\r\n"), std::string::npos);

  // One title changed: one rename, one file written (here based on a read, as a sync does).
  BookmarkNode renamed = changed;
  child_named(*child_named(*menu_of(renamed), L"f1"), L"b2")->name = L"b2 new";
  {
    // The read and its stamp are taken before the watch starts, so nothing the read itself writes
    // is counted.
    FolderStamp stamp;
    BookmarkNode seen;
    ASSERT_TRUE(read_favourites(seen, &stamp));
    Watch watch(fav);
    BookmarkNode current;
    ASSERT_TRUE(apply_to_favourites(renamed, current, nullptr, &stamp));
    auto ev = watch.events();
    EXPECT_EQ(count_mask(ev, IN_CLOSE_WRITE), 1u);
    EXPECT_EQ(count_mask(ev, IN_DELETE), 0u);
  }
  EXPECT_FALSE(fs::exists(fav / "f1" / "b2.url"));
  EXPECT_TRUE(fs::exists(fav / "f1" / "b2 new.url"));
}

TEST_F(FavouritesTest, RenamesMovesSwapsAndRemovalsMatchAFreshWrite) {
  BookmarkNode tree = tree_of({folder("{A}", L"A", {bookmark("{1}", L"one", "http://1/"), bookmark("{2}", L"two", "http://2/")}),
                               folder("{B}", L"B", {bookmark("{3}", L"three", "http://3/")}),
                               bookmark("{4}", L"four", "http://4/"), bookmark("{5}", L"five", "http://5/")});
  ASSERT_TRUE(write_favourites(tree));
  write_text(fav / "A" / "notes.txt", "mine");
  // The inode is taken before the changes so it can show later that the file was moved rather than
  // made anew.
  ino_t one_ino = fs::exists(fav / "A" / "one.url") ? stats(fav)[(fav / "A" / "one.url").string()].ino : 0;
  // Swap two names, move a bookmark into the other folder, nest folder A into B, remove one,
  // add one with a name that was taken.
  BookmarkNode next = tree_of({folder("{B}", L"B", {bookmark("{3}", L"three", "http://3/"), bookmark("{1}", L"one", "http://1/"),
                                                    folder("{A}", L"A", {bookmark("{2}", L"two", "http://2/")})}),
                               bookmark("{4}", L"five", "http://4/"), bookmark("{5}", L"four", "http://5/"),
                               bookmark("{6}", L"four", "http://6/")});
  WriteReport report;
  ASSERT_TRUE(write_favourites(next, &report));
  EXPECT_TRUE(report.complete());
  // An equal inode shows the file was moved, not rewritten as a new one.
  EXPECT_EQ(stats(fav)[(fav / "B" / "one.url").string()].ino, one_ino);  // moved, not rewritten as new
  EXPECT_TRUE(fs::exists(fav / "B" / "A" / "two.url"));
  EXPECT_TRUE(fs::exists(fav / "B" / "A" / "notes.txt"));  // the folder moved with what is not ours
  EXPECT_FALSE(fs::exists(fav / "A"));
  BookmarkNode back;
  ASSERT_TRUE(read_favourites(back));
  EXPECT_TRUE(Core_Bookmarks::trees_equal(next, back, Core_Bookmarks::ClientIE));
  // The same names as a write into an empty folder gives.
  fs::path fresh = base / "Fresh";
  fs::create_directories(fresh);
  ::setenv("RAVENQUILL_FAVORITES", fresh.c_str(), 1);
  ASSERT_TRUE(write_favourites(next));
  ::setenv("RAVENQUILL_FAVORITES", fav.c_str(), 1);
  std::set<std::string> names_fav, names_fresh;
  // notes.txt is left out because only this folder has it.
  for (auto it = fs::recursive_directory_iterator(fav); it != fs::recursive_directory_iterator(); ++it)
    if (it->path().filename() != "notes.txt") names_fav.insert(fs::relative(it->path(), fav).string());
  for (auto it = fs::recursive_directory_iterator(fresh); it != fs::recursive_directory_iterator(); ++it)
    names_fresh.insert(fs::relative(it->path(), fresh).string());
  // Equal relative names show that the changing write chose the same names, ~1 suffixes included,
  // as a write into an empty folder.
  EXPECT_EQ(names_fav, names_fresh);
  EXPECT_TRUE(fs::exists(fav / "four.url"));
  EXPECT_TRUE(fs::exists(fav / "four~1.url"));
}

TEST_F(FavouritesTest, WhatTheUserChangedAfterTheReadIsLeftAloneAndReported) {
  BookmarkNode tree = tree_of({folder("{F}", L"F", {bookmark("{1}", L"edited", "http://1/"), bookmark("{2}", L"renamed", "http://2/"),
                                                    bookmark("{3}", L"deleted", "http://3/"), bookmark("{4}", L"kept", "http://4/")})});
  ASSERT_TRUE(write_favourites(tree));
  BookmarkNode seen;
  FolderStamp stamp;
  // The stamp records what this read saw, and the later apply uses it to tell the user's edits
  // from the store's.
  ASSERT_TRUE(read_favourites(seen, &stamp));
  EXPECT_EQ(stamp.size(), 5u);
  // While the sync runs the user edits, renames, deletes and creates favourites.
  std::string edited = "[InternetShortcut]\r\nURL=http://edited-by-user/\r\n";
  write_text(fav / "F" / "edited.url", edited);
  fs::rename(fav / "F" / "renamed.url", fav / "F" / "user name.url");
  fs::remove(fav / "F" / "deleted.url");
  write_text(fav / "F" / "new.url", "[InternetShortcut]\r\nURL=http://new-by-user/\r\n");
  // The server's answer changes, removes or keeps each of them.
  BookmarkNode answer = tree_of({folder("{F}", L"F", {bookmark("{1}", L"edited", "http://1-server/"),
                                                      bookmark("{2}", L"renamed", "http://2-server/"),
                                                      bookmark("{3}", L"deleted", "http://3/"), bookmark("{5}", L"new", "http://5/")})});
  BookmarkNode current;
  WriteReport report;
  // Each entry the user touched since the stamp is left as the user left it and listed in the
  // report.
  EXPECT_TRUE(apply_to_favourites(answer, current, &report, &stamp));
  EXPECT_TRUE(report.complete());
  EXPECT_EQ(read_text(fav / "F" / "edited.url"), edited);
  EXPECT_FALSE(fs::exists(fav / "F" / "renamed.url"));
  EXPECT_NE(read_text(fav / "F" / "user name.url").find("URL=http://2/"), std::string::npos);
  EXPECT_FALSE(fs::exists(fav / "F" / "deleted.url"));
  EXPECT_EQ(read_text(fav / "F" / "new.url"), "[InternetShortcut]\r\nURL=http://new-by-user/\r\n");
  EXPECT_TRUE(fs::exists(fav / "F" / "new~1.url"));  // the server's new one beside the user's
  // kept.url was untouched by the user, so the server's removal goes ahead.
  EXPECT_FALSE(fs::exists(fav / "F" / "kept.url"));   // the server removed it and the user did not touch it
  std::set<std::wstring> reported(report.changed_by_user.begin(), report.changed_by_user.end());
  // All five paths the user touched are reported, the old and the new name of the rename included.
  for (const char* p : {"F/edited.url", "F/renamed.url", "F/user name.url", "F/deleted.url", "F/new.url"})
    EXPECT_EQ(reported.count(w(fav / p)), 1u) << p;
  // The next sync sends the user's work.
  BookmarkNode next;
  ASSERT_TRUE(read_favourites(next));
  std::string xml;
  Core_Bookmarks::to_xml_text(next, xml);
  // The user's edit, the user's new file and the new name all reach the next read's XML, along
  // with the server's new favourite.
  for (const char* s : {"http://edited-by-user/", "http://new-by-user/", "user name", "http://5/"})
    EXPECT_NE(xml.find(s), std::string::npos) << s;
  EXPECT_EQ(xml.find("http://3/"), std::string::npos);
}

TEST_F(FavouritesTest, NamesThatAreNotUtf8AreReadAsWindows1252AndWrittenBackValid) {
  fs::path folder_raw = fav / std::string("\xFFolder");
  fs::create_directories(folder_raw);
  write_text(folder_raw / "inner.url", "[InternetShortcut]\r\nURL=http://inner/\r\n");
  write_text(fav / std::string("caf\xE9 \x80.url"), "[InternetShortcut]\r\nURL=http://cafe/\r\n");
  BookmarkNode tree;
  ASSERT_TRUE(read_favourites(tree));
  // The names are expected as the Windows-1252 reading of the raw bytes gives them.
  BookmarkNode* cafe = child_named(*menu_of(tree), L"caf\u00e9 \u20ac");
  BookmarkNode* dir = child_named(*menu_of(tree), L"\u00ffolder");
  ASSERT_NE(cafe, nullptr);
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(dir->children.size(), 1u);
  std::string xml;
  Core_Bookmarks::to_xml_text(tree, xml);
  EXPECT_NE(xml.find("caf\xC3\xA9 \xE2\x82\xAC"), std::string::npos);
  BookmarkNode again;
  ASSERT_TRUE(read_favourites(again));
  std::string log = log_text();
  std::string line = "] name is not valid UTF-8, read as Windows-1252 : " + fav.string() + "/caf\xC3\xA9 \xE2\x82\xAC.url\r\n";
  ASSERT_NE(log.find(line), std::string::npos);
  // The folder is read twice, but the warning for this name is logged only once.
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos);  // once
  // The next write puts them under their valid names, same identity.
  ASSERT_TRUE(write_favourites(tree));
  EXPECT_FALSE(fs::exists(fav / std::string("caf\xE9 \x80.url")));
  EXPECT_FALSE(fs::exists(folder_raw));
  EXPECT_TRUE(fs::exists(fav / "caf\xC3\xA9 \xE2\x82\xAC.url"));
  EXPECT_TRUE(fs::exists(fav / "\xC3\xBFolder" / "inner.url"));
  BookmarkNode back;
  ASSERT_TRUE(read_favourites(back));
  EXPECT_TRUE(Core_Bookmarks::trees_equal(tree, back, Core_Bookmarks::ClientIE));
}
