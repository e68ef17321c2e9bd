// The favourites folder store: mapping, metadata, names, writing rules, real-world files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include "core/bookmarks/bookmark_xml.h"
#include "core/bookmarks/url_forms.h"
#include "platform/ini_file.h"
#include "platform/registry.h"
#include "tests/ie/fav_fixture.h"

using namespace rq_test;
using namespace Tray_IE;
using Core_Bookmarks::find_by_guid;

namespace {

// Dereferences the result of find_child unchecked, so it expects a tree that holds the menu child;
// every caller here passes a tree built by read_favourites, which always puts toolbar, menu and
// unfiled under ROOT.
const BookmarkNode& menu_of(const BookmarkNode& t) { return *t.find_child(Core_Bookmarks::kGuidMenu); }
const BookmarkNode& toolbar_of(const BookmarkNode& t) { return *t.find_child(Core_Bookmarks::kGuidToolbar); }

// Reads the stored identity of one favourite file, giving "<unreadable>" instead of an empty
// string when the metadata cannot be read, so a failed comparison prints a visible marker rather
// than an empty value.
std::string guid_in(const fs::path& file) {
  BookmarkNode n(std::string(), Core_Bookmarks::TypeBookmark);
  return read_metadata(w(file), n, L"InternetShortcut") ? n.guid : std::string("<unreadable>");
}

// Every entry below a folder with what identifies its current state on disk.
std::map<std::string, std::string> disk_state(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    out[it->path().string()] = std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                               std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
                               std::to_string(st.st_ctim.tv_nsec);
  }
  return out;
}

}  // namespace

// Only a folder named Links maps to the toolbar; every other top-level folder or file lands in the
// menu, and the unfiled folder has no place on disk, so it always reads empty.
TEST_F(FavouritesTest, OnlyALinksFolderReadsAsTheToolbar) {
  fs::create_directories(fav / "Links" / "Empty");
  fs::create_directories(fav / "EmptyToo" / "Deeper");
  write_text(fav / "Links" / "Example.url", "[InternetShortcut]\r\nURL=http://example.com/\r\n");
  BookmarkNode t;
  ASSERT_TRUE(read_favourites(t));
  EXPECT_EQ(t.guid, "ROOT");
  // ROOT always gets exactly three children in this order, whatever the folder holds.
  ASSERT_EQ(t.children.size(), 3u);
  EXPECT_EQ(t.children[0].guid, "BOOKMARK_TOOLBAR");
  EXPECT_EQ(t.children[1].guid, "BOOKMARK_MENU");
  EXPECT_EQ(t.children[2].guid, "BOOKMARK_UNFILED");
  EXPECT_TRUE(t.children[2].children.empty());
  // Empty folders are folders: they travel like any other.
  ASSERT_EQ(menu_of(t).children.size(), 1u);
  const BookmarkNode& empty_too = menu_of(t).children[0];
  EXPECT_EQ(empty_too.type, Core_Bookmarks::TypeFolder);
  EXPECT_EQ(empty_too.name, L"EmptyToo");
  ASSERT_EQ(empty_too.children.size(), 1u);
  EXPECT_EQ(empty_too.children[0].name, L"Deeper");
  EXPECT_TRUE(empty_too.children[0].children.empty());
  ASSERT_EQ(toolbar_of(t).children.size(), 2u);
  EXPECT_EQ(toolbar_of(t).children[0].name, L"Empty");
  EXPECT_EQ(toolbar_of(t).children[0].type, Core_Bookmarks::TypeFolder);
  const BookmarkNode& b = toolbar_of(t).children[1];
  EXPECT_EQ(b.type, Core_Bookmarks::TypeBookmark);
  EXPECT_EQ(b.name, L"Example");
  EXPECT_EQ(b.url, "http://example.com/");
  // A fresh identity is the 38-character braced GUID text, the same length new_guid_text produces.
  EXPECT_EQ(b.guid.size(), 38u);
  // Without any Links folder the toolbar is simply empty.
  fs::remove_all(fav / "Links");
  // Reading into the same t again must rebuild it rather than append, or the earlier Example would
  // still sit on the toolbar.
  ASSERT_TRUE(read_favourites(t));
  EXPECT_TRUE(toolbar_of(t).children.empty());
}

