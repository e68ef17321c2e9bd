// A sync with nothing changed reads no file of the favourites folder; any change, even one that
// keeps a file's size and puts its old time back, is seen by the next read, which reads only what
// changed and gives what a full read gives; a write told the read it is based on changes only
// where the tree differs from it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/bookmarks/bookmark_xml.h"
#include "core/bookmarks/tree_compare.h"
#include "core/common/text.h"
#include "tests/ie/fav_fixture.h"
#include "tests/support/node_difference.h"
#include "tray/ie/favourites_internal.h"
#include "tray/ie/favourites_source.h"

using namespace rq_test;
using namespace Tray_IE;

namespace {

void write_url(const fs::path& file, const std::string& url) {
  fs::create_directories(file.parent_path());
  write_text(file, "[InternetShortcut]\r\nURL=" + url + "\r\n");
}

// The folder made anew with these favourites (an empty address: an empty folder), their
// identities and folder metadata on disk, as after a sync.
bool synced_folder(const fs::path& fav, const std::vector<std::pair<fs::path, std::string>>& entries) {
  fs::remove_all(fav);
  fs::create_directories(fav);
  for (const auto& [place, url] : entries) {
    if (url.empty())
      fs::create_directories(fav / place);
    else
      write_url(fav / place, url);
  }
  BookmarkNode first;
  return read_favourites(first) && write_favourites(first);
}

// A source whose last read the quick check accepts: entries written within a second of a read
// count as changed, so the read is repeated until the folder's times lie before it.
bool settle(FavouritesSource& source, BookmarkNode& tree) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::wstring failure;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!source.read(BookmarkNode(), tree, failure)) return false;
    bool same = false;
    BookmarkNode again;
    if (!source.read(BookmarkNode(), again, failure, &same)) return false;
    if (same) return again.empty();  // the tree is the caller's
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The difference between two reads of the folder. The root and the top folders a read makes
// itself (the favourites folder, the unfiled folder) are dated by the read's clock, so two reads
// a second apart differ there; their creation times are left out.
std::string read_difference(BookmarkNode a, BookmarkNode b) {
  for (BookmarkNode* tree : {&a, &b}) {
    tree->created = 0;
    for (BookmarkNode& top : tree->children) top.created = 0;
  }
  return rq_test::node_difference(a, b);
}

// Names and addresses in tree order: a folder read without its metadata gets a new identity at
// every read, so identities are left out.
std::string shape(const BookmarkNode& n) {
  std::string out = Core_Common::wide_to_utf8(n.name) + "|" + n.url + "(";
  for (const BookmarkNode& c : n.children) out += shape(c) + ",";
  return out + ")";
}

}  // namespace

TEST_F(FavouritesTest, AReadWithNothingChangedReadsNoFile) {
  ASSERT_TRUE(synced_folder(fav, {{"News/Paper.url", "http://paper.example/"},
                                  {"Links/Home.url", "http://home.example/"},
                                  {"Top.url", "http://top.example/"},
                                  {"Empty", ""}}));

  FavouritesSource source;
  BookmarkNode settled;
  ASSERT_TRUE(settle(source, settled));
  const uint64_t files_before = favourites_files_read();
  BookmarkNode quick;
  std::wstring failure;
  bool same = false;
  ASSERT_TRUE(source.read(BookmarkNode(), quick, failure, &same));
  EXPECT_TRUE(same);
  EXPECT_EQ(favourites_files_read(), files_before) << "no file read when nothing changed";
  BookmarkNode full;
  ASSERT_TRUE(read_favourites(full));
  EXPECT_GT(favourites_files_read(), files_before) << "a full read reads the files (the counter counts)";
  EXPECT_EQ(read_difference(settled, full), "") << "the kept tree is still the folder's";
  // Without a kept tree to fall back on, a read always reads.
  ASSERT_TRUE(source.read(BookmarkNode(), quick, failure));
  EXPECT_EQ(read_difference(quick, full), "");
}

