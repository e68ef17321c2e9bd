// The favourites folder is the user's data: hostile names stay inside it, unmanaged things are
// never removed, and failures are reported without deleting anything.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>

#include "core/bookmarks/bookmark_xml.h"
#include "core/bookmarks/url_forms.h"
#include "tests/ie/fav_fixture.h"

using namespace rq_test;
using namespace Tray_IE;

namespace {

// Everything below root except the given sub-trees, with content and modification time.
std::map<std::string, std::string> snapshot(const fs::path& root, const std::vector<fs::path>& skip) {
  // Builds a fingerprint of everything under root. Each path maps to "mode:seconds.nanoseconds" of
  // its modification time, and regular files also get ":" plus their content. Two equal snapshots
  // therefore mean no entry was added, removed, retyped, rewritten or even touched.
  std::map<std::string, std::string> out;
  // The iterator is built without follow_directory_symlink, so a link to a directory is recorded
  // as an entry but never descended into.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    bool skipped = false;
    // Skipping needs an exact path match, so each skip entry must be spelled as the iterator
    // yields it, root joined with the name.
    for (const auto& s : skip)
      if (it->path() == s) skipped = true;
    if (skipped) {
      // Stops descent into a skipped real directory. is_directory follows links, so the symlink
      // test keeps the call to real directories only.
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string value = std::to_string(st.st_mode) + ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    // S_ISREG is false for a link's own mode, so content is never read through a symbolic link.
    if (S_ISREG(st.st_mode)) value += ":" + read_text(it->path());
    out[it->path().string()] = value;
  }
  return out;
}

// GUID= value -> the whole text of the file holding it, for every metadata file below root.
std::map<std::string, std::string> files_by_guid(const fs::path& root) {
  // Maps each GUID value to its file's whole text. Later files with the same GUID overwrite
  // earlier ones in an unspecified order.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    std::string text = read_text(it->path());
    // Requires a CRLF before "GUID=", so a GUID on a file's first line is not matched.
    size_t g = text.find("\r\nGUID=");
    if (g == std::string::npos) continue;
    // Searching from g + 2 skips the CRLF that precedes GUID. If no CRLF follows the value, end is
    // npos and substr takes the rest of the text.
    size_t end = text.find("\r\n", g + 2);
    // "\r\nGUID=" is 7 characters. In "[Ravenquill]\r\nGUID={B3}\r\n", g is 12, so the value
    // starts at 19 and runs 4 characters, giving "{B3}".
    out[text.substr(g + 7, end - g - 7)] = text;
  }
  return out;
}

// True only when no character is below 0x20. Names holding tab, NUL, \x01 or \x1f fail it and are
// exempted from the exact title comparison below.
bool xml_clean(const std::wstring& s) {
  for (wchar_t c : s)
    if (c < 0x20) return false;
  return true;
}

}  // namespace

