#pragma once
// The activity log ("ravenquill.log" in the config folder), switched by the setting EnableLog.
#include <string>

namespace Tray_App {

// Path of the log file; empty when no config folder is known.
std::wstring activity_log_path();
// One line, when the settings exist and EnableLog is on. Never fails the caller.
void log_line(const std::wstring& message);

}  // namespace Tray_App
