// A sync with nothing changed reads no file of the favourites folder; any change, even one that
// keeps a file's size and puts its old time back, makes the next read a full one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "core/bookmarks/tree_compare.h"
#include "core/common/text.h"
#include "tests/ie/fav_fixture.h"
#include "tests/support/node_difference.h"
#include "tray/ie/favourites_source.h"

using namespace rq_test;
using namespace Tray_IE;

namespace {

void write_url(const fs::path& file, const std::string& url) {
  fs::create_directories(file.parent_path());
  write_text(file, "[InternetShortcut]\r\nURL=" + url + "\r\n");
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

// Names and addresses in tree order: a folder read without its metadata gets a new identity at
// every read, so identities are left out.
std::string shape(const BookmarkNode& n) {
  std::string out = Core_Common::wide_to_utf8(n.name) + "|" + n.url + "(";
  for (const BookmarkNode& c : n.children) out += shape(c) + ",";
  return out + ")";
}

}  // namespace

TEST_F(FavouritesTest, AReadWithNothingChangedReadsNoFile) {
  write_url(fav / "News" / "Paper.url", "http://paper.example/");
  write_url(fav / "Links" / "Home.url", "http://home.example/");
  write_url(fav / "Top.url", "http://top.example/");
  fs::create_directories(fav / "Empty");
  BookmarkNode first;
  ASSERT_TRUE(read_favourites(first));
  ASSERT_TRUE(write_favourites(first));  // identities and folder metadata on disk, as after a sync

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
  EXPECT_EQ(rq_test::node_difference(settled, full), "") << "the kept tree is still the folder's";
  // Without a kept tree to fall back on, a read always reads.
  ASSERT_TRUE(source.read(BookmarkNode(), quick, failure));
  EXPECT_EQ(rq_test::node_difference(quick, full), "");
}

TEST_F(FavouritesTest, EveryKindOfChangeMakesTheNextReadAFullOne) {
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
    fs::remove_all(fav);
    fs::create_directories(fav);
    write_url(fav / "News" / "Paper.url", "http://paper.example/");
    write_url(fav / "Links" / "Home.url", "http://home.example/");
    write_url(fav / "Top.url", "http://top.example/");
    BookmarkNode first;
    ASSERT_TRUE(read_favourites(first));
    ASSERT_TRUE(write_favourites(first));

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