TEST_F(FavouritesTest, HostileNamesNeverReachOutsideTheFolder) {
  // Things beside the favourites folder that a path escape would hit.
  write_text(base / "sentinel.url", "[InternetShortcut]\r\nURL=http://sentinel/\r\n");
  write_text(base / "Ravenquill.ini", "[Ravenquill]\r\nGUID=outside\r\n");
  fs::create_directories(base / "Links");
  fs::create_directories(base / "outside");
  write_text(base / "outside" / "x.url", "[InternetShortcut]\r\nURL=http://outside/\r\n");
  // The explicit lengths 4 and 8 keep the control characters and the embedded NUL in the strings.
  // Both long names exceed 255 bytes in UTF-8: 300 ASCII x's, and 100 three-byte characters.
  const std::vector<std::wstring> names = {
      L"..", L".", L"", L"   ", L"...", L". .", L"/", L"../..", L"../../outside", L"a/../../b", L"\\..\\..",
      std::wstring(300, L'x'), std::wstring(100, L'\u4e2d'), std::wstring(L"a\x01" L"b\x1f", 4), std::wstring(L"nul\0byte", 8),
      L"Ravenquill.ini", L"Links", L"tab\tname"};
  std::vector<BookmarkNode> menu, toolbar;
  // Each name yields seven items with GUID prefixes B, F, G, C, M, T and U plus the index. Menu
  // folder F and bookmark M share a name at one level, and folder F and bookmark B do so again one
  // level down, so collisions are forced everywhere.
  for (size_t i = 0; i < names.size(); ++i) {
    std::string n = std::to_string(i);
    BookmarkNode b = bookmark("{B" + n + "}", names[i], "http://example.com/" + n);
    menu.push_back(folder("{F" + n + "}", names[i], {b, folder("{G" + n + "}", names[i], {bookmark("{C" + n + "}", names[i], "http://c/")})}));
    menu.push_back(bookmark("{M" + n + "}", names[i], "http://m/" + n));
    toolbar.push_back(folder("{T" + n + "}", names[i], {bookmark("{U" + n + "}", names[i], "http://u/")}));
  }
  BookmarkNode tree = tree_of(menu, toolbar);
  // The favourites folder and the log are excluded because both are expected to change.
  auto before = snapshot(base, {fav, base / "ravenquill.log"});
  ASSERT_TRUE(write_favourites(tree));
  ASSERT_TRUE(write_favourites(tree));  // the second write clears the first one's items
  // Metadata is captured from the second write's output, before any read rewrites it.
  auto files = files_by_guid(fav);
  BookmarkNode back;
  ASSERT_TRUE(read_favourites(back));
  // Writing the tree that was read back completes the round trip: three writes and one read in
  // all.
  ASSERT_TRUE(write_favourites(back));
  EXPECT_EQ(snapshot(base, {fav, base / "ravenquill.log"}), before);

  // Every item is back, and every title was stored exactly in its metadata.
  for (size_t i = 0; i < names.size(); ++i) {
    std::string n = std::to_string(i);
    SCOPED_TRACE(n);
    for (const char* g : {"{B", "{F", "{G", "{C", "{M", "{T", "{U"}) {
      const std::string guid = g + n + "}";
      const BookmarkNode* node = Core_Bookmarks::find_by_guid(back, guid);
      ASSERT_NE(node, nullptr) << g;
      // Empty titles and titles with control characters are not required to come back unchanged.
      // Every GUID must still be found.
      if (!names[i].empty() && xml_clean(names[i])) {
        EXPECT_EQ(node->name, names[i]) << g;
      }
      // A count of 1 means some metadata file below the folder carries this GUID on its own line.
      ASSERT_EQ(files.count(guid), 1u) << g;
      if (!names[i].empty()) {
        // The CRLF on both sides makes this an exact match of the whole percent-encoded title, not
        // a prefix.
        EXPECT_NE(files[guid].find("\r\nOriginalName=" + Core_Bookmarks::percent_encode_text(names[i]) + "\r\n"), std::string::npos);
      }
    }
  }
}