TEST_F(FavouritesTest, EveryFieldSurvivesAWriteAndARead) {
  // Every character here that a file name cannot carry becomes a dash on disk, giving "a-b-
  // -quoted- -x--", while OriginalName keeps the real title percent-encoded so the read restores
  // it exactly.
  BookmarkNode b = bookmark("{B}", L"a/b: \"quoted\" <x>?", "http://example.com/%E4%B8%AD/p%20q?x=a%20b#frag");
  b.description = L"50% off #1 \u00fc\u4e2d\U0001F600 line1\r\nline2";
  b.keyword = L"k#w";
  b.tag = L"t1, t2";
  b.created = 1262304000;
  b.modified = 1262390400;
  b.iconfile = "http://example.com/favicon.ico";
  BookmarkNode f = folder("{F}", L"Caf\u00e9 & co", {b});
  f.description = L"folder %23 desc";
  f.created = 1000000000;
  f.modified = 1100000000;
  // A separator and a note have no form in the folder, and a query is written like a bookmark, so
  // this tree tests what is dropped as well as what is kept.
  BookmarkNode sep("{S}", Core_Bookmarks::TypeSeparator);
  BookmarkNode query = bookmark("{Q}", L"Q", "place:sort=8");
  query.type = Core_Bookmarks::TypeQuery;
  BookmarkNode note("{N}", Core_Bookmarks::TypeNote);
  note.name = L"note";
  BookmarkNode tree = tree_of({f, sep, query, note}, {bookmark("{T}", L"On the bar", "https://example.org/")});
  ASSERT_TRUE(write_favourites(tree));

  EXPECT_TRUE(fs::is_regular_file(fav / "Caf\xC3\xA9 & co" / "Ravenquill.ini"));
  fs::path url_file = fav / "Caf\xC3\xA9 & co" / "a-b- -quoted- -x--.url";
  ASSERT_TRUE(fs::is_regular_file(url_file));
  EXPECT_TRUE(fs::is_regular_file(fav / "Links" / "On the bar.url"));
  std::string text = read_text(url_file);
  // The path's %E4%B8%AD and %20 are written decoded, while the %20 in the query stays escaped;
  // FileName records the sanitized stem, with its spaces escaped.
  EXPECT_NE(text.find("[InternetShortcut]\r\nURL=http://example.com/\xE4\xB8\xAD/p q?x=a%20b#frag\r\nGUID={B}\r\n"
                      "OriginalName=a%2Fb%3A%20%22quoted%22%20%3Cx%3E%3F\r\nFileName=a-b-%20-quoted-%20-x--\r\n"),
            std::string::npos)
      << text;
  // Times are stored as FILETIME values, so 1262304000 seconds appears as the value
  // seconds_to_filetime gives for it.
  EXPECT_NE(text.find("Created=" + std::to_string(seconds_to_filetime(1262304000)) + "\r\n"), std::string::npos);
  EXPECT_NE(text.find("IconFile=http://example.com/favicon.ico\r\n"), std::string::npos);

  BookmarkNode back;
  ASSERT_TRUE(read_favourites(back));
  BookmarkNode storable = tree;
  // The note is the last menu child and cannot be stored; with it removed the trees compare equal,
  // yet the separator is still in storable, so a ClientIE comparison must ignore separators.
  storable.find_child(Core_Bookmarks::kGuidMenu)->children.pop_back();  // the note
  EXPECT_TRUE(Core_Bookmarks::trees_equal(storable, back, Core_Bookmarks::ClientIE));
  EXPECT_FALSE(Core_Bookmarks::trees_equal(tree, back, Core_Bookmarks::ClientIE));
  const BookmarkNode* rb = find_by_guid(back, "{B}");
  ASSERT_NE(rb, nullptr);
  EXPECT_EQ(rb->name, b.name);
  EXPECT_EQ(rb->url, b.url);
  EXPECT_EQ(rb->description, b.description);
  EXPECT_EQ(rb->keyword, b.keyword);
  EXPECT_EQ(rb->tag, b.tag);
  EXPECT_EQ(rb->created, b.created);
  EXPECT_EQ(rb->modified, b.modified);
  EXPECT_EQ(rb->iconfile, b.iconfile);
  const BookmarkNode* rf = find_by_guid(back, "{F}");
  ASSERT_NE(rf, nullptr);
  EXPECT_EQ(rf->name, f.name);
  EXPECT_EQ(rf->description, f.description);
  EXPECT_EQ(rf->created, f.created);
  EXPECT_EQ(rf->modified, f.modified);
  EXPECT_EQ(find_by_guid(back, "{S}"), nullptr);
  EXPECT_EQ(find_by_guid(back, "{N}"), nullptr);

  // The XML handed to the sync client is the same tree.
  BookmarkNode from_xml;
  // favourites_as_xml produces the tree in the XML form the sync client takes; parsing it back
  // must match the direct read.
  ASSERT_TRUE(Core_Bookmarks::from_xml_text(favourites_as_xml(), from_xml));
  EXPECT_TRUE(Core_Bookmarks::trees_equal(back, from_xml, Core_Bookmarks::ClientIE));
}

TEST_F(FavouritesTest, LongDescriptionIsNotCutShort) {
  BookmarkNode b = bookmark("{L}", L"long", "http://long/");
  // The keyword is set after a very long description so that any truncation of the long line would
  // also show up as a lost or damaged keyword.
  b.description = std::wstring(3000, L'\u4e2d');  // 27,000 characters once escaped
  b.keyword = L"after the description";
  ASSERT_TRUE(write_favourites(tree_of({b})));
  BookmarkNode back;
  ASSERT_TRUE(read_favourites(back));
  const BookmarkNode* r = find_by_guid(back, "{L}");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->description, b.description);
  EXPECT_EQ(r->keyword, b.keyword);
}

