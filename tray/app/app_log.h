#pragma once
// The activity log ("ravenquill.log" in the config folder), switched by the setting EnableLog.
#include <memory>
#include <string>

#include "core/common/log.h"

namespace Tray_App {

// Path of the log file; empty when no config folder is known.
std::wstring activity_log_path();
// A log object on that file whose switch is EnableLog of g_settings (off while no settings exist),
// for parts that take one (the favourites store: set_favourites_log). Creates the config folder.
std::unique_ptr<Core_Common::ActivityLog> make_activity_log();
// One line, when the settings exist and EnableLog is on. Never fails the caller.
void log_line(const std::wstring& message);

}  // namespace Tray_App