TEST_F(FavouritesTest, OnlyManagedItemsAreRemoved) {
  fs::path outside = base / "outside";
  fs::create_directories(outside);
  // Outside content is reachable only through the Linked symlink. Its GUID "x" would appear in the
  // tree only if the read followed that link.
  write_text(outside / "managed.url", "[InternetShortcut]\r\nURL=http://outside/\r\n");
  write_text(outside / "Ravenquill.ini", "[Ravenquill]\r\nGUID=x\r\n");

  // User files that must not count as managed: a non-shortcut, a shortcut with no scheme in its
  // URL, and one lacking the [InternetShortcut] section.
  write_text(fav / "notes.txt", "mine");
  write_text(fav / "noscheme.url", "[InternetShortcut]\r\nURL=example.com/page\r\n");
  write_text(fav / "nosection.url", "[Other]\r\nURL=http://x/\r\n");
  // OnlyText holds only user data. Mixed holds a managed shortcut and metadata beside a user
  // document, so the folder must survive while its managed items go.
  fs::create_directories(fav / "OnlyText");
  write_text(fav / "OnlyText" / "readme.txt", "mine");
  fs::create_directories(fav / "Mixed");
  write_text(fav / "Mixed" / "managed.url", "[InternetShortcut]\r\nURL=http://mixed/\r\n");
  write_text(fav / "Mixed" / "Ravenquill.ini", "[Ravenquill]\r\nGUID={M}\r\n");
  write_text(fav / "Mixed" / "keep.doc", "mine");
  // Managed holds only shortcuts and metadata, including the upper-case b.URL and RAVENQUILL.INI.
  // The whole folder is expected to disappear, so these names are treated as managed regardless of
  // case.
  fs::create_directories(fav / "Managed" / "Sub");
  write_text(fav / "Managed" / "a.url", "[InternetShortcut]\r\nURL=http://a/\r\n");
  write_text(fav / "Managed" / "Sub" / "b.URL", "[InternetShortcut]\r\nURL=https://b/\r\n");
  write_text(fav / "Managed" / "RAVENQUILL.INI", "[Ravenquill]\r\nGUID={X}\r\n");
  // A directory link, a file link and a FIFO named like a shortcut must all be skipped, neither
  // opened nor removed.
  fs::create_directory_symlink(outside, fav / "Linked");
  fs::create_symlink(outside / "managed.url", fav / "link.url");
  ASSERT_EQ(::mkfifo((fav / "pipe.url").c_str(), 0600), 0);
  auto outside_before = snapshot(outside, {});

  BookmarkNode t;
  ASSERT_TRUE(read_favourites(t));
  EXPECT_EQ(Core_Bookmarks::find_by_guid(t, "x"), nullptr);  // nothing read through the link
  // The new folder "Linked" collides with the symlink, so it must be written beside the link as
  // Linked~1 rather than into the outside folder.
  ASSERT_TRUE(write_favourites(tree_of({bookmark("{N}", L"New", "http://new/"), folder("{L}", L"Linked", {bookmark("{I}", L"inside", "http://i/")})})));

  for (const char* kept : {"notes.txt", "noscheme.url", "nosection.url", "OnlyText/readme.txt", "Mixed/keep.doc", "New.url",
                           "Linked~1/inside.url"})
    EXPECT_TRUE(fs::exists(fav / kept)) << kept;
  for (const char* gone : {"Mixed/managed.url", "Mixed/Ravenquill.ini", "Managed"}) EXPECT_FALSE(fs::exists(fav / gone)) << gone;
  EXPECT_TRUE(fs::is_symlink(fav / "Linked"));
  EXPECT_TRUE(fs::is_symlink(fav / "link.url"));
  EXPECT_TRUE(fs::is_fifo(fav / "pipe.url"));
  EXPECT_EQ(snapshot(outside, {}), outside_before);
  // Nothing is left out without a word.
  std::string text = log_text();
  for (const std::string& line : {"] shortcut without an address with a scheme, not synchronised : " + (fav / "noscheme.url").string(),
                                 "] not a file, not synchronised : " + (fav / "pipe.url").string(),
                                 "] symbolic link not followed : " + (fav / "link.url").string(),
                                 "] symbolic link not followed : " + (fav / "Linked").string()})
    EXPECT_NE(text.find(line + "\r\n"), std::string::npos) << line;
}

TEST_F(FavouritesTest, MissingOrReplacedFoldersFailWithALogLineAndDeleteNothing) {
  // Creates Links through the toolbar, so the later failure is about a replaced folder, not a
  // missing one.
  ASSERT_TRUE(write_favourites(tree_of({bookmark("{1}", L"one", "http://one/")}, {bookmark("{2}", L"two", "http://two/")})));
  BookmarkNode t;
  ASSERT_TRUE(read_favourites(t));

  // A sub-folder replaced by a file: the file stays, the folder is written beside it.
  ASSERT_TRUE(write_favourites(tree_of({folder("{A}", L"A", {bookmark("{3}", L"three", "http://three/")})})));
  ASSERT_TRUE(read_favourites(t));
  fs::remove_all(fav / "A");
  write_text(fav / "A", "a file now");
  // The write still succeeds; it works around the file by placing the folder under the suffixed
  // name A~1.
  EXPECT_TRUE(write_favourites(t));
  EXPECT_EQ(read_text(fav / "A"), "a file now");
  EXPECT_TRUE(fs::exists(fav / "A~1" / "three.url"));

  // The Links folder replaced by a file between the read and the write.
  fs::remove_all(fav / "Links");
  write_text(fav / "Links", "a file now");
  // Unlike a sub-folder, a Links path that is not a directory fails the whole write, and the
  // file's content stays.
  EXPECT_FALSE(write_favourites(t));
  EXPECT_EQ(read_text(fav / "Links"), "a file now");
  EXPECT_NE(log_text().find("] failed to create Link directory : path = " + (fav / "Links").string() + "\r\n"), std::string::npos);
  BookmarkNode r;
  // The read also fails and returns an empty tree, not a partial one.
  EXPECT_FALSE(read_favourites(r));
  EXPECT_TRUE(r.empty());

  // The favourites folder itself replaced by a file, or gone.
  fs::remove_all(fav);
  write_text(fav, "a file now");
  // A file in place of the favourites folder fails both operations and is not overwritten.
  EXPECT_FALSE(write_favourites(t));
  EXPECT_FALSE(read_favourites(r));
  EXPECT_EQ(read_text(fav), "a file now");
  fs::remove(fav);
  EXPECT_FALSE(write_favourites(t));
  EXPECT_FALSE(read_favourites(r));
  EXPECT_TRUE(r.empty());
  EXPECT_NE(log_text().find("] favorites directory doesn't exist : " + fav.string() + "\r\n"), std::string::npos);
  BookmarkNode current;
  // apply_to_favourites also fails when the folder is missing, and the check below confirms it
  // does not recreate it.
  EXPECT_FALSE(apply_to_favourites(t, current));
  EXPECT_FALSE(fs::exists(fav));  // nothing is created in its place
}

