#include "tray/app/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/common/account_rules.h"
#include "core/common/crypto.h"
#include "core/common/key_settings.h"
#include "core/common/text.h"
#include "core/common/xml_node.h"
#include "platform/config_folder.h"
#include "tray/app/app_log.h"
#include "tray/app/language.h"

namespace Tray_App {

CtrlSettings* g_settings = nullptr;

namespace {

const std::wstring kKeys[] = {
    L"UsernameAndPassword", L"EnableAutoLogin", L"Language", L"EnableLog", L"AutoStart",
    L"FirstTimeLoaded", L"ShowWizardFirstTime", L"ShowWelcomeAtStartup", L"ApplicationUpdateEveryWeek",
    L"ApplicationLastUpdateTime", L"NoteWndLastPosition", L"DeletionGuardPercent", L"DeletionGuardMinimum",
    L"ServiceAddress",
};
static_assert(sizeof(kKeys) / sizeof(kKeys[0]) == static_cast<size_t>(Setting::SettingCount));

std::wstring join_path(const std::wstring& folder, const wchar_t* name) {
  if (folder.empty()) return std::wstring();
  return folder.back() == L'/' ? folder + name : folder + L"/" + name;
}

}  // namespace

const std::wstring& CtrlSettings::key(Setting id) { return kKeys[static_cast<int>(id)]; }

CtrlSettings::CtrlSettings(const std::wstring& folder) {
  g_settings = this;
  add_string_option(key(Setting::UsernameAndPassword), L"", L"", true);
  add_bool_option(key(Setting::EnableAutoLogin), true, L"", true);
  add_string_option(key(Setting::Language), L"", L"", true);
  add_bool_option(key(Setting::EnableLog), true, L"", true);
  add_bool_option(key(Setting::AutoStart), true, L"", true);
  add_bool_option(key(Setting::FirstTimeLoaded), true, L"", true);
  add_bool_option(key(Setting::ShowWizardFirstTime), true, L"", true);
  add_bool_option(key(Setting::ShowWelcomeAtStartup), true, L"", true);
  add_bool_option(key(Setting::ApplicationUpdateEveryWeek), true, L"", true);
  add_int64_option(key(Setting::ApplicationLastUpdateTime), 0, L"", true);
  add_string_option(key(Setting::NoteWndLastPosition), L"", L"", true);
  add_int64_option(key(Setting::DeletionGuardPercent), 20, L"", true);
  add_int64_option(key(Setting::DeletionGuardMinimum), 50, L"", true);
  add_string_option(key(Setting::ServiceAddress), L"", L"", true);

  path_ = join_path(folder.empty() ? Platform::config_folder() : folder, L"settings.xml");
  if (path_.empty()) return;
  if (load(path_)) return;
  // A missing file is the first run. Anything else there (unreadable, not XML, no "Settings")
  // means the user's settings and stored account are not in use: say so.
  struct stat st{};
  const std::string native = Core_Common::wide_to_utf8(path_);
  if (::lstat(native.c_str(), &st) == 0 || errno != ENOENT)
    log_line(L"settings file damaged or unreadable, defaults used: " + path_);
}

CtrlSettings::~CtrlSettings() {
  if (g_settings == this) g_settings = nullptr;
}

bool CtrlSettings::save() {
  if (path_.empty()) return false;
  // write_file_atomic creates a missing folder 0700 with its parents.
  if (InterfaceOption::save(path_, L"Ravenquill", true)) return true;
  const int saved = errno;
  log_line(L"settings file not saved: " + path_ + L": " + Core_Common::utf8_to_wide(std::strerror(saved)));
  return false;
}

// --- stored account -------------------------------------------------------------------------------

std::string hex_encode(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string hex_decode(const std::string& text) {
  std::string t = text.size() % 2 ? "0" + text : text;
  std::string out;
  out.reserve(t.size() / 2);
  for (size_t i = 0; i < t.size(); i += 2) {
    unsigned value = 0;
    for (size_t j = i; j < i + 2; ++j) {
      const char c = t[j];
      unsigned d;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'z') d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'Z') d = static_cast<unsigned>(c - 'A' + 10);
      else return std::string();
      value = value * 16 + d;
    }
    out.push_back(static_cast<char>(value & 0xFF));
  }
  return out;
}