TEST_F(FavouritesTest, EveryKindOfChangeIsSeenByTheNextRead) {
  struct change_case {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  const change_case cases[] = {
      {"same size, old time put back",
       [](const fs::path& f) {
         struct stat st {};
         ASSERT_EQ(::stat((f / "News" / "Paper.url").c_str(), &st), 0);
         std::string bytes = read_text(f / "News" / "Paper.url");
         const size_t at = bytes.find("paper.example");
         ASSERT_NE(at, std::string::npos);
         bytes.replace(at, 13, "paper.exampla");
         write_text(f / "News" / "Paper.url", bytes);  // in place: same inode, same size
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, (f / "News" / "Paper.url").c_str(), times, 0), 0);
       }},
      {"favourite added", [](const fs::path& f) { write_url(f / "News" / "Second.url", "http://second.example/"); }},
      {"favourite removed", [](const fs::path& f) { fs::remove(f / "Top.url"); }},
      {"folder renamed", [](const fs::path& f) { fs::rename(f / "News", f / "Daily news"); }},
      {"empty folder added", [](const fs::path& f) { fs::create_directories(f / "Links" / "New folder"); }},
      {"toolbar favourite removed", [](const fs::path& f) { fs::remove(f / "Links" / "Home.url"); }},
      {"favourite moved between folders",
       [](const fs::path& f) { fs::rename(f / "Top.url", f / "News" / "Top.url"); }},
  };
  for (const change_case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(synced_folder(fav, {{"News/Paper.url", "http://paper.example/"},
                                    {"Links/Home.url", "http://home.example/"},
                                    {"Top.url", "http://top.example/"}}));

    FavouritesSource source;
    BookmarkNode before;
    ASSERT_TRUE(settle(source, before));
    c.make(fav);
    BookmarkNode after;
    std::wstring failure;
    bool same = true;
    ASSERT_TRUE(source.read(BookmarkNode(), after, failure, &same));
    EXPECT_FALSE(same) << "the change went unseen";
    BookmarkNode full;
    ASSERT_TRUE(read_favourites(full));
    EXPECT_EQ(shape(after), shape(full));
    EXPECT_NE(shape(after), shape(before));
  }
}

namespace {

// A favourite whose file already says its identity and name, as a write of the store leaves it.
void write_stamped_url(const fs::path& file, const std::string& url, const std::string& guid) {
  fs::create_directories(file.parent_path());
  write_text(file, "[InternetShortcut]\r\nURL=" + url + "\r\nGUID=" + guid + "\r\nFileName=" + file.stem().string() + "\r\n");
}

// The same for a folder.
void write_stamped_folder(const fs::path& dir, const std::string& guid) {
  fs::create_directories(dir);
  write_text(dir / "Ravenquill.ini", "[Ravenquill]\r\nGUID=" + guid + "\r\nFileName=" + dir.filename().string() + "\r\n");
}

// A full read whose stamp the quick check accepts (every entry written before the second the read
// began), so that the next read owes only the changes a re-read.
bool settled_read(BookmarkNode& tree, FolderStamp& stamp) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!read_favourites(tree, &stamp)) return false;
    if (favourites_unchanged_since(stamp)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string text_of(const fs::path& file) { return read_text(file); }

}  // namespace