namespace {

// Run as a user without the right to list a folder (root would list it anyway).
std::string unreadable_folder_scenario(const fs::path& base) {
  std::string failures;
  fs::path fav = base / "Favorites";
  // Locked holds a shortcut that must survive. top.url sits beside it so a partial read would have
  // something to return.
  fs::create_directories(fav / "Locked");
  fs::create_directories(fav / "Links");
  write_text(fav / "Locked" / "inside.url", "[InternetShortcut]\r\nURL=http://inside/\r\n");
  write_text(fav / "top.url", "[InternetShortcut]\r\nURL=http://top/\r\n");
  ::chmod((fav / "Locked").c_str(), 0);
  ::setenv("RAVENQUILL_FAVORITES", fav.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
  // The log is a local object. It is detached at the end, before the function returns and the
  // object is destroyed.
  Core_Common::ActivityLog log(w(base / "ravenquill.log"), [] { return true; });
  set_favourites_log(&log);
  BookmarkNode t;
  if (read_favourites(t)) failures += "read succeeded; ";
  if (!t.empty()) failures += "partial tree kept; ";
  // top.url was readable, so its address appearing in the XML would mean the failed read left a
  // partial tree behind.
  if (favourites_as_xml().find("http://top/") != std::string::npos) failures += "partial tree in XML; ";
  BookmarkNode written = tree_of({bookmark("{1}", L"one", "http://one/")});
  // This write's result is not checked; it only contributes to the log-line count below.
  write_favourites(written);
  BookmarkNode with_locked = tree_of({folder("{L}", L"Locked", {bookmark("{2}", L"two", "http://two/")})});
  if (write_favourites(with_locked)) failures += "write into the locked folder succeeded; ";
  ::chmod((fav / "Locked").c_str(), 0700);
  // Permissions are restored first, so the existence check can see inside Locked.
  if (!fs::exists(fav / "Locked" / "inside.url")) failures += "locked content deleted; ";
  std::string text = read_text(base / "ravenquill.log");
  if (text.find("] failed to read directory : " + (fav / "Locked").string() + "\r\n") == std::string::npos)
    failures += "no read log line; ";
  // Each write reads the folder first and refuses what it cannot read: two reads, two writes.
  std::string line = "] failed to read directory : " + (fav / "Locked").string() + "\r\n";
  size_t count = 0;
  // Advancing by one from each hit counts every occurrence.
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  // Exactly four occurrences are required. Too many fails this check as surely as too few.
  if (count != 4) failures += "no write log line; ";
  set_favourites_log(nullptr);
  return failures;
}

}  // namespace

TEST(FavouritesPermissions, UnreadableSubFolderFailsTheReadAndKeepsItsContent) {
  // A non-root user is already subject to permissions, so the scenario runs in this process.
  if (::geteuid() != 0) {
    TempDir tmp;
    EXPECT_EQ(unreadable_folder_scenario(tmp.path()), "");
    return;
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // As root, the scenario runs in a forked child that drops its privileges. The result travels
  // back through the pipe, and an empty string means success.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    std::string result = "setuid failed";
    // The group is dropped before the user, because once the user id is unprivileged the process
    // can no longer change its group.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      char templ[] = "/tmp/rq-ie-nobody-XXXXXX";
      if (::mkdtemp(templ) != nullptr) {
        result = unreadable_folder_scenario(templ);
        std::error_code ec;
        // The error_code overload keeps a removal failure from throwing in the child.
        fs::remove_all(templ, ec);
      }
    }
    // _exit ends the child without running atexit handlers or flushing the parent's inherited
    // stdio and test state.
    ssize_t n = ::write(fds[1], result.data(), result.size());
    (void)n;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string result;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) result.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  // "setuid failed" arrives here if the privileges could not be dropped.
  EXPECT_EQ(result, "");
}

