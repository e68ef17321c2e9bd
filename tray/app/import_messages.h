#pragma once
// What the tray menu and the `ravenquill` command tell the user after an import or an export of
// bookmarks (texts translated). No windows here: the front end shows them.
#include <string>

#include "tray/ie/netscape_bookmarks.h"

namespace Tray_App {

// Labels of the tray menu's bookmark-file commands.
std::wstring import_file_menu_label();  // "Import Bookmarks File..."
std::wstring export_file_menu_label();  // "Export Bookmarks File..."

struct import_message_t {
  bool warning = false;  // warning icon, else an information box
  std::wstring text;
  std::wstring open_url;  // opened in the browser after the box (empty: none)
};

// After import_google_bookmarks: success, the sign-in page offered, or failure.
import_message_t google_import_message(int result);

// After import_netscape_file (ok: its result).
import_message_t netscape_import_message(bool ok, const Tray_IE::netscape_import_report_t& report,
                                         const std::wstring& file);
// After export_netscape_file.
import_message_t netscape_export_message(bool ok, size_t count, const std::wstring& file, const std::string& error);

}  // namespace Tray_App