TEST_F(FavouritesTest, SameNamesGetNumberedAndCleanNamesGoFirst) {
  // "a/b" sanitizes to "a-b", which collides with the real "a-b"; the name that needs no change
  // keeps the plain file name even though it comes second, and true duplicates are numbered ~1 in
  // tree order.
  BookmarkNode tree = tree_of({
      bookmark("{1}", L"a/b", "http://one/"),
      bookmark("{2}", L"a-b", "http://two/"),
      bookmark("{3}", L"N", "http://three/"),
      bookmark("{4}", L"N", "http://four/"),
      folder("{5}", L"D", {bookmark("{51}", L"x", "http://x/")}),
      folder("{6}", L"D", {bookmark("{61}", L"y", "http://y/")}),
  });
  ASSERT_TRUE(write_favourites(tree));
  EXPECT_EQ(guid_in(fav / "a-b.url"), "{2}");
  EXPECT_EQ(guid_in(fav / "a-b~1.url"), "{1}");
  EXPECT_EQ(guid_in(fav / "N.url"), "{3}");
  EXPECT_EQ(guid_in(fav / "N~1.url"), "{4}");
  EXPECT_EQ(guid_in(fav / "D" / "x.url"), "{51}");
  // Folders are numbered the same way, and each child stays inside its own numbered folder.
  EXPECT_EQ(guid_in(fav / "D~1" / "y.url"), "{61}");
  BookmarkNode back;
  ASSERT_TRUE(read_favourites(back));
  EXPECT_TRUE(Core_Bookmarks::trees_equal(tree, back, Core_Bookmarks::ClientIE));
  EXPECT_EQ(find_by_guid(back, "{1}")->name, L"a/b");
  // Writing again replaces what the first write made instead of adding beside it.
  ASSERT_TRUE(write_favourites(tree));
  EXPECT_FALSE(fs::exists(fav / "N~2.url"));
  EXPECT_FALSE(fs::exists(fav / "D~2"));
  ASSERT_TRUE(read_favourites(back));
  EXPECT_TRUE(Core_Bookmarks::trees_equal(tree, back, Core_Bookmarks::ClientIE));
}

TEST_F(FavouritesTest, CopiedFolderAndFavouriteAreNewItemsOfTheirOwn) {
  // A copy made in a file manager carries the original's metadata, identity included.
  BookmarkNode f = folder("{F}", L"Work", {bookmark("{B}", L"Mail", "http://mail.example/"), folder("{E}", L"Empty", {})});
  ASSERT_TRUE(write_favourites(tree_of({f, bookmark("{T}", L"Top", "http://top.example/")})));
  fs::copy(fav / "Work", fav / "Work copy", fs::copy_options::recursive);
  fs::copy_file(fav / "Top.url", fav / "Top copy.url");
  // A folder whose metadata names a well-known folder is not that folder.
  fs::create_directories(fav / "Odd");
  // A metadata file that claims a well-known identity must not turn an ordinary folder into the
  // toolbar.
  write_text(fav / "Odd" / "Ravenquill.ini", "[Ravenquill]\r\nGUID=BOOKMARK_TOOLBAR\r\n");

  BookmarkNode back;
  // seen records what this read found; it is handed to write_favourites below so the write goes
  // with this read.
  FolderStamp seen;
  ASSERT_TRUE(read_favourites(back, &seen));
  std::multiset<std::string> guids;
  // std::function lets the lambda call itself while walking the tree.
  std::function<void(const BookmarkNode&)> walk = [&](const BookmarkNode& n) {
    guids.insert(n.guid);
    for (const auto& c : n.children) walk(c);
  };
  walk(back);
  // A count of one for every identity shows the copies, their children and the Odd folder all got
  // new ones.
  for (const std::string& g : guids) EXPECT_EQ(guids.count(g), 1u) << g;
  // The originals keep theirs.
  ASSERT_NE(find_by_guid(back, "{F}"), nullptr);
  EXPECT_EQ(find_by_guid(back, "{F}")->name, L"Work");
  EXPECT_EQ(find_by_guid(back, "{T}")->name, L"Top");
  EXPECT_EQ(find_by_guid(back, "{E}")->name, L"Empty");
  // The real toolbar node is the one found by its identity, not the Odd folder.
  EXPECT_EQ(find_by_guid(back, "BOOKMARK_TOOLBAR"), &toolbar_of(back));
  // The read already wrote each copy's new identity into its file: a second read before any
  // write (a sync that failed) gives every item the same identity again.
  EXPECT_NE(guid_in(fav / "Top copy.url"), "{T}");
  EXPECT_EQ(guid_in(fav / "Top.url"), "{T}");
  BookmarkNode reread;
  ASSERT_TRUE(read_favourites(reread));
  EXPECT_TRUE(Core_Bookmarks::trees_equal(back, reread, Core_Bookmarks::ClientIE));
  ASSERT_NE(find_by_guid(reread, "{F}"), nullptr);
  EXPECT_EQ(find_by_guid(reread, "{F}")->name, L"Work");

  // Written back, each copy keeps the identity it was given, so the next read agrees.
  ASSERT_TRUE(write_favourites(back, nullptr, &seen));
  BookmarkNode again;
  ASSERT_TRUE(read_favourites(again));
  EXPECT_TRUE(Core_Bookmarks::trees_equal(back, again, Core_Bookmarks::ClientIE));
  EXPECT_NE(guid_in(fav / "Top copy.url"), "{T}");
  EXPECT_EQ(guid_in(fav / "Top.url"), "{T}");
}