namespace {

// Runs scenario(folder) in a child that cannot bypass file permissions (as nobody when we are
// root) in a fresh temporary folder; returns what the scenario found wrong.
std::string as_unprivileged(const std::function<std::string(const fs::path&)>& scenario) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string result = "setuid failed";
    // The child is forked even when not root. The scenario's setenv calls and chmods then stay out
    // of the test process and out of later cases.
    if (::geteuid() != 0 || (::setgid(65534) == 0 && ::setuid(65534) == 0)) {
      char templ[] = "/tmp/rq-ie-perm-XXXXXX";
      if (::mkdtemp(templ) != nullptr) {
        result = scenario(templ);
        // The shell chmod -R u+rwx restores access to anything a scenario left unreadable before
        // rm -rf. A nonzero exit is reported.
        std::string cmd = std::string("chmod -R u+rwx '") + templ + "' && rm -rf '" + templ + "'";
        if (std::system(cmd.c_str()) != 0) result += "cleanup failed; ";
      }
    }
    ssize_t n = ::write(fds[1], result.data(), result.size());
    (void)n;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string result;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) result.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal is reported even if it wrote nothing.
  if (!WIFEXITED(status)) result += "child crashed; ";
  return result;
}

// One permission case, with chmod_path relative to the favourites folder.
struct perm_case_t {
  const char* name;
  const char* chmod_path;  // below the favourites folder; "" for the folder itself
  mode_t mode;
  // read_fails is the expected outcome of the read. failed_paths is the exact set, by count, that
  // the write must put in report.failed and log.
  bool read_fails;
  std::vector<const char*> failed_paths;  // what the write reports and logs
};

// The server's answer: a changed address and a new bookmark in F, a removed one in F, a new one
// at the top.
BookmarkNode server_answer() {
  // Compared with old_tree, F's bookmark one gets a new address, two is dropped and three is
  // added, while top stays. "new top" is added at the top level, and the toolbar is unchanged.
  return tree_of({folder("{F}", L"F", {bookmark("{1}", L"one", "http://one-changed/"), bookmark("{3}", L"three", "http://three/")}),
                  bookmark("{T}", L"top", "http://top/"), bookmark("{N}", L"new top", "http://new-top/")},
                 {bookmark("{L}", L"link", "http://link/")});
}

std::string permission_scenario(const fs::path& base, const perm_case_t& c) {
  std::string failures;
  fs::path fav = base / "Favorites";
  fs::create_directories(fav);
  ::setenv("RAVENQUILL_FAVORITES", fav.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
  Core_Common::ActivityLog log(w(base / "ravenquill.log"), [] { return true; });
  set_favourites_log(&log);
  BookmarkNode old_tree = tree_of({folder("{F}", L"F", {bookmark("{1}", L"one", "http://one/"), bookmark("{2}", L"two", "http://two/")}),
                                   bookmark("{T}", L"top", "http://top/")},
                                  {bookmark("{L}", L"link", "http://link/")});
  // The setup write runs before the chmod, so the old tree exists on disk in full.
  if (!write_favourites(old_tree)) failures += "setup write failed; ";
  ::chmod((fav / c.chmod_path).c_str(), c.mode);
  BookmarkNode seen;
  FolderStamp stamp;
  // The stamp is passed to the write only when the read succeeded.
  bool read_ok = read_favourites(seen, &stamp);
  std::string text;
  // A mismatch between read_ok and read_fails is a failure in either direction.
  if (read_ok == c.read_fails) failures += read_ok ? "read succeeded; " : "read failed; ";
  if (c.read_fails) {
    if (!seen.empty()) failures += "partial tree; ";
    text = read_text(base / "ravenquill.log");
    if (text.find(" : " + (fav / c.chmod_path).string() + "\r\n") == std::string::npos) failures += "no read log line; ";
  }
  WriteReport report;
  BookmarkNode current;
  // Every case expects the write to fail; success is the error.
  if (apply_to_favourites(server_answer(), current, &report, read_ok ? &stamp : nullptr)) failures += "write succeeded; ";
  text = read_text(base / "ravenquill.log");
  for (const char* p : c.failed_paths) {
    std::wstring path = w(fav / p);
    if (std::find(report.failed.begin(), report.failed.end(), path) == report.failed.end())
      failures += std::string("not reported: ") + p + "; ";
    // The path may appear after " : " or at the very end of a line.
    if (text.find(" : " + (fav / p).string() + "\r\n") == std::string::npos && text.find((fav / p).string() + "\r\n") == std::string::npos)
      failures += std::string("not logged: ") + p + "; ";
  }
  if (report.failed.size() != c.failed_paths.size()) failures += "reported " + std::to_string(report.failed.size()) + " failures; ";
  ::chmod((fav / c.chmod_path).c_str(), fs::is_directory(fav / c.chmod_path) ? 0755 : 0644);
  // Nothing is written under another name, and every bookmark that was there still is.
  for (const char* odd : {"F~1", "one~1.url", "new top~1.url"})
    if (fs::exists(fav / odd) || fs::exists(fav / "F" / odd)) failures += std::string("written as ") + odd + "; ";
  BookmarkNode after;
  if (!read_favourites(after)) failures += "read afterwards failed; ";
  // {2} is not required, since removing it is part of the answer.
  for (const char* g : {"{1}", "{T}", "{L}"})
    if (Core_Bookmarks::find_by_guid(after, g) == nullptr) failures += std::string("lost ") + g + "; ";
  set_favourites_log(nullptr);
  return failures;
}

}  // namespace

