/*
 * Turns the results of Google and bookmark-file imports and exports into import_message_t values:
 * translated text, a warning flag, and an optional address to open afterwards. Counts and file
 * names go into translated templates; ${COUNT} is replaced first, then ${FILE}.
 */
#include "tray/app/import_messages.h"

#include "core/common/text.h"
#include "tray/app/language.h"
#include "tray/ie/google_import.h"

namespace Tray_App {

namespace {
// For n = 3 and the template "Imported ${COUNT} bookmarks from ${FILE}.", the result is "Imported
// 3 bookmarks from ${FILE}."; the caller then fills in the file.
std::wstring count_text(const std::wstring& key, size_t n) {
  return replace_marker(translate(key), L"${COUNT}", std::to_wstring(n));
}
}  // namespace

std::wstring import_file_menu_label() { return translate(L"RavenquillTaskbarIconMenu|Import Bookmarks File..."); }
std::wstring export_file_menu_label() { return translate(L"RavenquillTaskbarIconMenu|Export Bookmarks File..."); }

import_message_t google_import_message(int result) {
  import_message_t m;
  // Only GoogleImportOk gives an information box. Not being signed in gives a warning and offers
  // the sign-in page, and any other result gives a plain failure warning.
  switch (result) {
    case Tray_IE::GoogleImportOk:
      m.text = translate(L"RavenquillTaskbarIconMenu|Google Bookmarks have been exported successfully to") + L" \"" +
               translate(L"RavenquillTaskbarIconMenu|Bookmarks Toolbar") + L"\".";
      break;
    case Tray_IE::GoogleImportNotSignedIn:
      m.warning = true;
      m.text = translate(
          L"RavenquillTaskbarIconMenu|Please login your google account first before try again to export your google bookmarks.");
      m.open_url = Tray_IE::google_sign_in_address();
      break;
    default:
      m.warning = true;
      m.text = translate(L"RavenquillTaskbarIconMenu|Export Google Bookmarks failed, please try again.");
      break;
  }
  return m;
}

import_message_t netscape_import_message(bool ok, const Tray_IE::netscape_import_report_t& report,
                                         const std::wstring& file) {
  import_message_t m;
  // The message is the whole-file failure only when the import did not succeed and no item failed.
  // If ok is false but failed is 2 and added is 5, the message reports "Imported 5" and adds the
  // failure line as a warning.
  if (!ok && report.failed == 0) {
    m.warning = true;
    m.text = replace_marker(translate(L"Ravenquill|Could not import ${FILE}."), L"${FILE}", file);
    if (!report.error.empty()) m.text += L"\n" + Core_Common::utf8_to_wide(report.error);
    return m;
  }
  m.text = replace_marker(count_text(L"Ravenquill|Imported ${COUNT} bookmarks from ${FILE}.", report.added), L"${FILE}", file);
  // Each extra line is added only when its count or flag is nonzero, so a clean import is a single
  // sentence.
  if (report.duplicates)
    m.text += L"\n" + count_text(L"Ravenquill|${COUNT} bookmarks were already there.", report.duplicates);
  if (report.read.skipped_addresses)
    m.text += L"\n" + count_text(L"Ravenquill|${COUNT} bookmarks were left out: their addresses are not web addresses.",
                                 report.read.skipped_addresses);
  if (report.read.flattened_folders)
    m.text += L"\n" + count_text(L"Ravenquill|${COUNT} folders nested too deeply were merged into their parent folder.",
                                 report.read.flattened_folders);
  if (report.read.truncated)
    m.text += L"\n" + translate(L"Ravenquill|The file holds more bookmarks than can be imported at once; the rest was left out.");
  if (report.failed) {
    // Items that could not be written make the whole message a warning, even if some bookmarks
    // were added.
    m.warning = true;
    m.text += L"\n" + count_text(L"Ravenquill|${COUNT} items could not be written; see the log.", report.failed);
  }
  return m;
}

import_message_t netscape_export_message(bool ok, size_t count, const std::wstring& file, const std::string& error) {
  import_message_t m;
  if (!ok) {
    m.warning = true;
    m.text = replace_marker(translate(L"Ravenquill|Could not export the bookmarks to ${FILE}."), L"${FILE}", file);
    // The error arrives as UTF-8 and is converted before it is appended on its own line.
    if (!error.empty()) m.text += L"\n" + Core_Common::utf8_to_wide(error);
    return m;
  }
  m.text = replace_marker(count_text(L"Ravenquill|Exported ${COUNT} bookmarks to ${FILE}.", count), L"${FILE}", file);
  return m;
}

}  // namespace Tray_App