// A read after an earlier one reads only the entries that changed, and gives what a full read of
// the folder gives: every node, identity, order and field, normalized or not.
TEST_F(FavouritesTest, AReadAfterAChangeReadsOnlyWhatChanged) {
  struct change_case {
    const char* what;
    std::function<void(const fs::path&)> make;
    uint64_t reads;  // files the read owes the change
  };
  const change_case cases[] = {
      {"address edited",
       [](const fs::path& f) {
         std::string bytes = text_of(f / "News" / "Paper.url");
         bytes.replace(bytes.find("paper.example"), 13, "journal.example");
         write_text(f / "News" / "Paper.url", bytes);
       },
       1},
      {"edit keeping the size, old time put back",
       [](const fs::path& f) {
         struct stat st {};
         ASSERT_EQ(::stat((f / "News" / "Paper.url").c_str(), &st), 0);
         std::string bytes = text_of(f / "News" / "Paper.url");
         bytes.replace(bytes.find("paper.example"), 13, "paper.exampla");
         write_text(f / "News" / "Paper.url", bytes);
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, (f / "News" / "Paper.url").c_str(), times, 0), 0);
       },
       1},
      // Read once: its identity is written from the bytes just read.
      {"favourite added without an identity", [](const fs::path& f) { write_url(f / "News" / "Second.url", "http://second.example/"); }, 1},
      {"favourite added with an identity",
       [](const fs::path& f) { write_stamped_url(f / "News" / "Third.url", "http://third.example/", "{third}"); },
       1},
      {"favourite removed", [](const fs::path& f) { fs::remove(f / "Top.url"); }, 0},
      // Read once: its metadata takes the new name from the bytes just read.
      {"favourite renamed", [](const fs::path& f) { fs::rename(f / "Top.url", f / "Summit.url"); }, 1},
      {"favourite moved between folders", [](const fs::path& f) { fs::rename(f / "Top.url", f / "News" / "Top.url"); }, 1},
      {"toolbar favourite removed", [](const fs::path& f) { fs::remove(f / "Links" / "Home.url"); }, 0},
      {"folder added with a favourite",
       [](const fs::path& f) {
         write_stamped_folder(f / "Added", "{added}");
         write_stamped_url(f / "Added" / "Inside.url", "http://inside.example/", "{inside}");
       },
       2},
      {"folder removed with its favourites", [](const fs::path& f) { fs::remove_all(f / "Sport"); }, 0},
      // Its metadata read and read back under the new name, its two favourites read at their new place.
      {"folder renamed", [](const fs::path& f) { fs::rename(f / "Sport", f / "Games"); }, 4},
      {"folder moved into another", [](const fs::path& f) { fs::rename(f / "Sport", f / "News" / "Sport"); }, 3},
      {"Links folder replaced by a symbolic link",
       [](const fs::path& f) {
         fs::rename(f / "Links", f.parent_path() / "Elsewhere");
         fs::create_directory_symlink(f.parent_path() / "Elsewhere", f / "Links");
       },
       0},
  };
  for (const change_case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(base / "Elsewhere");
    ASSERT_TRUE(synced_folder(fav, {{"News/Paper.url", "http://paper.example/"},
                                    {"News/Weather.url", "http://weather.example/"},
                                    {"Sport/Ball.url", "http://ball.example/"},
                                    {"Sport/Run.url", "http://run.example/"},
                                    {"Links/Home.url", "http://home.example/"},
                                    {"Top.url", "http://top.example/"},
                                    {"Bottom.url", "http://bottom.example/"}}));

    BookmarkNode before;
    FolderStamp stamp;
    ASSERT_TRUE(settled_read(before, stamp));
    const BookmarkNode before_copy = before;  // the read takes nodes out of before
    BookmarkNode before_normalized = before;
    ASSERT_TRUE(Core_Bookmarks::normalize_as_read(before_normalized));
    c.make(fav);

    const uint64_t files_before = favourites_files_read();
    BookmarkNode after;
    FolderStamp after_stamp;
    std::unordered_set<std::string> fresh;
    ASSERT_TRUE(read_favourites_since(stamp, before, after, &after_stamp, &fresh));
    EXPECT_EQ(favourites_files_read() - files_before, c.reads) << "files read for the change";
    EXPECT_TRUE(before.empty()) << "what the read left of the earlier tree is let go";

    BookmarkNode full;
    FolderStamp full_stamp;
    ASSERT_TRUE(read_favourites(full, &full_stamp));
    EXPECT_EQ(read_difference(after, full), "");
    EXPECT_NE(read_difference(after, before_copy), "") << "the change went unseen";
    // What the stamp says of each entry is what a full read says.
    ASSERT_EQ(after_stamp.size(), full_stamp.size());
    EXPECT_EQ(after_stamp.links_left_alone(), full_stamp.links_left_alone());

    // The same read taking its nodes from a normalized tree, normalizing only the nodes it made,
    // gives the normalized full read.
    BookmarkNode normalized_after;
    ASSERT_TRUE(read_favourites_since(stamp, before_normalized, normalized_after, nullptr, &fresh));
    ASSERT_TRUE(Core_Bookmarks::normalize_as_read(
        normalized_after, [&fresh](const BookmarkNode& n) { return fresh.count(n.guid) == 0; }));
    BookmarkNode full_normalized = full;
    ASSERT_TRUE(Core_Bookmarks::normalize_as_read(full_normalized));
    EXPECT_EQ(read_difference(normalized_after, full_normalized), "");
  }
}

