#include "tray/app/app_log.h"

#include "core/common/log.h"
#include "platform/config_folder.h"
#include "tray/app/settings.h"

namespace Tray_App {

std::wstring activity_log_path() {
  const std::wstring folder = Platform::config_folder();
  if (folder.empty()) return folder;
  return folder + L"/ravenquill.log";
}

void log_line(const std::wstring& message) {
  const bool on = g_settings != nullptr && g_settings->get_bool(Setting::EnableLog);
  if (!on || message.empty()) return;
  // The folder is the program's own (0700); the log file itself is created 0600.
  if (Platform::ensure_config_folder().empty()) return;
  Core_Common::ActivityLog log(activity_log_path(), [] { return true; });
  log.write_line(message);
}

}  // namespace Tray_App
