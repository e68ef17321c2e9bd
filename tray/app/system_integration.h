#pragma once
// The tray program and the desktop: start with the session (an XDG autostart entry), the browser
// Tools-menu item (kept as values in our registry file; no browser on this system reads them),
// the program's path, the OS version, and starting programs and documents. No windows.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/os_version.h"

namespace Tray_App {

// Registry key of the Tools-menu item and the class of a menu item that runs a program.
extern const wchar_t* const kMenuItemKey;
extern const wchar_t* const kMenuItemClsid;

// $XDG_CONFIG_HOME/autostart/ravenquill.desktop (default ~/.config/autostart); empty without a home.
std::wstring autostart_file();
// The autostart entry's text for a program path: Exec="<path>" --tray.
std::string autostart_entry(const std::wstring& program);

// Writes the autostart entry (0644, replaced atomically); false when it cannot be written.
bool register_auto_start();
// Removes it; true when it is gone afterwards (also when there was none).
bool remove_auto_start();

// The four values of the Tools-menu item, in order; false at the first value that fails.
bool register_menu_item();
// Deletes the key with everything under it; true when it did not exist or is gone.
bool remove_menu_item();

// "Ravenquill" in Simplified Chinese for zh_CN, Traditional Chinese for zh_TW (any letter case),
// otherwise "Ravenquill".
std::wstring product_name(const std::wstring& language_code);

// The running executable's full path (/proc/self/exe resolved) and its folder.
std::wstring program_path();
std::wstring program_folder();

Platform::os_version_t os_version();

struct launch_request_t {
  std::wstring file;
  std::wstring parameters;  // one argument, handed over unchanged (no shell); empty for none
  std::wstring directory;   // working folder; empty for the current one
  bool show_window = true;
  bool elevated = false;    // not supported here: such a request fails
  bool wait = false;
  uint32_t wait_limit = 0;  // milliseconds, 0 = no limit
  bool allow_foreground = false;
};

// Starts a program with posix_spawnp (its arguments as a vector, never through a shell). A file
// that is not an executable program (a document, a folder) is opened with xdg-open. With wait: true
// only when the process ended within the limit.
bool launch(const launch_request_t& request);
bool run_program(const std::wstring& file, const std::wstring& parameters);

// Opens a document or a web address with the desktop's default application (xdg-open); the
// program's own environment variable RAVENQUILL_OPEN names another opener (for tests).
bool open_document(const std::wstring& path_or_url);
// The same, for a document the user asked to see: when the opener ends reporting a failure (no
// application for the document), `failed` runs later on the thread that pumps the core's queues.
// False when no opener could be started at all.
bool open_document_checked(const std::wstring& path_or_url, std::function<void()> failed);

// The parent process was started as the browser: its executable's base name, lower-cased, is
// "iexplore.exe" or the program of the default-browser command in our registry file.
bool started_by_browser();

}  // namespace Tray_App