// Entries written in the second a read began may change again within the clock's resolution: the
// next read reads them again although their size and time are as that read saw them.
TEST_F(FavouritesTest, AReadRereadsWhatWasWrittenInTheSecondOfTheLastRead) {
  ASSERT_TRUE(synced_folder(fav, {{"News/Paper.url", "http://paper.example/"},
                                  {"Top.url", "http://top.example/"},
                                  {"Bottom.url", "http://bottom.example/"}}));
  BookmarkNode settled;
  FolderStamp stamp;
  ASSERT_TRUE(settled_read(settled, stamp));

  std::string bytes = text_of(fav / "Top.url");
  bytes.replace(bytes.find("top.example"), 11, "tip.example");
  write_text(fav / "Top.url", bytes);
  BookmarkNode racy;
  ASSERT_TRUE(read_favourites(racy, &stamp));  // Top.url written in this read's second

  const BookmarkNode racy_copy = racy;
  const uint64_t files_before = favourites_files_read();
  BookmarkNode again;
  ASSERT_TRUE(read_favourites_since(stamp, racy, again, nullptr));
  EXPECT_EQ(favourites_files_read() - files_before, 1u);
  EXPECT_EQ(read_difference(again, racy_copy), "");
}

// An added favourite without an identity gets one written into its file by a read that takes
// everything else from the earlier read, and the next full read finds the same identity.
TEST_F(FavouritesTest, AReadAfterAChangeWritesTheIdentityOfANewFavourite) {
  ASSERT_TRUE(synced_folder(fav, {{"Top.url", "http://top.example/"}}));
  BookmarkNode before;
  FolderStamp stamp;
  ASSERT_TRUE(settled_read(before, stamp));
  write_url(fav / "New.url", "http://new.example/");
  BookmarkNode after;
  ASSERT_TRUE(read_favourites_since(stamp, before, after, nullptr));
  const BookmarkNode* menu = after.find_child(Core_Bookmarks::kGuidMenu);
  ASSERT_NE(menu, nullptr);
  std::string guid;
  for (const BookmarkNode& n : menu->children)
    if (n.name == L"New") guid = n.guid;
  ASSERT_FALSE(guid.empty());
  EXPECT_NE(text_of(fav / "New.url").find("GUID=" + guid), std::string::npos);
  BookmarkNode full;
  ASSERT_TRUE(read_favourites(full));
  EXPECT_EQ(read_difference(after, full), "");
}

namespace {

// A tree's content without its order (the folder orders entries by kind and name) and times.
std::string content(const BookmarkNode& n) {
  std::vector<std::string> kids;
  for (const BookmarkNode& c : n.children) kids.push_back(content(c));
  std::sort(kids.begin(), kids.end());
  std::string out = n.guid + "|" + Core_Common::wide_to_utf8(n.name) + "|" + n.url + "(";
  for (const std::string& k : kids) out += k + ",";
  return out + ")";
}

BookmarkNode* folder_named(BookmarkNode& parent, const std::wstring& name) {
  for (BookmarkNode& c : parent.children)
    if (c.type == Core_Bookmarks::TypeFolder && c.name == name) return &c;
  return nullptr;
}

BookmarkNode take_named(BookmarkNode& parent, const std::wstring& name) {
  for (size_t i = 0; i < parent.children.size(); ++i)
    if (parent.children[i].name == name) {
      BookmarkNode n = std::move(parent.children[i]);
      parent.children.erase(parent.children.begin() + static_cast<long>(i));
      return n;
    }
  ADD_FAILURE() << "no item " << Core_Common::wide_to_utf8(name);
  return BookmarkNode();
}

}  // namespace

