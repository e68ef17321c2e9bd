// The browsers' bookmark file: files as today's Firefox and Chromium-based browsers write them
// (made by hand from the format), our export read back, and hostile files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/bookmarks/url_forms.h"
#include "core/common/text.h"
#include "tests/ie/fav_fixture.h"
#include "tray/ie/netscape_bookmarks.h"

using namespace Tray_IE;
using Core_Bookmarks::BookmarkNode;
using Core_Common::wide_to_utf8;
namespace fs = std::filesystem;

namespace {

const char kFirefox[] = R"(<!DOCTYPE NETSCAPE-Bookmark-file-1>
<!-- This is an automatically generated file.
     It will be read and overwritten.
     DO NOT EDIT! -->
<META HTTP-EQUIV="Content-Type" CONTENT="text/html; charset=UTF-8">
<meta http-equiv="Content-Security-Policy"
      content="default-src 'self'; script-src 'none'; img-src data: *; object-src 'none'"></meta>
<TITLE>Bookmarks</TITLE>
<H1>Bookmarks Menu</H1>

<DL><p>
    <DT><H3 ADD_DATE="1700000000" LAST_MODIFIED="1700000100">Mozilla Firefox</H3>
    <DL><p>
        <DT><A HREF="https://support.mozilla.org/products/firefox" ADD_DATE="1700000001" LAST_MODIFIED="1700000002" ICON_URI="https://support.mozilla.org/favicon.ico" ICON="data:image/png;base64,iVBORw0KGgo=">Get Help</A>
        <DT><A HREF="https://www.mozilla.org/about/" ADD_DATE="1700000003" LAST_MODIFIED="1700000004">About Us</A>
    </DL><p>
    <HR>
    <DT><A HREF="place:parent=toolbar_____&amp;sort=12" ADD_DATE="1700000005">Recent Tags</A>
    <DT><H3 ADD_DATE="1700000000" LAST_MODIFIED="1700000300" PERSONAL_TOOLBAR_FOLDER="true">Bookmarks Toolbar</H3>
    <DL><p>
        <DT><A HREF="https://www.example.org/a%20b?x=1&amp;y=2" ADD_DATE="1700000010" LAST_MODIFIED="1700000011" TAGS="t1,t2">Example &amp; Co &lt;3</A>
        <DD>Shop &quot;notes&quot;
        <DT><H3 ADD_DATE="1700000020" LAST_MODIFIED="1700000021">Empty</H3>
        <DL><p>
        </DL><p>
    </DL><p>
    <DT><H3 ADD_DATE="1700000000" LAST_MODIFIED="1700000400" UNFILED_BOOKMARKS_FOLDER="true">Other Bookmarks</H3>
    <DL><p>
        <DT><A HREF="http://xn--caf-dma.test/men%C3%BA" ADD_DATE="1700000030">Caf&#233; men&#xFA;</A>
    </DL><p>
</DL>
)";

const char kChromium[] = R"(<!DOCTYPE NETSCAPE-Bookmark-file-1>
<!-- This is an automatically generated file.
     It will be read and overwritten.
     DO NOT EDIT! -->
<META HTTP-EQUIV="Content-Type" CONTENT="text/html; charset=UTF-8">
<TITLE>Bookmarks</TITLE>
<H1>Bookmarks</H1>
<DL><p>
    <DT><H3 ADD_DATE="1690000000" LAST_MODIFIED="1690000500" PERSONAL_TOOLBAR_FOLDER="true">Bookmarks bar</H3>
    <DL><p>
        <DT><A HREF="https://news.example.com/" ADD_DATE="1690000100" ICON="data:image/png;base64,AAAA">News</A>
        <DT><H3 ADD_DATE="1690000200" LAST_MODIFIED="1690000300">Work</H3>
        <DL><p>
            <DT><A HREF="https://intranet.example.com/wiki" ADD_DATE="1690000250">Wiki</A>
        </DL><p>
    </DL><p>
    <DT><H3 ADD_DATE="1690000600" LAST_MODIFIED="1690000700">Other bookmarks</H3>
    <DL><p>
        <DT><A HREF="https://other.example.com/" ADD_DATE="1690000400000">Other</A>
    </DL><p>