TEST(FavouritesPermissions, UnreadableFailsTheReadUnwritableFailsTheWriteNothingIsLost) {
  // In the read-only folder case, all three of F's changes fail: changing one.url, adding
  // three.url and removing two.url. In the read-only favourites folder case, only adding "new
  // top.url" touches that folder, so it is the only failure.
  const std::vector<perm_case_t> table = {
      {"unreadable file", "F/one.url", 0, true, {"F/one.url"}},
      {"unreadable folder", "F", 0, true, {"F"}},
      {"read-only file", "F/one.url", 0444, false, {"F/one.url"}},
      {"read-only folder", "F", 0555, false, {"F/one.url", "F/three.url", "F/two.url"}},
      {"read-only favourites folder", "", 0555, false, {"new top.url"}},
  };
  for (const auto& c : table) EXPECT_EQ(as_unprivileged([&](const fs::path& base) { return permission_scenario(base, c); }), "") << c.name;
}

namespace {

// A plain favourite in F, chmod_path made `mode`, read once: what changed about the file.
std::string unwritable_identity_scenario(const fs::path& base, const char* chmod_path, mode_t mode) {
  std::string failures;
  const fs::path fav = base / "Favorites";
  const fs::path file = fav / "F" / "plain.url";
  fs::create_directories(fav / "F");
  ::setenv("RAVENQUILL_FAVORITES", fav.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
  const std::string bytes = "[InternetShortcut]\r\nURL=http://plain.example/\r\n";
  write_text(file, bytes);
  // UTIME_OMIT leaves the access time alone. The modification time is set to a fixed value with a
  // nonzero nanosecond part, so any rewrite shows up.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1262304000, 500000000}};
  if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) failures += "setup failed; ";
  ::chmod((fav / chmod_path).c_str(), mode);
  // before is taken after the chmod, since the chmod itself updates the file's change time.
  struct stat before {}, after {};
  ::stat(file.c_str(), &before);
  BookmarkNode t;
  if (!read_favourites(t)) failures += "read failed; ";
  bool found = false;
  // plain.url sits inside folder F, so the search looks one level below the menu's children.
  for (const auto& f : t.find_child(Core_Bookmarks::kGuidMenu)->children)
    for (const auto& b : f.children) found = found || b.url == "http://plain.example/";
  if (!found) failures += "not read; ";
  if (read_text(file) != bytes) failures += "bytes changed; ";
  ::stat(file.c_str(), &after);
  // A changed inode means the file was replaced, for example by writing a new file and renaming it
  // over the old one.
  if (after.st_ino != before.st_ino) failures += "replaced; ";
  if (after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
    failures += "modification time changed; ";
  // The change time moves on any metadata or content update, so an unchanged value proves nothing
  // at all was written.
  if (after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec)
    failures += "change time changed; ";
  return failures;
}

}  // namespace

// A favourite the read cannot write its identity into (the file or its folder read-only) is left
// exactly as it is: bytes, inode and times.
TEST(FavouritesPermissions, AFavouriteThatCannotTakeItsIdentityIsLeftAsItIs) {
  const struct {
    const char* name;
    const char* chmod_path;  // below the favourites folder
    mode_t mode;
  } table[] = {{"read-only file", "F/plain.url", 0444}, {"read-only folder", "F", 0555}};
  for (const auto& c : table)
    EXPECT_EQ(as_unprivileged([&](const fs::path& base) { return unwritable_identity_scenario(base, c.chmod_path, c.mode); }), "")
        << c.name;
}

TEST_F(FavouritesTest, SymbolicLinksAreNeverFollowedAcrossSyncs) {
  // outside-links carries metadata with GUID {OUT}. Seeing {OUT} in the tree would mean the Links
  // symlink was followed.
  fs::create_directories(base / "outside-links");
  write_text(base / "outside-links" / "a.url", "[InternetShortcut]\r\nURL=http://outside-a/\r\n");
  write_text(base / "outside-links" / "Ravenquill.ini", "[Ravenquill]\r\nGUID={OUT}\r\n");
  fs::create_directories(base / "outside-dir");
  write_text(base / "outside-dir" / "b.url", "[InternetShortcut]\r\nURL=http://outside-b/\r\n");
  write_text(base / "outside-file.url", "[InternetShortcut]\r\nURL=http://outside-file/\r\n");
  fs::create_directory_symlink(base / "outside-links", fav / "Links");
  fs::create_directory_symlink(base / "outside-dir", fav / "LinkedDir");
  fs::create_symlink(base / "outside-file.url", fav / "linked.url");
  write_text(fav / "mine.url", "[InternetShortcut]\r\nURL=http://mine/\r\n");
  // The favourites folder is skipped whole, so its links are not in the snapshot and are checked
  // one by one below.
  auto outside = snapshot(base, {fav, base / "ravenquill.log"});
  // Three rounds, each writing with the stamp from its own read.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    BookmarkNode seen;
    FolderStamp stamp;
    ASSERT_TRUE(read_favourites(seen, &stamp));
    EXPECT_TRUE(stamp.links_left_alone());
    std::string xml;
    Core_Bookmarks::to_xml_text(seen, xml);
    for (const char* s : {"outside-a", "outside-b", "outside-file", "{OUT}"}) EXPECT_EQ(xml.find(s), std::string::npos) << s;
    EXPECT_NE(xml.find("http://mine/"), std::string::npos);
    // The server adds to the menu and the toolbar, with names that meet the links.
    BookmarkNode answer = seen;
    auto& menu = answer.find_child(Core_Bookmarks::kGuidMenu)->children;
    menu.push_back(folder("{LD" + std::to_string(round) + "}", L"LinkedDir", {bookmark("{X" + std::to_string(round) + "}", L"b", "http://x/")}));
    menu.push_back(bookmark("{LU" + std::to_string(round) + "}", L"linked", "http://linked-" + std::to_string(round) + "/"));
    // The last round empties the menu, removing mine.url and the earlier additions.
    if (round == 2) menu.clear();
    answer.find_child(Core_Bookmarks::kGuidToolbar)->children.push_back(bookmark("{TB" + std::to_string(round) + "}", L"a", "http://tb/"));
    BookmarkNode current;
    WriteReport report;
    // The write's result is not checked; only the untouched outside tree and the surviving links
    // matter.
    apply_to_favourites(answer, current, &report, &stamp);
    EXPECT_EQ(snapshot(base, {fav, base / "ravenquill.log"}), outside);
    EXPECT_TRUE(fs::is_symlink(fav / "Links"));
    EXPECT_TRUE(fs::is_symlink(fav / "LinkedDir"));
    EXPECT_TRUE(fs::is_symlink(fav / "linked.url"));
  }
  EXPECT_FALSE(fs::exists(fav / "mine.url"));  // removed by the server in the last round, as asked
  std::string text = log_text();
  std::string line = "] Link directory is a symbolic link, left alone : " + (fav / "Links").string() + "\r\n";
  ASSERT_NE(text.find(line), std::string::npos);
  // Across three rounds the notice appears exactly once in the log.
  EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos);
}
