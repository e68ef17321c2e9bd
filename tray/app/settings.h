#pragma once
// The tray program's persistent settings ("settings.xml" in the config folder) and the rules a
// stored account must pass. No GUI.
#include <cstdint>
#include <optional>
#include <string>

#include "core/common/option.h"
#include "core/common/singleton.h"

namespace Tray_App {

enum class Setting : int {
  UsernameAndPassword = 0,
  EnableAutoLogin = 1,
  Language = 2,
  EnableLog = 3,
  AutoStart = 4,
  FirstTimeLoaded = 5,
  ShowWizardFirstTime = 6,
  ShowWelcomeAtStartup = 7,
  ApplicationUpdateEveryWeek = 8,
  ApplicationLastUpdateTime = 9,
  NoteWndLastPosition = 10,
  // The sync controller's guard against mass deletions: a sync that would remove more than
  // DeletionGuardPercent percent of the account's bookmarks and more than DeletionGuardMinimum of
  // them (or all of them) waits for the user's confirmation.
  DeletionGuardPercent = 11,
  DeletionGuardMinimum = 12,
  // The bookmark service, "host[:port]"; empty is the default service. RAVENQUILL_SERVICE_HOST
  // overrides it. Part of the account's identity: another service is a new sign-in.
  ServiceAddress = 13,
  SettingCount = 14
};

struct note_position_t {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

class CtrlSettings : public Core_Common::InterfaceOption, public Core_Common::Singleton<CtrlSettings> {
public:
  // Adds every setting with its default, then loads the settings file unless its path is empty.
  // folder: where "settings.xml" lives; empty means the config folder ($XDG_CONFIG_HOME/Ravenquill).
  // Sets the process-wide pointer g_settings while the object lives.
  explicit CtrlSettings(const std::wstring& folder = std::wstring());
  virtual ~CtrlSettings();

  static const std::wstring& key(Setting id);

  // Path of "settings.xml"; empty when no folder is known.
  const std::wstring& file_path() const { return path_; }

  // Writes the settings that differ from their defaults (creating the folder 0700 if needed);
  // false when the file could not be written (the reason goes to the activity log).
  bool save();

  // Typed shortcuts on the table.
  std::wstring get_string(Setting id) const { return InterfaceOption::get_string(key(id)); }
  int64_t get_int64(Setting id) const { return InterfaceOption::get_int64(key(id)); }
  bool get_bool(Setting id) const { return InterfaceOption::get_bool(key(id)); }
  void set_string(Setting id, const std::wstring& v) { InterfaceOption::set_string(key(id), v); }
  void set_int64(Setting id, int64_t v) { InterfaceOption::set_int64(key(id), v); }
  void set_bool(Setting id, bool v) { InterfaceOption::set_bool(key(id), v); }
  using InterfaceOption::get_bool;
  using InterfaceOption::get_int64;
  using InterfaceOption::get_string;
  using InterfaceOption::set_bool;
  using InterfaceOption::set_int64;
  using InterfaceOption::set_string;

  // The stored account: the user name in the file, encrypted under the account key of
  // Core_Common::key_settings(); the password in the desktop's keyring under that name and
  // account_service_address(). Where no Secret Service runs (or it refuses), the password goes
  // into the file beside the name, as one encrypted text, and the log says why.
  void store_account(const std::wstring& user_name, const std::wstring& password);
  // Assigns both outputs only when a stored account decodes, its password is found, and both pass
  // the rules; returns whether it did.
  bool read_account(std::wstring& user_name, std::wstring& password) const;
  // Also deletes the account's keyring item.
  void forget_account();
  // A password kept in the file moves into the keyring when one runs, and the file is saved
  // without it; true when it moved one. Run at start: afterwards the file has nothing to move.
  bool move_password_to_keyring();

  // Rule codes: 0 valid, 1 empty, 2 too long, 3 too short, 4 invalid character, 5 (user name only)
  // starts with a digit or "_".
  static int check_user_name(const std::wstring& text);
  static int check_password(const std::wstring& text);
  // Translated messages for a rule code; empty for 0 and unknown codes.
  static std::wstring user_name_message(int code);
  static std::wstring password_message(int code);

  // The stored service address; and the one requests go to when nothing overrides it.
  std::wstring service_address() const { return get_string(Setting::ServiceAddress); }

  // NoteWndLastPosition fitted to a screen of the given size; false when none is stored or usable.
  bool note_window_position(int screen_width, int screen_height, note_position_t& out) const;
  void set_note_window_position(const note_position_t& position);

private:
  struct cached_password_t {
    std::wstring user;
    std::string service;
    std::wstring password;
  };

  std::wstring path_;
  // The last password stored or read from the keyring, so repeated reads do not ask it again.
  mutable std::optional<cached_password_t> cached_password_;
};

// The one instance while it exists, else null.
extern CtrlSettings* g_settings;

// The service address the account's keyring item belongs to: the service host in use with its
// port ("127.0.0.1:8080").
std::string account_service_address();

// Text helpers of the stored account, exposed for tests.
std::string hex_encode(const std::string& bytes);
// Odd length gets a leading "0"; letters count 10 from "a"/"A" on, modulo 256; any other
// character gives an empty result.
std::string hex_decode(const std::string& text);
// Reads NoteWndLastPosition text: false unless it holds exactly four pieces and a usable size.
bool parse_note_position(const std::wstring& text, int screen_width, int screen_height, note_position_t& out);

}  // namespace Tray_App