// A write told the tree of the read it is based on changes only where the tree differs from it,
// and the folder then holds the tree, whatever kind of change it brings.
TEST_F(FavouritesTest, AWriteToldTheLastReadGivesTheFolderTheTree) {
  using menu_edit = std::function<void(BookmarkNode& menu, BookmarkNode& toolbar)>;
  struct change_case {
    const char* what;
    menu_edit edit;
  };
  const change_case cases[] = {
      {"nothing", [](BookmarkNode&, BookmarkNode&) {}},
      {"address changed",
       [](BookmarkNode& m, BookmarkNode&) { folder_named(m, L"Sport")->children[0].url = "http://changed.example/"; }},
      {"favourite added",
       [](BookmarkNode& m, BookmarkNode&) {
         folder_named(m, L"News")->children.push_back(rq_test::bookmark("{added}", L"Added", "http://added.example/"));
       }},
      {"favourite removed", [](BookmarkNode& m, BookmarkNode&) { take_named(*folder_named(m, L"Sport"), L"Run"); }},
      {"favourite moved between folders",
       [](BookmarkNode& m, BookmarkNode&) { folder_named(m, L"News")->children.push_back(take_named(*folder_named(m, L"Sport"), L"Run")); }},
      {"folder added",
       [](BookmarkNode& m, BookmarkNode&) {
         folder_named(m, L"News")->children.push_back(
             rq_test::folder("{new folder}", L"Local", {rq_test::bookmark("{in new}", L"Town", "http://town.example/")}));
       }},
      {"folder removed with its favourites", [](BookmarkNode& m, BookmarkNode&) { take_named(m, L"Sport"); }},
      {"folder renamed", [](BookmarkNode& m, BookmarkNode&) { folder_named(m, L"Sport")->name = L"Games"; }},
      {"folder moved into another",
       [](BookmarkNode& m, BookmarkNode&) { folder_named(m, L"News")->children.push_back(take_named(m, L"Sport")); }},
      {"folder moved to the toolbar", [](BookmarkNode& m, BookmarkNode& t) { t.children.push_back(take_named(m, L"Sport")); }},
      {"toolbar favourite renamed", [](BookmarkNode&, BookmarkNode& t) { t.children[0].name = L"Start"; }},
      {"a folder moved away and a new one of its name in its place",
       [](BookmarkNode& m, BookmarkNode&) {
         BookmarkNode old = take_named(m, L"Sport");
         m.children.insert(m.children.begin(), rq_test::folder("{other sport}", L"Sport", {}));
         folder_named(m, L"News")->children.push_back(std::move(old));
       }},
  };
  for (const change_case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(synced_folder(fav, {{"News/Paper.url", "http://paper.example/"},
                                    {"News/Deep/Weather.url", "http://weather.example/"},
                                    {"Sport/Ball.url", "http://ball.example/"},
                                    {"Sport/Run.url", "http://run.example/"},
                                    {"Links/Home.url", "http://home.example/"},
                                    {"Top.url", "http://top.example/"}}));
    BookmarkNode read;
    FolderStamp stamp;
    ASSERT_TRUE(settled_read(read, stamp));
    BookmarkNode normalized = read;
    ASSERT_TRUE(Core_Bookmarks::normalize_as_read(normalized));

    BookmarkNode answer = normalized;
    c.edit(*answer.find_child(Core_Bookmarks::kGuidMenu), *answer.find_child(Core_Bookmarks::kGuidToolbar));
    WriteReport report;
    EXPECT_TRUE(write_favourites(answer, &report, &stamp, &normalized));
    EXPECT_TRUE(report.complete());
    EXPECT_TRUE(report.changed_by_user.empty());
    BookmarkNode after;
    ASSERT_TRUE(read_favourites(after));
    EXPECT_EQ(content(after), content(answer));
  }
}

