#pragma once
// The program's event report for tests: when RAVENQUILL_TRAY_REPORT names a file, each event
// appends one line to it (menus, tooltips, pictures, notices, window states). Off otherwise.
#include <string>

namespace Tray_App {

bool report_enabled();
// Appends the line (UTF-8; line breaks become spaces so one event stays one line).
void report_line(const std::string& line);

}  // namespace Tray_App
