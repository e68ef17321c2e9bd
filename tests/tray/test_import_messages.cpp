// What the menu and the `ravenquill` command tell the user after an import or export, in English
// and through the Chinese catalogue.
#include <gtest/gtest.h>

#include <cwctype>

#include "core/common/text.h"
#include "tests/tray/tray_fixture.h"
#include "tray/app/import_messages.h"
#include "tray/app/language.h"
#include "tray/ie/google_import.h"

using namespace Tray_App;

TEST(ImportMessages, GoogleImportOutcomes) {
  rq_tray_test::ScopedEnv env;
  // The not-signed-in outcome builds its login address from this host, which is why the expected
  // address below is on accounts.example.test.
  env.set("RAVENQUILL_GOOGLE_ACCOUNTS_HOST", "accounts.example.test");
  // Only the successful outcome is not a warning. Not-signed-in warns and also carries a page to
  // open. Failure warns with nothing to open.
  const import_message_t ok = google_import_message(Tray_IE::GoogleImportOk);
  EXPECT_FALSE(ok.warning);
  EXPECT_EQ(ok.text, L"Google Bookmarks have been exported successfully to \"Bookmarks Toolbar\".");
  EXPECT_TRUE(ok.open_url.empty());
  const import_message_t sign_in = google_import_message(Tray_IE::GoogleImportNotSignedIn);
  EXPECT_TRUE(sign_in.warning);
  EXPECT_EQ(sign_in.text,
            L"Please login your google account first before try again to export your google bookmarks.");
  EXPECT_EQ(sign_in.open_url, L"https://accounts.example.test/accounts/ServiceLogin");
  const import_message_t failed = google_import_message(Tray_IE::GoogleImportFailed);
  EXPECT_TRUE(failed.warning);
  EXPECT_EQ(failed.text, L"Export Google Bookmarks failed, please try again.");
  EXPECT_TRUE(failed.open_url.empty());
}

TEST(ImportMessages, BookmarkFileSummaries) {
  Tray_IE::netscape_import_report_t r;
  r.added = 3;
  r.duplicates = 2;
  r.read.skipped_addresses = 1;
  // Each count gets a line of its own after the headline: 3 added, 2 already present, 1 skipped
  // address. The wording stays plural even for a count of 1.
  import_message_t m = netscape_import_message(true, r, L"/tmp/b.html");
  EXPECT_FALSE(m.warning);
  EXPECT_EQ(m.text,
            L"Imported 3 bookmarks from /tmp/b.html.\n2 bookmarks were already there.\n"
            L"1 bookmarks were left out: their addresses are not web addresses.");
  r.failed = 4;
  // An unsuccessful import with failed writes becomes a warning. Only the added line is checked,
  // so the other count lines may still be present.
  m = netscape_import_message(false, r, L"/tmp/b.html");
  EXPECT_TRUE(m.warning);
  EXPECT_NE(m.text.find(L"4 items could not be written; see the log."), std::wstring::npos);
  Tray_IE::netscape_import_report_t unread;
  unread.error = "not a bookmark file";
  // A report that carries an error and no counts gives the "Could not import" line for the path,
  // then the error text on the next line.
  m = netscape_import_message(false, unread, L"x.html");
  EXPECT_EQ(m.text, L"Could not import x.html.\nnot a bookmark file");
  EXPECT_EQ(netscape_export_message(true, 7, L"out.html", "").text, L"Exported 7 bookmarks to out.html.");

  // Through the Chinese catalogue, with the markers filled in.
  CtrlLanguage lang;
  // ASSERT, so a missing catalogue stops the test instead of letting the comparisons below run
  // against English. While lang exists, the message functions translate through it.
  ASSERT_TRUE(lang.set_language(L"zh_CN"));
  // The count 7 and the file name are put wherever the Chinese sentence places its markers.
  EXPECT_EQ(netscape_export_message(true, 7, L"out.html", "").text,
            L"\u5df2\u5c06 7 \u4e2a\u4e66\u7b7e\u5bfc\u51fa\u5230 out.html\u3002");  // 已将 7 个书签导出到 out.html。
  EXPECT_EQ(google_import_message(Tray_IE::GoogleImportFailed).text,
            L"\u5bfc\u5165 Google \u4e66\u7b7e\u5931\u8d25\uff0c\u8bf7\u91cd\u8bd5\u3002");  // 导入 Google 书签失败，请重试。
}

// The menu entry imports Google Bookmarks: every outcome speaks of importing, never of exporting.
TEST(ImportMessages, GoogleImportOutcomesSpeakOfImporting) {
  // For each language there is the exact failure text, plus a word that every outcome must contain
  // and one that none may contain.
  const struct {
    const wchar_t* code;
    const wchar_t* failed;
    const wchar_t* imported;  // a word every outcome says
    const wchar_t* exported;  // a word none says
  } languages[] = {
      {L"en_US", L"Importing Google Bookmarks failed. Please try again.", L"import", L"export"},
      {L"zh_CN", L"\u5bfc\u5165 Google \u4e66\u7b7e\u5931\u8d25\uff0c\u8bf7\u91cd\u8bd5\u3002", L"\u5bfc\u5165",
       L"\u5bfc\u51fa"},  // 导入 Google 书签失败，请重试。 导入 导出
  };
  CtrlLanguage lang;
  for (const auto& l : languages) {
    SCOPED_TRACE(Core_Common::wide_to_utf8(l.code));
    ASSERT_TRUE(lang.set_language(l.code));
    EXPECT_EQ(google_import_message(Tray_IE::GoogleImportFailed).text, l.failed);
    // All three outcomes are checked, not only the failure, because each one has its own catalogue
    // text.
    for (int result : {Tray_IE::GoogleImportOk, Tray_IE::GoogleImportNotSignedIn, Tray_IE::GoogleImportFailed}) {
      std::wstring text = google_import_message(result).text;
      // Lowercasing lets "Importing" match "import". Chinese characters have no case, so towlower
      // leaves them as they are and the Chinese words still match.
      for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
      // The outcome code in the failure message shows which of the three texts broke the rule.
      EXPECT_NE(text.find(l.imported), std::wstring::npos) << result << ": " << Core_Common::wide_to_utf8(text);
      EXPECT_EQ(text.find(l.exported), std::wstring::npos) << result << ": " << Core_Common::wide_to_utf8(text);
    }
  }
}
