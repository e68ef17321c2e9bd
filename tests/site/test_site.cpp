// The product web site program, checked from outside with curl (and xmllint for the update answer).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/site/site_harness.h"

using namespace rq_site_test;

namespace {

// Status 0 and empty text when curl failed or printed no final line.
struct fetched {
  int status = 0;
  std::string type;
  std::string body;
};

// curl prints the body, then a last line with the status and the content type.
fetched curl(const std::string& url, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{RQ_CURL, "-s", "-w", "\n%{http_code} %{content_type}"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  const run_output r = run_capture(args);
  fetched f;
  // The last newline is the one -w added, so a body with newlines of its own stays whole. For a
  // final line "200 text/xml; charset=utf-8", stoi reads 200 and stops at the space, and the type
  // is everything after that first space.
  const size_t nl = r.out.rfind('\n');
  if (r.code != 0 || nl == std::string::npos) return f;
  f.body = r.out.substr(0, nl);
  const std::string last = r.out.substr(nl + 1);
  f.status = std::stoi(last);
  f.type = last.substr(last.find(' ') + 1);
  return f;
}

}  // namespace

TEST(Site, UpdateAnswerCarriesTheVersionGiven) {
  scratch_dir dir;
  site_process site({"--version", "1.66"});
  ASSERT_TRUE(site.running());
  // The site is given 1.66 while the request says 1.65, so the answer must carry the site's
  // version, not the client's.
  const fetched f = curl("http://" + site.host() + "/client/update/?lang=en_US&ver=1.65");
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.type, "text/xml; charset=utf-8");
  dir.write("update.xml", f.body);
  // The XPath string() result is printed followed by a newline, hence the expected "1.66\n".
  const run_output x = run_capture({"/usr/bin/xmllint", "--xpath", "string(/*/AutoUpdate/PackageVersion/Version)",
                                    dir.file("update.xml")});
  EXPECT_EQ(x.code, 0);
  EXPECT_EQ(x.out, "1.66\n");
  // The site writes each request's path and status to the output read back here.
  EXPECT_NE(site.output().find("GET /client/update/?lang=en_US&ver=1.65 200"), std::string::npos);
}

TEST(Site, PagesInEnglishAndChinese) {
  site_process site({"--version", "2.0"});
  ASSERT_TRUE(site.running());
  const struct {
    const char* path;
    const char* english;
    const char* chinese;
  } pages[] = {
      {"/client/manage/?l=${L}&u=alice", "Manage Bookmarks", "管理书签"},
      {"/client/retrievepassword/?l=${L}", "Retrieve Password", "找回密码"},
      {"/client/register/?l=${L}", "Register", "注册"},
      {"/client/home/?l=${L}", "Ravenquill", "主页"},
      {"/client/help/?l=${L}", "Help", "帮助"},
      {"/client/download/?l=${L}", "Download Ravenquill 2.0", "下载 Ravenquill 2.0"},
      {"/client/update-changelog/?lang=${L}&ver=1.65", "Change Log", "更新日志"},
  };
  for (const auto& p : pages) {
    for (const bool zh : {false, true}) {
      std::string path = p.path;
      // Each path holds ${L} once; it becomes en_US or zh_CN, and the page's lang attribute must
      // match the choice.
      path.replace(path.find("${L}"), 4, zh ? "zh_CN" : "en_US");
      const fetched f = curl("http://" + site.host() + path);
      EXPECT_EQ(f.status, 200) << path;
      EXPECT_EQ(f.type, "text/html; charset=utf-8") << path;
      EXPECT_NE(f.body.find(zh ? p.chinese : p.english), std::string::npos) << path << "\n" << f.body;
      EXPECT_NE(f.body.find(zh ? "lang=\"zh-CN\"" : "lang=\"en\""), std::string::npos) << path;
    }
  }
  // The user name shown on the manage page is text, never markup.
  const fetched manage = curl("http://" + site.host() + "/client/manage/?l=en_US&u=%3Cscript%3Ex%3C%2Fscript%3E");
  EXPECT_NE(manage.body.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(manage.body.find("<script>"), std::string::npos);

  EXPECT_EQ(curl("http://" + site.host() + "/nothing/here").status, 404);
  // A POST with a body to a page must be refused with 405 rather than served.
  EXPECT_EQ(curl("http://" + site.host() + "/client/home/", {"-X", "POST", "-d", "x"}).status, 405);
  // HEAD gives the GET's headers without a body.
  const fetched head = curl("http://" + site.host() + "/client/help/?l=en_US", {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body.find("<html"), std::string::npos);
}

TEST(Site, BookmarksLookupServesTheFileAsItIsNow) {
  scratch_dir dir;
  dir.write("bookmarks.xml", "<?xml version=\"1.0\"?><xml_api_reply><bookmarks/></xml_api_reply>");
  site_process site({"--bookmarks", dir.file("bookmarks.xml")});
  ASSERT_TRUE(site.running());
  const std::string url = "http://" + site.host() + "/bookmarks/lookup?output=xml";
  fetched f = curl(url);
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.type, "text/xml; charset=utf-8");
  EXPECT_EQ(f.body, "<?xml version=\"1.0\"?><xml_api_reply><bookmarks/></xml_api_reply>");
  // A sign-in page instead of the document, as a signed-out user gets.
  dir.write("bookmarks.xml", "<html><body>Sign in</body></html>");
  f = curl(url);
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.type, "text/html; charset=utf-8");
  EXPECT_EQ(f.body, "<html><body>Sign in</body></html>");

  // A site given a file that does not exist still answers, with 404.
  site_process without({"--bookmarks", dir.file("missing.xml")});
  EXPECT_EQ(curl("http://" + without.host() + "/bookmarks/lookup?output=xml").status, 404);
}