// A folder the user made has no metadata file until a write gives it one: the write does so even
// where the tree holds it as the read gave it, so its identity lasts.
TEST_F(FavouritesTest, AWriteToldTheLastReadStillGivesANewFolderItsFile) {
  ASSERT_TRUE(synced_folder(fav, {{"Top.url", "http://top.example/"}}));
  write_url(fav / "Made" / "Inside.url", "http://inside.example/");
  BookmarkNode read;
  FolderStamp stamp;
  ASSERT_TRUE(read_favourites(read, &stamp));
  BookmarkNode normalized = read;
  ASSERT_TRUE(Core_Bookmarks::normalize_as_read(normalized));
  ASSERT_TRUE(write_favourites(normalized, nullptr, &stamp, &normalized));
  EXPECT_TRUE(fs::exists(fav / "Made" / "Ravenquill.ini"));
  BookmarkNode again;
  ASSERT_TRUE(read_favourites(again));
  EXPECT_EQ(content(again), content(read));
}

// What the user changed after the read in a folder the write does not look into stays as it is.
TEST_F(FavouritesTest, AWriteToldTheLastReadLeavesTheUsersLaterChangesAlone) {
  ASSERT_TRUE(synced_folder(fav, {{"News/Paper.url", "http://paper.example/"},
                                  {"Sport/Ball.url", "http://ball.example/"}}));
  BookmarkNode read;
  FolderStamp stamp;
  ASSERT_TRUE(settled_read(read, stamp));
  BookmarkNode answer = read;
  folder_named(*answer.find_child(Core_Bookmarks::kGuidMenu), L"News")->children[0].url = "http://journal.example/";
  write_url(fav / "Sport" / "Later.url", "http://later.example/");
  std::string ball = text_of(fav / "Sport" / "Ball.url");
  ball.replace(ball.find("ball.example"), 12, "bowl.example");
  write_text(fav / "Sport" / "Ball.url", ball);
  ASSERT_TRUE(write_favourites(answer, nullptr, &stamp, &read));
  EXPECT_EQ(text_of(fav / "Sport" / "Ball.url"), ball);
  EXPECT_TRUE(fs::exists(fav / "Sport" / "Later.url"));
  EXPECT_NE(text_of(fav / "News" / "Paper.url").find("journal.example"), std::string::npos);
}