TEST_F(FavouritesTest, RenamedFileBecomesTheTitleAndItsMetadataIsRewritten) {
  BookmarkNode b = bookmark("{R}", L"Old title", "http://example.com/");
  b.description = L"kept";
  BookmarkNode f = folder("{RF}", L"Old folder", {b});
  ASSERT_TRUE(write_favourites(tree_of({f})));
  // Renaming the file and then its folder leaves both metadata files naming the old titles; the
  // read must prefer the names on disk.
  fs::rename(fav / "Old folder" / "Old title.url", fav / "Old folder" / "New title.url");
  fs::rename(fav / "Old folder", fav / "New folder");
  BookmarkNode back;
  ASSERT_TRUE(read_favourites(back));
  const BookmarkNode* rb = find_by_guid(back, "{R}");
  ASSERT_NE(rb, nullptr);
  EXPECT_EQ(rb->name, L"New title");
  EXPECT_EQ(rb->description, L"kept");
  EXPECT_EQ(find_by_guid(back, "{RF}")->name, L"New folder");
  std::string text = read_text(fav / "New folder" / "New title.url");
  EXPECT_NE(text.find("OriginalName=New%20title\r\nFileName=New%20title\r\n"), std::string::npos) << text;
  text = read_text(fav / "New folder" / "Ravenquill.ini");
  EXPECT_NE(text.find("OriginalName=New%20folder\r\nFileName=New%20folder\r\n"), std::string::npos) << text;
  // A second read finds nothing changed and writes nothing.
  auto before = disk_state(fav);
  ASSERT_TRUE(read_favourites(back));
  EXPECT_EQ(disk_state(fav), before);
}

