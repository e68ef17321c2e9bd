/*
 * Gives the tray program its activity log: the log file's path in the config folder, a long-lived
 * log object for parts that take one, and a one-shot line writer, all switched by the same
 * enabled().
 */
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

namespace {
// Handed by address to each ActivityLog as its switch; false while g_settings is null, so nothing
// is logged before the settings exist.
bool enabled() { return g_settings != nullptr && g_settings->get_bool(Setting::EnableLog); }
}  // namespace

std::unique_ptr<Core_Common::ActivityLog> make_activity_log() {
  // The folder is the program's own (0700); the log file itself is created 0600.
  Platform::ensure_config_folder();
  return std::make_unique<Core_Common::ActivityLog>(activity_log_path(), &enabled);
}

void log_line(const std::wstring& message) {
  if (!enabled() || message.empty()) return;
  if (Platform::ensure_config_folder().empty()) return;
  Core_Common::ActivityLog log(activity_log_path(), &enabled);
  log.write_line(message);
}

}  // namespace Tray_App