// A stamp kept as bytes (as the program keeps it between runs) is taken up in the same folders
// and then serves a read as the stamp itself would; in other folders, damaged or cut short, it is
// refused, and bytes of any kind never make the reader go past their end.
TEST_F(FavouritesTest, AStampKeptAsBytesIsTakenUpOnlyWhereItApplies) {
  ASSERT_TRUE(synced_folder(fav, {{"News/Paper.url", "http://paper.example/"},
                                  {"Links/Home.url", "http://home.example/"},
                                  {"Top.url", "http://top.example/"}}));
  FavouritesSource source;
  BookmarkNode settled;
  ASSERT_TRUE(settle(source, settled));
  std::string bytes;
  ASSERT_TRUE(source.save_read(bytes));
  {
    // Every field of every record comes back as it was.
    FolderStamp seen, back;
    BookmarkNode tree;
    ASSERT_TRUE(read_favourites(tree, &seen));
    std::string seen_bytes;
    ASSERT_TRUE(stamp_to_bytes(seen, seen_bytes));
    ASSERT_TRUE(stamp_from_bytes(seen_bytes, back));
    ASSERT_EQ(back.size(), seen.size());
    EXPECT_EQ(back.data->read_started_ns, seen.data->read_started_ns);
    EXPECT_EQ(back.data->links_read, seen.data->links_read);
    for (const auto& [rel, r] : seen.data->entries) {
      const FolderStamp::data_t::record_t* b = back.data->find(rel);
      ASSERT_NE(b, nullptr) << rel;
      EXPECT_TRUE(b->entry == r.entry && b->entry.guid == r.entry.guid) << rel;
      EXPECT_EQ(b->meta.present, r.meta.present) << rel;
      for (int k = 0; k < detail::kKeyCount; ++k) {
        if (r.meta.has(k)) {
          EXPECT_EQ(b->meta.h[k], r.meta.h[k]) << rel << " key " << k;
        }
      }
      EXPECT_TRUE(b->meta.created_ok == r.meta.created_ok && b->meta.modified_ok == r.meta.modified_ok &&
                  b->meta.created == r.meta.created && b->meta.modified == r.meta.modified)
          << rel;
      EXPECT_TRUE(b->times.created == r.times.created && b->times.modified == r.times.modified &&
                  b->times.known == r.times.known && b->from_file == r.from_file)
          << rel;
    }
  }

  // A new run: nothing read when nothing changed, the changed favourite alone after a change.
  auto read_in_new_run = [&](BookmarkNode& tree, Core_Sync::BookmarkSource::ReadResult& got) {
    FavouritesSource later;
    if (!later.resume_read(bytes)) return false;
    BookmarkNode previous = settled;
    std::wstring failure;
    return later.read_since(BookmarkNode(), previous, tree, failure, got);
  };
  BookmarkNode tree;
  Core_Sync::BookmarkSource::ReadResult got;
  uint64_t files = favourites_files_read();
  ASSERT_TRUE(read_in_new_run(tree, got));
  EXPECT_TRUE(got.same);
  EXPECT_EQ(favourites_files_read(), files);

  std::string top = read_text(fav / "Top.url");
  const size_t at = top.find("top.example");
  ASSERT_NE(at, std::string::npos);
  top.replace(at, 11, "top.changed");
  write_text(fav / "Top.url", top);
  files = favourites_files_read();
  ASSERT_TRUE(read_in_new_run(tree, got));
  EXPECT_FALSE(got.same);
  EXPECT_EQ(favourites_files_read() - files, 1u);
  BookmarkNode full;
  ASSERT_TRUE(read_favourites(full));
  EXPECT_EQ(read_difference(tree, full), "");

  // Taken in another favourites folder: its paths say nothing here.
  const fs::path other = base / "Other";
  fs::create_directories(other);
  ::setenv("RAVENQUILL_FAVORITES", other.c_str(), 1);
  FavouritesSource elsewhere;
  EXPECT_FALSE(elsewhere.resume_read(bytes));
  ::setenv("RAVENQUILL_FAVORITES", fav.c_str(), 1);

  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    FavouritesSource later;
    EXPECT_FALSE(later.resume_read(bytes.substr(0, cut))) << "cut at " << cut;
  }
  std::string longer = bytes + "x";
  EXPECT_FALSE(FavouritesSource().resume_read(longer));
  // Any byte changed: taken or refused, never read past the end (the address sanitizer's run
  // tells); what was taken still reads the folder right.
  std::mt19937 random(7);
  for (int i = 0; i < 3000; ++i) {
    std::string spoilt = bytes;
    spoilt[random() % spoilt.size()] = static_cast<char>(random() & 0xFF);
    FavouritesSource later;
    if (!later.resume_read(spoilt)) continue;
    BookmarkNode previous = settled, again;
    Core_Sync::BookmarkSource::ReadResult spoilt_got;
    std::wstring failure;
    ASSERT_TRUE(later.read_since(BookmarkNode(), previous, again, failure, spoilt_got)) << "round " << i;
    if (!spoilt_got.same) {
      EXPECT_EQ(shape(again), shape(full)) << "byte spoilt, round " << i;
    }
  }
}