</DL><p>
)";

// A folder's items, sorted, with what the format keeps: name, address and dates.
std::string describe(const BookmarkNode& n, bool with_dates = true) {
  std::vector<std::string> parts;
  for (const auto& c : n.children) {
    std::string s = wide_to_utf8(c.name);
    if (with_dates) s += "@" + std::to_string(c.created) + "/" + std::to_string(c.modified);
    if (c.type == Core_Bookmarks::TypeFolder) s += "{" + describe(c, with_dates) + "}";
    else s += "=" + c.url;
    parts.push_back(s);
  }
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Every path below a folder (files and folders), relative.
std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(fs::relative(it->path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

class NetscapeTest : public rq_test::FavouritesTest {
protected:
  BookmarkNode read_back() {
    BookmarkNode tree;
    EXPECT_TRUE(read_favourites(tree));
    return tree;
  }
  static const BookmarkNode& menu(const BookmarkNode& t) { return *t.find_child(Core_Bookmarks::kGuidMenu); }
  static const BookmarkNode& toolbar(const BookmarkNode& t) { return *t.find_child(Core_Bookmarks::kGuidToolbar); }
};

}  // namespace

TEST(NetscapeRead, FirefoxFile) {
  netscape_read_t r;
  std::string error;
  ASSERT_TRUE(read_netscape_bookmarks(kFirefox, r, error)) << error;
  EXPECT_EQ(describe(r.menu),
            "Mozilla Firefox@1700000000/1700000100{About Us@1700000003/1700000004=https://www.mozilla.org/about/, "
            "Get Help@1700000001/1700000002=https://support.mozilla.org/products/firefox}, "
            "Other Bookmarks@1700000000/1700000400{Caf\xC3\xA9 men\xC3\xBA@1700000030/1700000030=http://xn--caf-dma.test/men%C3%BA}");
  EXPECT_EQ(describe(r.toolbar), "Empty@1700000020/1700000021{}, Example & Co <3@1700000010/1700000011="
                                 "https://www.example.org/a%20b?x=1&y=2");
  const auto& example = r.toolbar.children[0];
  EXPECT_EQ(example.description, L"Shop \"notes\"");
  EXPECT_EQ(r.skipped_addresses, 1u);  // the place: query
  EXPECT_EQ(r.bookmarks, 4u);
  EXPECT_FALSE(r.truncated);
}

TEST(NetscapeRead, ChromiumFile) {
  netscape_read_t r;
  std::string error;
  ASSERT_TRUE(read_netscape_bookmarks(kChromium, r, error)) << error;
  EXPECT_EQ(describe(r.toolbar), "News@1690000100/1690000100=https://news.example.com/, "
                                 "Work@1690000200/1690000300{Wiki@1690000250/1690000250=https://intranet.example.com/wiki}");
  // A date in milliseconds reads as seconds.
  EXPECT_EQ(describe(r.menu), "Other bookmarks@1690000600/1690000700{Other@1690000400/1690000400=https://other.example.com/}");
}

TEST_F(NetscapeTest, ImportKeepsFoldersTitlesAddressesAndDatesAndExportReadsBackEqual) {
  write_file(base / "firefox.html", kFirefox);
  write_file(base / "chromium.html", kChromium);
  netscape_import_report_t report;
  ASSERT_TRUE(import_netscape_file((base / "firefox.html").string(), report)) << report.error;
  EXPECT_EQ(report.added, 4u);
  ASSERT_TRUE(import_netscape_file((base / "chromium.html").string(), report)) << report.error;

  const BookmarkNode first = read_back();
  netscape_read_t ff, cr;
  std::string error;
  ASSERT_TRUE(read_netscape_bookmarks(kFirefox, ff, error));
  ASSERT_TRUE(read_netscape_bookmarks(kChromium, cr, error));
  for (auto& c : cr.menu.children) ff.menu.children.push_back(c);
  for (auto& c : cr.toolbar.children) ff.toolbar.children.push_back(c);
  // An empty folder of the file is a folder of the favourites too.
  EXPECT_TRUE(fs::is_directory(fav / "Links" / "Empty"));
  EXPECT_EQ(describe(menu(first)), describe(ff.menu));
  EXPECT_EQ(describe(toolbar(first)), describe(ff.toolbar));

  // Importing the same file again adds nothing.
  ASSERT_TRUE(import_netscape_file((base / "firefox.html").string(), report));
  EXPECT_EQ(report.added, 0u);
  EXPECT_EQ(report.duplicates, 4u);
  EXPECT_EQ(describe(menu(read_back())), describe(menu(first)));

  // Our export, imported into another favourites folder, reads back equal.
  size_t count = 0;
  ASSERT_TRUE(export_netscape_file((base / "export.html").string(), &count, error)) << error;
  EXPECT_EQ(count, 7u);
  const fs::path other = base / "Other";
  fs::create_directories(other);
  ::setenv("RAVENQUILL_FAVORITES", other.c_str(), 1);
  ASSERT_TRUE(import_netscape_file((base / "export.html").string(), report)) << report.error;
  const BookmarkNode second = read_back();
  EXPECT_EQ(describe(menu(second)), describe(menu(first)));
  EXPECT_EQ(describe(toolbar(second)), describe(toolbar(first)));
}

TEST_F(NetscapeTest, ImportAddsWithoutTouchingWhatIsThere) {
  // The user's own folder "Work" on the toolbar with a bookmark of the same name as the file's.
  BookmarkNode tree = rq_test::tree_of(
      {rq_test::bookmark("g1", L"Other", "https://mine.example.com/")},
      {rq_test::folder("g2", L"Work", {rq_test::bookmark("g3", L"Wiki", "https://my-wiki.example.com/")})});
  ASSERT_TRUE(write_favourites(tree));
  const auto before = rq_test::read_text(fav / "Links" / "Work" / "Wiki.url");
  ASSERT_FALSE(before.empty());
  write_file(base / "chromium.html", kChromium);
  netscape_import_report_t report;
  ASSERT_TRUE(import_netscape_file((base / "chromium.html").string(), report)) << report.error;
  EXPECT_EQ(rq_test::read_text(fav / "Links" / "Work" / "Wiki.url"), before);
  const BookmarkNode after = read_back();
  EXPECT_EQ(describe(toolbar(after), false),
            "News=https://news.example.com/, Work{Wiki=https://intranet.example.com/wiki, "
            "Wiki=https://my-wiki.example.com/}");
  EXPECT_EQ(describe(menu(after), false),
            "Other bookmarks{Other=https://other.example.com/}, Other=https://mine.example.com/");
}

TEST_F(NetscapeTest, HostileFiles) {
  const auto outside_before = listing(base);
  std::string deep = "<!DOCTYPE NETSCAPE-Bookmark-file-1><DL>";
  for (int i = 0; i < 100000; ++i) deep += "<DT><H3>d</H3><DL><p>";
  deep += "<DT><A HREF=\"https://deep.example.com/\">bottom</A>";
  const struct {
    const char* what;
    std::string text;
    size_t bookmarks;  // imported
  } cases[] = {
      {"script in titles and addresses",
       "<!DOCTYPE NETSCAPE-Bookmark-file-1><DL><p>"
       "<DT><A HREF=\"javascript:alert(1)\">js</A>"
       "<DT><A HREF=\" JavaScript:alert(1)\">js2</A>"
       "<DT><A HREF=\"data:text/html,<script>alert(1)</script>\">data</A>"
       "<DT><A HREF=\"vbscript:msgbox\">vb</A>"
       "<DT><A HREF=\"file:///etc/passwd\">file</A>"
       "<DT><A HREF=\"https://ok.example.com/\"><script>alert(2)</script>&lt;script&gt;x&lt;/script&gt;</A>"
       "<DT><A HREF=\"https://ok.example.com/2\">../../../../etc/passwd</A>"
       "<DT><H3>../../escape</H3><DL><DT><A HREF=\"https://ok.example.com/3\">/tmp/x</A></DL>"
       "</DL>",
       3},
      {"deep nesting", deep, 1},
      {"cut off inside a tag", "<!DOCTYPE NETSCAPE-Bookmark-file-1><DL><DT><A HREF=\"https://cut.example.com/", 0},
      {"cut off inside a title", "<!DOCTYPE NETSCAPE-Bookmark-file-1><DL><DT><H3>open<DL><DT><A HREF=x>", 0},
      {"NUL bytes and stray markup",
       std::string("<!DOCTYPE NETSCAPE-Bookmark-file-1><DL>\0<DT><A HREF=\"https://nul.example.com/\">a\0b</A></DL>"
                   "</DL></DL><<<>>>&#99999999999;&#xD800;",
                   120),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(fav);
    fs::create_directories(fav);
    write_file(base / "hostile.html", c.text);
    netscape_import_report_t report;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(import_netscape_file((base / "hostile.html").string(), report)) << report.error;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    const BookmarkNode tree = read_back();
    size_t n = 0;
    std::vector<const BookmarkNode*> todo{&tree};
    int depth_max = 0;
    std::vector<std::pair<const BookmarkNode*, int>> walk{{&tree, 0}};
    while (!walk.empty()) {
      auto [node, depth] = walk.back();
      walk.pop_back();
      depth_max = std::max(depth_max, depth);
      if (node->type == Core_Bookmarks::TypeBookmark) {
        ++n;
        EXPECT_EQ(node->url.rfind("https://", 0), 0u) << node->url;
      }
      for (const auto& ch : node->children) walk.push_back({&ch, depth + 1});
    }
    EXPECT_EQ(n, c.bookmarks) << describe(tree, false);
    EXPECT_LE(depth_max, 40);
    // Nothing was written outside the favourites folder.
    auto now = listing(base);
    now.erase(std::remove_if(now.begin(), now.end(),
                             [](const std::string& p) { return p.rfind("Favorites", 0) == 0 || p == "hostile.html"; }),
              now.end());
    auto was = outside_before;
    was.erase(std::remove_if(was.begin(), was.end(), [](const std::string& p) { return p.rfind("Favorites", 0) == 0; }),
              was.end());
    EXPECT_EQ(now, was);
  }
  // The script in a title is kept as text and exported as text.
  write_file(base / "hostile.html", cases[0].text);
  fs::remove_all(fav);
  fs::create_directories(fav);
  netscape_import_report_t report;
  ASSERT_TRUE(import_netscape_file((base / "hostile.html").string(), report));
  EXPECT_EQ(report.read.skipped_addresses, 5u);
  std::string error;
  ASSERT_TRUE(export_netscape_file((base / "out.html").string(), nullptr, error));
  const std::string exported = rq_test::read_text(base / "out.html");
  EXPECT_EQ(exported.find("<script"), std::string::npos);
  EXPECT_NE(exported.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(exported.find("javascript:"), std::string::npos);
}

TEST(NetscapeRead, LimitsAndNoise) {
  netscape_read_t r;
  std::string error;
  // 50 MB is refused before anything is read.
  const std::string big = "<!DOCTYPE NETSCAPE-Bookmark-file-1><DL>" + std::string(50u << 20, 'x');
  EXPECT_FALSE(read_netscape_bookmarks(big, r, error));
  EXPECT_NE(error.find("larger"), std::string::npos);
  EXPECT_FALSE(read_netscape_bookmarks("just text", r, error));

  netscape_limits_t small;
  small.max_items = 3;
  std::string many = "<!DOCTYPE NETSCAPE-Bookmark-file-1><DL>";
  for (int i = 0; i < 10; ++i) many += "<DT><A HREF=\"https://a.example.com/" + std::to_string(i) + "\">a</A>";
  ASSERT_TRUE(read_netscape_bookmarks(many, r, error, small));
  EXPECT_EQ(r.bookmarks, 3u);
  EXPECT_TRUE(r.truncated);

  // Random cuts and flipped bytes of real files neither crash nor hang.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::string text = round % 2 ? kFirefox : kChromium;
    text.resize(rng() % text.size());
    for (int k = 0; k < 5 && !text.empty(); ++k) text[rng() % text.size()] = static_cast<char>(rng() % 256);
    netscape_read_t any;
    read_netscape_bookmarks("<!DOCTYPE NETSCAPE-Bookmark-file-1>" + text, any, error);
  }
}
