// Google Bookmarks import: the folder built from the lookup's document, and the whole import
// against the product web site serving the lookup on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/bookmarks/url_forms.h"
#include "core/common/text.h"
#include "tests/ie/fav_fixture.h"
#include "tests/site/site_harness.h"
#include "tray/ie/google_import.h"

using namespace Tray_IE;
using Core_Bookmarks::BookmarkNode;
using Core_Common::wide_to_utf8;
namespace fs = std::filesystem;

namespace {

std::string entry(const std::string& inner) { return "<bookmark>" + inner + "</bookmark>"; }
std::string mark(const std::string& title, const std::string& url, const std::string& labels = "-") {
  std::string s = "<title>" + title + "</title><url>" + url + "</url>";
  // The default "-" means no labels element at all, while "" produces an empty <labels></labels>.
  if (labels != "-") s += "<labels>" + labels + "</labels>";
  return entry(s);
}
std::string document(const std::string& bookmarks) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><xml_api_reply version=\"1\"><bookmarks>" + bookmarks +
         "</bookmarks></xml_api_reply>";
}

// "name" for a bookmark, "[name: ...]" for a folder.
std::string shape(const BookmarkNode& n) {
  if (n.type != Core_Bookmarks::TypeFolder) return wide_to_utf8(n.name);
  std::string s = "[" + wide_to_utf8(n.name) + ":";
  for (const auto& c : n.children) s += " " + shape(c);
  return s + "]";
}

// The same with siblings sorted: the folder read back from disk has its own order.
std::string sorted_shape(const BookmarkNode& n) {
  if (n.type != Core_Bookmarks::TypeFolder) return wide_to_utf8(n.name);
  std::vector<std::string> parts;
  for (const auto& c : n.children) parts.push_back(sorted_shape(c));
  std::sort(parts.begin(), parts.end());
  std::string s = "[" + wide_to_utf8(n.name) + ":";
  for (const auto& p : parts) s += " " + p;
  return s + "]";
}