TEST_F(FavouritesTest, AddressWithoutSchemeFailsTheWriteAtThatItemAndTheRestIsWritten) {
  // The middle address has no scheme; the write must fail only that item and still write the one
  // after it.
  BookmarkNode tree = tree_of({bookmark("{A}", L"A", "http://a/"), bookmark("{B}", L"B", "example.com/no-scheme"),
                               bookmark("{C}", L"C", "http://c/")});
  WriteReport report;
  EXPECT_FALSE(write_favourites(tree, &report));
  EXPECT_FALSE(report.complete());
  // The report names the full path of the item that failed, and complete() is false whenever any
  // item failed.
  EXPECT_EQ(report.failed, std::vector<std::wstring>{w(fav / "B.url")});
  EXPECT_NE(log_text().find("] bookmark cannot be written : " + (fav / "B.url").string() + "\r\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(fav / "A.url"));
  EXPECT_FALSE(fs::exists(fav / "B.url"));
  EXPECT_TRUE(fs::exists(fav / "C.url"));
  // A folder or bookmark without identity fails the same way; kinds the folder cannot hold do not.
  EXPECT_FALSE(write_node(w(fav), bookmark("", L"x", "http://x/")));
  EXPECT_FALSE(write_node(w(fav), folder("", L"x", {})));
  BookmarkNode sep("{S}", Core_Bookmarks::TypeSeparator);
  EXPECT_TRUE(write_node(w(fav), sep));
  // A missing parent fails and is logged with the parent's path, not the item's.
  EXPECT_FALSE(write_node(w(fav / "missing"), bookmark("{Z}", L"Z", "http://z/")));
  EXPECT_NE(log_text().find("] parent directory doesn't exist : " + (fav / "missing").string() + "\r\n"), std::string::npos);
}

// apply_to_favourites compares the wanted tree with what is on disk and writes only the
// difference, filling current with the result.
TEST_F(FavouritesTest, EqualTreeLeavesTheDiskUntouched) {
  BookmarkNode tree = tree_of({folder("{F}", L"F", {bookmark("{1}", L"one", "http://one/")}), bookmark("{2}", L"two", "http://two/")},
                              {bookmark("{3}", L"three", "http://three/")});
  ASSERT_TRUE(write_favourites(tree));
  auto before = disk_state(fav);
  BookmarkNode current;
  // Order and case of scheme/host do not matter to the comparison.
  BookmarkNode same = tree;
  // Swapped order and an upper-case scheme and host compare equal, so nothing on disk may change.
  std::swap(same.find_child(Core_Bookmarks::kGuidMenu)->children[0], same.find_child(Core_Bookmarks::kGuidMenu)->children[1]);
  same.find_child(Core_Bookmarks::kGuidMenu)->children[0].url = "HTTP://TWO/";
  ASSERT_TRUE(apply_to_favourites(same, current));
  EXPECT_EQ(disk_state(fav), before);
  EXPECT_TRUE(Core_Bookmarks::trees_equal(tree, current, Core_Bookmarks::ClientIE));

  BookmarkNode changed = tree;
  // Only the title changes, so the file is renamed: the new name exists and the old one is gone.
  changed.find_child(Core_Bookmarks::kGuidMenu)->children[1].name = L"two, renamed";
  ASSERT_TRUE(apply_to_favourites(changed, current));
  EXPECT_NE(disk_state(fav), before);
  EXPECT_TRUE(fs::exists(fav / "two, renamed.url"));
  EXPECT_FALSE(fs::exists(fav / "two.url"));
  // "No tree" is never written: it would only empty the folder.
  EXPECT_FALSE(apply_to_favourites(BookmarkNode(), current));
  EXPECT_TRUE(fs::exists(fav / "two, renamed.url"));
}

// Zero created and modified times write no Created or Modified keys, and the read then takes the
// file system's times, which must lie within 5 seconds of the write.
TEST_F(FavouritesTest, ZeroTimesLeaveTheFileSystemTimes) {
  time_t now = ::time(nullptr);
  ASSERT_TRUE(write_favourites(tree_of({bookmark("{1}", L"one", "http://one/")})));
  std::string text = read_text(fav / "one.url");
  EXPECT_EQ(text.find("Created="), std::string::npos);
  EXPECT_EQ(text.find("Modified="), std::string::npos);
  BookmarkNode back;
  ASSERT_TRUE(read_favourites(back));
  const BookmarkNode* b = find_by_guid(back, "{1}");
  ASSERT_NE(b, nullptr);
  EXPECT_NEAR(static_cast<double>(b->modified), static_cast<double>(now), 5.0);
  EXPECT_NEAR(static_cast<double>(b->created), static_cast<double>(now), 5.0);
}

TEST_F(FavouritesTest, RealWorldShortcutsAreReadAndKeepTheirOtherKeys) {
  // A typical shortcut from the platform: a UTF-8 byte order mark, a property section before
  // InternetShortcut, and keys the store does not use.
  const std::string windows =
      "\xEF\xBB\xBF[{000214A0-0000-0000-C000-000000000046}]\r\nProp3=19,2\r\n[InternetShortcut]\r\n"
      "IDList=\r\nURL=http://www.example.com/path?q=1\r\nHotKey=0\r\nIconFile=http://www.example.com/favicon.ico\r\n"
      "IconIndex=1\r\n";
  write_text(fav / "Windows site.url", windows);
  // LF-only line ends and an upper-case .URL extension must still read; readme.txt is ignored,
  // which is why the menu holds three items.
  write_text(fav / "Lf only.URL", "[InternetShortcut]\nURL=https://lf.example/\nIconIndex=0\n");
  write_text(fav / "readme.txt", "not a favourite");
  // The control bytes are split from the following letters so the literal stays two separate
  // characters.
  write_text(fav / "Odd.url", "[InternetShortcut]\r\nURL=http://odd.example/?a=\x01" "b\r\nGUID={G\x02}\r\n");
  BookmarkNode t;
  ASSERT_TRUE(read_favourites(t));
  ASSERT_EQ(menu_of(t).children.size(), 3u);
  // Characters XML cannot carry do not reach the tree.
  EXPECT_EQ(menu_of(t).children[1].url, "http://odd.example/?a=_b");
  EXPECT_EQ(menu_of(t).children[1].guid, "{G_}");
  EXPECT_EQ(menu_of(t).children[0].name, L"Lf only");
  EXPECT_EQ(menu_of(t).children[0].url, "https://lf.example/");
  EXPECT_EQ(menu_of(t).children[2].name, L"Windows site");
  EXPECT_EQ(menu_of(t).children[2].url, "http://www.example.com/path?q=1");
  EXPECT_EQ(menu_of(t).children[2].iconfile, "http://www.example.com/favicon.ico");
  // The first read stored an identity; the files keep what they had.
  std::string text = read_text(fav / "Windows site.url");
  // The byte order mark, the foreign section and the unknown keys survive the first read's
  // rewrite, and a GUID key is added.
  EXPECT_EQ(text.compare(0, 3, "\xEF\xBB\xBF"), 0);
  for (const char* kept : {"[{000214A0-0000-0000-C000-000000000046}]\r\nProp3=19,2\r\n", "IDList=\r\n", "HotKey=0\r\n",
                           "IconIndex=1\r\n", "GUID=" })
    EXPECT_NE(text.find(kept), std::string::npos) << kept << " in " << text;
  BookmarkNode again;
  ASSERT_TRUE(read_favourites(again));
  // The second read takes the identities the first one stored instead of making new ones.
  EXPECT_EQ(menu_of(again).children[2].guid, menu_of(t).children[2].guid);
  EXPECT_EQ(menu_of(again).children[0].guid, menu_of(t).children[0].guid);
}

// The first read writes an identity into each favourite from the bytes it has just read: each file
// is read once, keeps its other bytes and its mode, gets back its modification time (whole
// seconds), and a later read finds the identity written.
TEST_F(FavouritesTest, TheFirstReadWritesIdentitiesFromWhatItRead) {
  // A DEFAULT section and a trailing property section around InternetShortcut check that the
  // rewrite adds the identity without disturbing any other section.
  const std::string plain = "[DEFAULT]\r\nBASEURL=http://a.example/\r\n[InternetShortcut]\r\nURL=http://a.example/\r\n"
                            "IconIndex=1\r\n[{000214A0-0000-0000-C000-000000000046}]\r\nProp3=19,11\r\n";
  write_text(fav / "A.url", plain);
  write_text(fav / "B.url", "[InternetShortcut]\r\nURL=http://b.example/\r\n");
  // The first timespec is the access time, left alone by UTIME_OMIT; the second sets the
  // modification time to 1262304000.5 seconds so the half second shows whether the restore rounds.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1262304000, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (fav / "A.url").c_str(), times, 0), 0);
  ::chmod((fav / "A.url").c_str(), 0640);

  // favourites_files_read counts file reads in this process; the difference of 2 means each of the
  // two files was opened once, with the identity written from those same bytes.
  const uint64_t files = favourites_files_read();
  BookmarkNode t;
  ASSERT_TRUE(read_favourites(t));
  EXPECT_EQ(favourites_files_read() - files, 2u);
  ASSERT_EQ(menu_of(t).children.size(), 2u);
  const BookmarkNode& a = menu_of(t).children[0];
  EXPECT_EQ(a.url, "http://a.example/");
  EXPECT_EQ(guid_in(fav / "A.url"), a.guid);
  EXPECT_EQ(guid_in(fav / "B.url"), menu_of(t).children[1].guid);
  const std::string text = read_text(fav / "A.url");
  for (const char* kept : {"[DEFAULT]\r\nBASEURL=http://a.example/\r\n[InternetShortcut]\r\n", "URL=http://a.example/\r\nIconIndex=1\r\n",
                           "[{000214A0-0000-0000-C000-000000000046}]\r\nProp3=19,11\r\n"})
    EXPECT_NE(text.find(kept), std::string::npos) << kept << " in " << text;
  struct stat st {};
  ASSERT_EQ(::stat((fav / "A.url").c_str(), &st), 0);
  // The rewrite keeps the 0640 mode instead of creating the file with default permissions.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1262304000);
  // The restored time is 1262304000 with no fraction: the half second set above is dropped.
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);

  BookmarkNode again;
  ASSERT_TRUE(read_favourites(again));
  EXPECT_TRUE(Core_Bookmarks::trees_equal(t, again, Core_Bookmarks::ClientIE));
}

// Writing an identity replaces the favourite's file; its folder keeps the time the user's last
// change gave it, so the next read gives the folder the same time.
TEST_F(FavouritesTest, WritingIdentitiesLeavesTheFolderItsTime) {
  // Only the folder's time is set, so a change to it can come only from the identity written into
  // New.url.
  fs::create_directories(fav / "Sub");
  write_text(fav / "Sub" / "New.url", "[InternetShortcut]\r\nURL=http://new.example/\r\n");
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1262304000, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (fav / "Sub").c_str(), times, 0), 0);

  BookmarkNode first;
  ASSERT_TRUE(read_favourites(first));
  ASSERT_EQ(menu_of(first).children.size(), 1u);
  const BookmarkNode& sub = menu_of(first).children[0];
  ASSERT_EQ(sub.children.size(), 1u);
  EXPECT_EQ(guid_in(fav / "Sub" / "New.url"), sub.children[0].guid) << "the read wrote the identity";
  // The node carries whole seconds, while the folder on disk keeps its exact 1262304000.5.
  EXPECT_EQ(sub.modified, 1262304000);
  struct stat st {};
  ASSERT_EQ(::stat((fav / "Sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1262304000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);

  BookmarkNode again;
  ASSERT_TRUE(read_favourites(again));
  ASSERT_EQ(menu_of(again).children.size(), 1u);
  EXPECT_EQ(menu_of(again).children[0].modified, 1262304000);
}

// A folder without a metadata file gets one from the read that gives it its identity, so the next
// read gives it the same one; the folder keeps its time. A metadata file the read cannot take an
// identity from (only other sections) is left as it is.
TEST_F(FavouritesTest, TheReadWritesTheIdentityOfAFolderWithoutMetadata) {
  // Sub has no metadata file; Other has one holding only a foreign section, so no identity can be
  // taken from it.
  fs::create_directories(fav / "Sub");
  write_text(fav / "Sub" / "A.url", "[InternetShortcut]\r\nURL=http://a.example/\r\n");
  fs::create_directories(fav / "Other");
  const std::string others = "[Elsewhere]\r\nkey=value\r\n";
  write_text(fav / "Other" / "Ravenquill.ini", others);
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1262304000, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (fav / "Sub").c_str(), times, 0), 0);

  BookmarkNode first;
  ASSERT_TRUE(read_favourites(first));
  ASSERT_EQ(menu_of(first).children.size(), 2u);
  // Other sorts before Sub, so Sub is the second menu child.
  const BookmarkNode& sub = menu_of(first).children[1];
  ASSERT_EQ(sub.name, L"Sub");
  BookmarkNode kept(std::string(), Core_Bookmarks::TypeFolder);
  // The metadata file the read created carries the identity and the name it gave the folder.
  ASSERT_TRUE(read_metadata(w(fav / "Sub" / "Ravenquill.ini"), kept, L"Ravenquill"));
  EXPECT_EQ(kept.guid, sub.guid);
  EXPECT_EQ(kept.name, L"Sub");
  struct stat st {};
  ASSERT_EQ(::stat((fav / "Sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1262304000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);
  // A metadata file without the store's section is left byte for byte as it was.
  EXPECT_EQ(read_text(fav / "Other" / "Ravenquill.ini"), others);

  BookmarkNode again;
  ASSERT_TRUE(read_favourites(again));
  ASSERT_EQ(menu_of(again).children.size(), 2u);
  EXPECT_EQ(menu_of(again).children[1].guid, sub.guid);
  EXPECT_EQ(menu_of(again).children[1].modified, 1262304000);
  // Read twice, the folder compares equal, identity and time included.
  EXPECT_TRUE(Core_Bookmarks::trees_equal(menu_of(first).children[1], menu_of(again).children[1], Core_Bookmarks::ClientIE));
}

TEST_F(FavouritesTest, ConfigParserSeesWhatWeWrote) {
  // The title, description and address hold '=', ';', '#', '[' and '%' to check that the written
  // values parse the same way in another INI reader.
  BookmarkNode b = bookmark("{B}", L"Tricky = name; #1 [x]", "http://example.com/a%20b/%E4%B8%AD?x=%3D#y");
  b.description = L"d = e ; f # g % h \u00e9";
  b.keyword = L"  spaced  ";
  b.created = 1262304000;
  BookmarkNode tree =
      tree_of({folder("{F}", L"Folder = [1]", {b, bookmark("{C}", L"plain", "ftp://files.example/")})},
              {bookmark("{T}", L"bar", "https://bar.example/")});
  ASSERT_TRUE(write_favourites(tree));
  // Python's configparser with '=' as the only delimiter, strict so duplicate sections or keys
  // fail the run, keys lowercased, and a BOM accepted; RawConfigParser does no % interpolation. It
  // prints file, section, key and value, tab-separated.
  write_text(base / "dump.py",
             "import configparser,os,sys\n"
             "root=sys.argv[1]\n"
             "for d,_,fs in sorted(os.walk(root)):\n"
             "  for f in sorted(fs):\n"
             "    c=configparser.RawConfigParser(delimiters=('=',),strict=True)\n"
             "    c.optionxform=str.lower\n"
             "    c.read(os.path.join(d,f),encoding='utf-8-sig')\n"
             "    for s in c.sections():\n"
             "      for k,v in c.items(s):\n"
             "        print(os.path.relpath(os.path.join(d,f),root)+'\\t'+s+'\\t'+k+'\\t'+v)\n");
  int status = 0;
  std::string out = run_capture("python3 " + (base / "dump.py").string() + " " + fav.string(), &status);
  ASSERT_EQ(status, 0) << out;
  std::set<std::string> theirs;
  // Splits the output at each newline; print always ends its line, so no last line is lost.
  for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    theirs.insert(out.substr(start, nl - start));

  std::set<std::string> ours;
  for (auto it = fs::recursive_directory_iterator(fav); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    std::string rel = fs::relative(it->path(), fav).string();
    bool info = it->path().filename() == "Ravenquill.ini";
    std::wstring section = info ? L"Ravenquill" : L"InternetShortcut";
    std::vector<std::wstring> lines;
    // Our own parser reads the same section from each file, giving key=value lines that are split
    // at the first '=' as configparser does.
    ASSERT_TRUE(Platform::read_ini_section(w(it->path()), section, lines)) << rel;
    for (const auto& l : lines) {
      std::string line = Platform::wide_to_utf8_lenient(l);
      size_t eq = line.find('=');
      std::string key = line.substr(0, eq);
      // Keys are lowercased to match optionxform above.
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      ours.insert(rel + "\t" + Platform::wide_to_utf8_lenient(section) + "\t" + key + "\t" + line.substr(eq + 1));
    }
  }
  EXPECT_EQ(theirs, ours);
  EXPECT_EQ(theirs.count("Links/bar.url\tInternetShortcut\turl\thttps://bar.example/"), 1u);
  // The folder title's space, '=', '[' and ']' are percent-encoded in OriginalName, so no raw '='
  // reaches the value.
  EXPECT_EQ(theirs.count("Folder = [1]/Ravenquill.ini\tRavenquill\toriginalname\tFolder%20%3D%20%5B1%5D"), 1u);
  EXPECT_EQ(theirs.count("Folder = [1]/plain.url\tInternetShortcut\turl\tftp://files.example/"), 1u);
}

TEST_F(FavouritesTest, LinksFolderNameComesFromTheRegistryWhenItIsAPlainName) {
  // With no registry value the toolbar folder is Links inside the favourites folder.
  EXPECT_EQ(links_folder(), w(fav / "Links"));
  Platform::registry_t reg;
  const std::wstring key = L"HKEY_CURRENT_USER\\Software\\Microsoft\\Internet Explorer\\Toolbar";
  ASSERT_TRUE(reg.write_string(key, L"LinksFolderName", L"Liens"));
  EXPECT_EQ(links_folder(), w(fav / "Liens"));
  ASSERT_TRUE(write_favourites(tree_of({}, {bookmark("{T}", L"bar", "http://bar/")})));
  EXPECT_TRUE(fs::exists(fav / "Liens" / "bar.url"));
  // An empty value, a dot name, any path separator or an absolute path falls back to Links, so the
  // toolbar can never point outside the favourites folder.
  for (const wchar_t* bad : {L"", L".", L"..", L"../outside", L"/etc", L"a/b", L"a\\b"}) {
    ASSERT_TRUE(reg.write_string(key, L"LinksFolderName", bad));
    EXPECT_EQ(links_folder(), w(fav / "Links")) << Platform::wide_to_utf8_lenient(bad);
  }
  ::setenv("RAVENQUILL_FAVORITES", "", 1);
  ::setenv("HOME", "relative", 1);
  ::unsetenv("HOME");
  // With no way to find a home the folders are unknown (unless the password database names one).
  if (favourites_folder().empty()) {
    EXPECT_TRUE(links_folder().empty());
  }
}

TEST_F(FavouritesTest, MenuFolderNamedLinksStaysInTheMenu) {
  // A menu folder whose title is Links must not be taken for the toolbar on the next read.
  BookmarkNode tree = tree_of({folder("{L}", L"Links", {bookmark("{1}", L"in menu", "http://menu/")})},
                              {bookmark("{2}", L"on bar", "http://bar/")});
  ASSERT_TRUE(write_favourites(tree));
  // Written as Links~1, it stays in the menu, and its metadata restores the title Links on
  // reading.
  EXPECT_TRUE(fs::exists(fav / "Links~1" / "in menu.url"));
  BookmarkNode back;
  ASSERT_TRUE(read_favourites(back));
  EXPECT_TRUE(Core_Bookmarks::trees_equal(tree, back, Core_Bookmarks::ClientIE));
}

TEST(FavouritesNames, SanitizeUniquePathAndTimes) {
  struct Case {
    // Expected sanitized names for each input name.
    std::wstring in, out;
  } cases[] = {
      {L"plain", L"plain"},
      {L"a\\b/c:d*e?f\"g<h>i|j", L"a-b-c-d-e-f-g-h-i-j"},
      {L"", L"-"},
      {L".", L"-"},
      {L"..", L"--"},
      {L" . ", L"---"},
      {L"...x", L"...x"},
      {std::wstring(L"a\0b\x01\x1f", 5), L"a-b--"},
      {L"../../etc", L"..-..-etc"},
      {std::wstring(300, L'x'), std::wstring(200, L'x')},
      {std::wstring(100, L'\u4e2d'), std::wstring(66, L'\u4e2d')},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << Platform::wide_to_utf8_lenient(c.in);

  TempDir tmp;
  const std::wstring dir = w(tmp.path());
  EXPECT_EQ(unique_path(L".url", dir, L"N"), dir + L"/N.url");
  write_text(tmp.path() / "N.url", "");
  fs::create_directory(tmp.path() / "N~1.url");
  fs::create_symlink("/nonexistent", tmp.path() / "N~2.url");
  // A file, a directory and a dangling symlink each count as taken, so the first free number is
  // ~3.
  EXPECT_EQ(unique_path(L".url", dir, L"N"), dir + L"/N~3.url");
  // With an empty extension the number goes after the whole name.
  EXPECT_EQ(unique_path(L"", dir, L"N.url"), dir + L"/N.url~1");

  struct Time {
    int64_t seconds;
    uint64_t filetime;
  } times[] = {{0, 116444736000000000ULL}, {1262304000, 129067776000000000ULL}, {4294967295LL, 159394408950000000ULL}};
  for (const auto& t : times) {
    EXPECT_EQ(seconds_to_filetime(t.seconds), t.filetime);
    EXPECT_EQ(filetime_to_seconds(t.filetime), t.seconds);
  }
  // 4294967296 + 5 keeps only its low 32 bits, 5, so both give the same FILETIME.
  EXPECT_EQ(seconds_to_filetime(4294967296LL + 5), seconds_to_filetime(5));  // low 32 bits only
  // Before 1970 the unsigned subtraction wraps, and only the low 32 bits of the quotient remain.
  EXPECT_EQ(filetime_to_seconds(116444736000000000ULL - 10000000ULL), 2133437385LL);
  EXPECT_EQ(new_guid_text().size(), 38u);
  // Two calls must never return the same identity.
  EXPECT_NE(new_guid_text(), new_guid_text());
}
