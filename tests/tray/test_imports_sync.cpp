// Imported bookmarks reach the account like any change: the Google Bookmarks import (lookup served
// by the product web site) and `ravenquill import-html`, then `ravenquill sync` against the service;
// `ravenquill export-html` on another computer gives them back.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_requests.h"
#include "tests/site/site_harness.h"
#include "tests/tray/computer.h"
#include "tests/tray/tray_fixture.h"
#include "tray/ie/google_import.h"

using namespace rq_tray_test;
namespace fs = std::filesystem;

namespace {

// The account that SetUp creates on the service. Sign-in and every read of the account use these
// same credentials.
const char* const kUser = "importer";
const char* const kPassword = "import-pw-1";
using titles_t = std::multiset<std::string>;

// Binary and trunc write the bytes exactly as given and replace any earlier file of that name.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Every test starts with a fresh database holding one user, a service running on it, and a laptop
// that already has the bookmark "mine" and is signed in.
class ImportsSync : public ::testing::Test {
protected:
  void SetUp() override {
    db = dir.file("service.db");
    ASSERT_EQ(rq_test::run_user_command(db, "add", kUser, kPassword, {"--iterations", "1000"}), 0);
    service = std::make_unique<rq_test::service_process>(db);
    ASSERT_TRUE(service->running());
    // Added before signing in, so "mine" belongs in every expected account below.
    laptop.add("mine", "http://example.com/mine");
    const run_result r = laptop.sign_in(kUser, kPassword, service->port());
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }
  // A multiset, so two bookmarks with the same title would both be counted.
  titles_t account() const { return read_account(service->port(), kUser, kPassword).titles; }

  rq_test::temp_dir dir;
  std::string db;
  std::unique_ptr<rq_test::service_process> service;
  // Declared after dir: members are built in declaration order, so dir already exists when its
  // path is handed to laptop.
  computer laptop{dir.path(), "laptop"};
};

}  // namespace

TEST_F(ImportsSync, GoogleBookmarksFolderSyncsToTheService) {
  const std::string lookup = dir.file("lookup.xml");
  // Two Google bookmarks are served. g1 carries the label Fun, and g2 has no label.
  write_file(lookup,
             "<?xml version=\"1.0\"?><xml_api_reply><bookmarks>"
             "<bookmark><title>g1</title><url>http://g.example.com/1</url><labels><label>Fun</label></labels></bookmark>"
             "<bookmark><title>g2</title><url>http://g.example.com/2</url></bookmark>"
             "</bookmarks></xml_api_reply>");
  rq_site_test::site_process site({"--bookmarks", lookup});
  ASSERT_TRUE(site.running());
  ScopedEnv env;
  env.set("RAVENQUILL_FAVORITES", laptop.favourites());
  // The import writes into the laptop's favourites folder and fetches the lookup from the local
  // site instead of the public host.
  env.set("RAVENQUILL_GOOGLE_BOOKMARKS_HOST", site.host());
  ASSERT_EQ(Tray_IE::import_google_bookmarks(), Tray_IE::GoogleImportOk);
  // A labelled bookmark becomes a .url file under Links/GBookMarks/<label>/<title>.
  EXPECT_TRUE(fs::exists(laptop.favourites() + "/Links/GBookMarks/Fun/g1.url"));

  const run_result r = laptop.sync(service->port());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The sync carries both Google bookmarks up next to "mine", including g2, which has no label.
  EXPECT_EQ(account(), (titles_t{"mine", "g1", "g2"}));
}

TEST_F(ImportsSync, BookmarkFileImportSyncsAndExportsElsewhere) {
  const std::string file = dir.file("chromium.html");
  // The file has three links inside two folders. The javascript: address is not a web address, so
  // the import counts 2 added and 1 left out.
  write_file(file,
             "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; "
             "charset=UTF-8\">\n<TITLE>Bookmarks</TITLE>\n<H1>Bookmarks</H1>\n<DL><p>\n"
             "    <DT><H3 ADD_DATE=\"1690000000\" PERSONAL_TOOLBAR_FOLDER=\"true\">Bookmarks bar</H3>\n"
             "    <DL><p>\n        <DT><A HREF=\"https://bar.example.com/\" ADD_DATE=\"1690000100\">bar</A>\n"
             "    </DL><p>\n    <DT><H3>Reading</H3>\n    <DL><p>\n"
             "        <DT><A HREF=\"https://read.example.com/\" ADD_DATE=\"1690000200\">read</A>\n"
             "        <DT><A HREF=\"javascript:alert(1)\">bad</A>\n    </DL><p>\n</DL><p>\n");
  const run_result imported = laptop.run({"import-html", file}, service->port());
  ASSERT_EQ(imported.code, 0) << imported.out << imported.err;
  EXPECT_NE(imported.out.find("Imported 2 bookmarks"), std::string::npos) << imported.out;
  EXPECT_NE(imported.out.find("1 bookmarks were left out"), std::string::npos) << imported.out;

  const run_result r = laptop.sync(service->port());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // Only the two web links reach the account. Neither folder name appears among the titles.
  EXPECT_EQ(account(), (titles_t{"mine", "bar", "read"}));

  // Another computer gets them by syncing and hands them out as a bookmark file.
  computer desktop(dir.path(), "desktop");
  // A second computer signed in to the same account with no bookmarks of its own, so everything it
  // exports came through the service.
  ASSERT_EQ(desktop.sign_in(kUser, kPassword, service->port()).code, 0);
  const std::string out = dir.file("export.html");
  const run_result exported = desktop.run({"export-html", out}, service->port());
  ASSERT_EQ(exported.code, 0) << exported.out << exported.err;
  // Three: "mine" from the laptop plus the two imported links.
  EXPECT_NE(exported.out.find("Exported 3 bookmarks"), std::string::npos) << exported.out;
  const std::string text = file_bytes(out);
  // The address and ADD_DATE from the original file survive the trip through the service.
  EXPECT_NE(text.find("<DT><A HREF=\"https://read.example.com/\" ADD_DATE=\"1690000200\""), std::string::npos) << text;
  EXPECT_NE(text.find("PERSONAL_TOOLBAR_FOLDER=\"true\""), std::string::npos);
  EXPECT_EQ(text.find("javascript:"), std::string::npos);

  // A file that cannot be read exits with 1. A missing argument exits with 2, so the two failures
  // can be told apart.
  EXPECT_EQ(laptop.run({"import-html", dir.file("missing.html")}, service->port()).code, 1);
  EXPECT_EQ(laptop.run({"import-html"}, service->port()).code, 2);
}