// Looks only at direct children and returns the first one with that name.
const BookmarkNode* find_named(const BookmarkNode& folder, const std::wstring& name) {
  for (const auto& c : folder.children)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace

TEST(GoogleFolder, LabelsTitlesAndOrder) {
  const std::string body = document(
      mark("one", "http://one.test/", "<label>A</label>") + mark("two", "http://two.test/") +
      mark("three", "http://three.test/", "<label>B</label>") + mark("four", "http://four.test/", "<label>A</label>") +
      mark("five", "http://five.test/", "<label>B</label><label>A</label>") +
      entry("<url>http://no-title.test/</url>") + mark("", "http://empty-title.test/") +
      mark("skipped", "http://empty-label.test/", "<label></label><label>A</label>") +
      mark("nine", "http://nine.test/", "") + entry("<title>no url</title>") + "<other><title>x</title></other>" +
      mark("caf\xC3\xA9", "http://xn--caf-dma.test/a b"));
  BookmarkNode folder;
  ASSERT_EQ(build_google_folder(body, folder), GoogleImportOk);
  EXPECT_EQ(folder.guid, "{A1304C1E-50ED-4d52-A1E5-0CB90C979488}");
  EXPECT_EQ(folder.type, Core_Bookmarks::TypeFolder);
  // Label folders come in the order each label first appears. "five" has labels B then A and lands
  // only under B. The entry whose first label is empty, the one without a URL and the <other>
  // element produce nothing. The double space is one child with an empty name.
  EXPECT_EQ(shape(folder), "[GBookMarks: [A: one four] two [B: three five]  nine caf\xC3\xA9]");
  const BookmarkNode& a = folder.children[0];
  EXPECT_EQ(a.children[1].url, "http://four.test/");
  // Each label folder gets its own GUID, distinct from the others.
  EXPECT_NE(a.guid, folder.children[2].guid);
  // The URL is stored in the form stored_url gives the decoded text, not as the raw bytes of the
  // document.
  EXPECT_EQ(folder.children.back().url, Core_Bookmarks::stored_url(L"http://xn--caf-dma.test/a b"));
  for (const auto& c : folder.children)
    if (c.type == Core_Bookmarks::TypeBookmark) {
      // 38 characters is a braced GUID, 36 plus the two braces; imported bookmarks carry no times.
      EXPECT_EQ(c.guid.size(), 38u);
      EXPECT_EQ(c.created, 0);
      EXPECT_EQ(c.modified, 0);
    }
}

// An empty body, HTML or bytes that are not text count as the sign-in page. An XML reply with no
// bookmarks element directly under its root is a failure, and an empty bookmarks element is a
// successful import of nothing.
TEST(GoogleFolder, WhatIsNotTheLookupsDocument) {
  const struct {
    const char* what;
    std::string body;
    int result;
  } cases[] = {
      {"sign-in page", "<!DOCTYPE html><html><head><meta charset=utf-8></head><body><form>Sign in<input name=Passwd></form></body></html>", GoogleImportNotSignedIn},
      {"well-formed sign-in page", "<html><body><p>Sign in</p></body></html>", GoogleImportNotSignedIn},
      {"nothing", "", GoogleImportNotSignedIn},
      {"bytes that are not text", std::string("\xff\xfe<\x00x\x00/>", 8), GoogleImportNotSignedIn},
      {"no bookmarks element", "<xml_api_reply><error/></xml_api_reply>", GoogleImportFailed},
      {"bookmarks deeper down", "<r><x><bookmarks/></x></r>", GoogleImportFailed},
      {"no bookmarks at all", document(""), GoogleImportOk},
  };
  for (const auto& c : cases) {
    BookmarkNode folder;
    EXPECT_EQ(build_google_folder(c.body, folder), c.result) << c.what;
  }
  // The declared encoding is not believed: the text is the program's own (UTF-8).
  BookmarkNode folder;
  ASSERT_EQ(build_google_folder("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><bookmarks>" +
                                    mark("caf\xC3\xA9", "http://a.test/") + "</bookmarks></r>",
                                folder),
            GoogleImportOk);
  ASSERT_EQ(folder.children.size(), 1u);
  // The UTF-8 bytes C3 A9 decode to the single character é, although the declaration claims
  // ISO-8859-1. A root named <r> is accepted as long as bookmarks is its direct child.
  EXPECT_EQ(folder.children[0].name, L"caf\u00e9");
}

class GoogleImportTest : public rq_test::FavouritesTest {
protected:
  // The lookup document is written before the site process starts with --bookmarks pointing at it.
  // The host variable is set only once the site is running, so imports reach it on loopback.
  void SetUp() override {
    FavouritesTest::SetUp();
    lookup_ = (base / "lookup.xml").string();
    rq_tray_write(lookup_, document(mark("first", "http://first.test/", "<label>News</label>")));
    site_ = std::make_unique<rq_site_test::site_process>(std::vector<std::string>{"--bookmarks", lookup_});
    ASSERT_TRUE(site_->running());
    ::setenv("RAVENQUILL_GOOGLE_BOOKMARKS_HOST", site_->host().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("RAVENQUILL_GOOGLE_BOOKMARKS_HOST");
    ::unsetenv("RAVENQUILL_GOOGLE_ACCOUNTS_HOST");
    FavouritesTest::TearDown();
  }
  static void rq_tray_write(const std::string& path, const std::string& text) {
    // Binary mode and truncation leave the file holding exactly the bytes given.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // The returned pointer points into `tree`, so it is only valid while the caller's tree lives and
  // is not read again.
  const BookmarkNode* toolbar_folder(BookmarkNode& tree) {
    tree = BookmarkNode();
    if (!read_favourites(tree)) return nullptr;
    const BookmarkNode* toolbar = tree.find_child(Core_Bookmarks::kGuidToolbar);
    return toolbar ? find_named(*toolbar, L"GBookMarks") : nullptr;
  }

  std::string lookup_;
  std::unique_ptr<rq_site_test::site_process> site_;
};

TEST_F(GoogleImportTest, WritesTheFolderIntoTheLinksFolderAndReplacesItNextTime) {
  ASSERT_EQ(import_google_bookmarks(), GoogleImportOk);
  BookmarkNode tree;
  const BookmarkNode* g = toolbar_folder(tree);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(shape(*g), "[GBookMarks: [News: first]]");
  EXPECT_EQ(g->guid, kGoogleFolderGuid);
  // The site's log shows that the import fetched the XML lookup and got a 200 answer.
  EXPECT_NE(site_->output().find("GET /bookmarks/lookup?output=xml 200"), std::string::npos);

  // Something of the user's that is not a bookmark stays when the folder is replaced.
  const fs::path gdir = fav / "Links" / "GBookMarks";
  ASSERT_TRUE(fs::is_directory(gdir / "News"));
  // A plain file in the imported folder stands for the user's own work, which replacing the folder
  // must keep.
  rq_tray_write((gdir / "my notes.txt").string(), "mine");

  // The rewritten lookup file is what the running site serves to the next import.
  rq_tray_write(lookup_, document(mark("second", "http://second.test/") +
                                  mark("third", "http://third.test/", "<label>Work</label>")));
  ASSERT_EQ(import_google_bookmarks(), GoogleImportOk);
  g = toolbar_folder(tree);
  ASSERT_NE(g, nullptr);
  // Siblings are sorted because the folder read back from disk has its own order.
  EXPECT_EQ(sorted_shape(*g), "[GBookMarks: [Work: third] second]");
  int folders = 0;
  for (const auto& e : fs::directory_iterator(fav / "Links")) folders += e.is_directory();
  // Links must hold just one directory, so the second import replaced GBookMarks rather than
  // adding a second folder.
  EXPECT_EQ(folders, 1);
  EXPECT_FALSE(fs::exists(gdir / "News"));
  EXPECT_TRUE(fs::exists(gdir / "my notes.txt"));
}

TEST_F(GoogleImportTest, SignInPageAndFailures) {
  rq_tray_write(lookup_, "<html><body>Sign in to continue</body></html>");
  ::setenv("RAVENQUILL_GOOGLE_ACCOUNTS_HOST", "accounts.example.test", 1);
  EXPECT_EQ(import_google_bookmarks(), GoogleImportNotSignedIn);
  EXPECT_EQ(google_sign_in_address(), L"https://accounts.example.test/accounts/ServiceLogin");
  EXPECT_FALSE(fs::exists(fav / "Links" / "GBookMarks"));

  rq_tray_write(lookup_, "<?xml version=\"1.0\"?><xml_api_reply><error/></xml_api_reply>");
  EXPECT_EQ(import_google_bookmarks(), GoogleImportFailed);

  // No answer at all is a failure, not a request to sign in.
  site_->stop();
  EXPECT_EQ(import_google_bookmarks(), GoogleImportFailed);
  EXPECT_FALSE(fs::exists(fav / "Links" / "GBookMarks"));
}