void CtrlSettings::store_account(const std::wstring& user_name, const std::wstring& password) {
  std::string text = Core_Common::wide_to_ansi(user_name + L"\r\n" + password);
  if (!Core_Common::encrypt_text(Core_Common::key_settings().account_key, text)) {
    // Never keep the account in the clear.
    forget_account();
    return;
  }
  set_string(Setting::UsernameAndPassword, Core_Common::ansi_to_wide(hex_encode(text)));
}

bool CtrlSettings::read_account(std::wstring& user_name, std::wstring& password) const {
  std::string bytes = hex_decode(get_string_ansi(key(Setting::UsernameAndPassword)));
  if (bytes.empty() || !Core_Common::decrypt_text(Core_Common::key_settings().account_key, bytes)) return false;
  const std::wstring text = Core_Common::ansi_to_wide(bytes);
  // Split at CR and LF characters, dropping the empty pieces between them.
  std::vector<std::wstring> pieces;
  std::wstring piece;
  for (wchar_t c : text) {
    if (c == L'\r' || c == L'\n') {
      if (!piece.empty()) pieces.push_back(piece);
      piece.clear();
    } else {
      piece.push_back(c);
    }
  }
  if (!piece.empty()) pieces.push_back(piece);
  if (pieces.size() != 2 || check_user_name(pieces[0]) != 0 || check_password(pieces[1]) != 0) return false;
  user_name = pieces[0];
  password = pieces[1];
  return true;
}

void CtrlSettings::forget_account() { set_string(Setting::UsernameAndPassword, L""); }

// --- rules ----------------------------------------------------------------------------------------

// The rules are the core's, shared with the command, the browser host and the service.
int CtrlSettings::check_user_name(const std::wstring& text) { return Core_Common::check_user_name(text); }
int CtrlSettings::check_password(const std::wstring& text) { return Core_Common::check_password(text); }

std::wstring CtrlSettings::user_name_message(int code) {
  const auto* rule = Core_Common::find_account_rule(Core_Common::account_field::user_name, code);
  return rule ? translate(rule->key) : std::wstring();
}

std::wstring CtrlSettings::password_message(int code) {
  const auto* rule = Core_Common::find_account_rule(Core_Common::account_field::password, code);
  return rule ? translate(rule->key) : std::wstring();
}

// --- notes window position ------------------------------------------------------------------------

bool parse_note_position(const std::wstring& text, int screen_width, int screen_height, note_position_t& out) {
  if (text.empty()) return false;
  std::vector<std::wstring> pieces;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(L',', start);
    if (comma == std::wstring::npos) {
      pieces.push_back(text.substr(start));  // the last piece is kept even when empty
      break;
    }
    if (comma > start) pieces.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  if (pieces.size() != 4) return false;
  int64_t n[4];
  for (int i = 0; i < 4; ++i) n[i] = Core_Common::parse_number_rule(Core_Common::wide_to_utf8(pieces[i]));
  note_position_t p;
  p.x = (n[0] < 1 || n[0] >= static_cast<int64_t>(screen_width) - 10) ? 0 : static_cast<int>(n[0]);
  p.y = (n[1] < 1 || n[1] >= static_cast<int64_t>(screen_height) - 10) ? 0 : static_cast<int>(n[1]);
  p.width = static_cast<int>(std::min<int64_t>(n[2], screen_width));
  p.height = static_cast<int>(std::min<int64_t>(n[3], screen_height));
  if (p.width <= 0 || p.height <= 0) return false;
  out = p;
  return true;
}

bool CtrlSettings::note_window_position(int screen_width, int screen_height, note_position_t& out) const {
  return parse_note_position(get_string(Setting::NoteWndLastPosition), screen_width, screen_height, out);
}

void CtrlSettings::set_note_window_position(const note_position_t& p) {
  set_string(Setting::NoteWndLastPosition, std::to_wstring(p.x) + L"," + std::to_wstring(p.y) + L"," +
                                                  std::to_wstring(p.width) + L"," + std::to_wstring(p.height));
}

}  // namespace Tray_App
