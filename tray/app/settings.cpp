/*
 * Keeps the tray program's settings in settings.xml and its stored account. The constructor
 * registers each option with its default in Setting's order, then loads the file; a damaged file
 * is logged and the defaults stay. The account setting is hex text of encrypted ANSI holding the
 * user name and, when the keyring did not take it, the password. store_account, read_account,
 * forget_account and move_password_to_keyring decode that text, talk to the platform secret store
 * keyed by user and service address, and keep the last password in cached_password_ to spare
 * keyring lookups. The notes window's position is parsed from and written to a comma-separated
 * setting.
 */
#include "tray/app/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/common/account_rules.h"
#include "core/common/crypto.h"
#include "core/common/key_settings.h"
#include "core/common/text.h"
#include "core/common/xml_node.h"
#include "core/soap/soap_client.h"
#include "platform/config_folder.h"
#include "platform/secrets/secret_store.h"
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
// key() indexes kKeys by the enum value, so this list must hold one name per Setting, in the
// enum's order.
static_assert(sizeof(kKeys) / sizeof(kKeys[0]) == static_cast<size_t>(Setting::SettingCount));

std::wstring join_path(const std::wstring& folder, const wchar_t* name) {
  if (folder.empty()) return std::wstring();
  // Avoids a doubled slash when the folder already ends with one; an empty folder gives an empty
  // path.
  return folder.back() == L'/' ? folder + name : folder + L"/" + name;
}

}  // namespace

// id must be below SettingCount; the static_assert keeps the array that long.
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

  // With no folder given and no config folder, path_ stays empty and the settings are neither
  // loaded nor saved.
  path_ = join_path(folder.empty() ? Platform::config_folder() : folder, L"settings.xml");
  if (path_.empty()) return;
  if (load(path_)) return;
  // A missing file is the first run. Anything else there (unreadable, not XML, no "Settings")
  // means the user's settings and stored account are not in use: say so.
  struct stat st{};
  const std::string native = Core_Common::wide_to_utf8(path_);
  // Only a file that does not exist stays silent; an existing file that failed to load, or any
  // other lstat error, is logged.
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
  // errno is saved before log_line, which could change it, builds the message.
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
    // High nibble first: the byte 0xA7 gives "a7".
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string hex_decode(const std::string& text) {
  // Odd-length text gets a leading zero: "abc" becomes "0abc", decoded as the bytes 0x0a and 0xbc.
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

namespace {

// The account setting's text: the user name and, where the password is not in the keyring, the
// password, one per line, encrypted under the account key. Empty when it cannot be encrypted.
std::wstring encode_account(const std::wstring& user_name, const std::wstring* password) {
  // Name and password are joined by CR LF, which decode_account splits on.
  std::string text = Core_Common::wide_to_ansi(password ? user_name + L"\r\n" + *password : user_name);
  // On encryption failure the result is empty, and store_account then clears the account setting.
  if (!Core_Common::encrypt_text(Core_Common::key_settings().account_key, text)) return std::wstring();
  return Core_Common::ansi_to_wide(hex_encode(text));
}

// The pieces of the account setting (split at CR and LF, empty pieces dropped); none when it does
// not decode.
std::vector<std::wstring> decode_account(const std::string& hex) {
  std::string bytes = hex_decode(hex);
  std::vector<std::wstring> pieces;
  // Empty or undecodable hex, or text that does not decrypt, gives no pieces.
  if (bytes.empty() || !Core_Common::decrypt_text(Core_Common::key_settings().account_key, bytes)) return pieces;
  std::wstring piece;
  for (wchar_t c : Core_Common::ansi_to_wide(bytes)) {
    if (c == L'\r' || c == L'\n') {
      // Runs of CR and LF produce no empty pieces, so "name\r\npass" splits into exactly two.
      if (!piece.empty()) pieces.push_back(piece);
      piece.clear();
    } else {
      piece.push_back(c);
    }
  }
  if (!piece.empty()) pieces.push_back(piece);
  return pieces;
}

// Said once per process: where the password is kept is the same for the whole run.
void log_no_keyring(const std::string& why) {
  static std::once_flag once;
  // Only the first call's reason is logged.
  std::call_once(once, [&] {
    log_line(L"no Secret Service (" + Core_Common::utf8_to_wide(why) +
             L"): the password is kept in the settings file");
  });
}

}  // namespace

std::string account_service_address() {
  std::string host;
  uint16_t port = 0;
  // The resulting "host:port" is the service under which keyring items are stored, so a different
  // service address looks under a different item.
  Core_SOAPClient::split_host_port(Core_SOAPClient::service_host(), Core_SOAPClient::default_service_port, host, port);
  return host + ":" + std::to_string(port);
}

void CtrlSettings::store_account(const std::wstring& user_name, const std::wstring& password) {
  const std::string service = account_service_address();
  const std::string user = Core_Common::wide_to_utf8(user_name);
  // The keyring item of an account this one replaces would stay behind: remove it.
  const std::vector<std::wstring> before = decode_account(get_string_ansi(key(Setting::UsernameAndPassword)));
  // A single piece means the earlier password is in the keyring; its item is removed only when the
  // user name changes.
  if (before.size() == 1 && before[0] != user_name)
    Platform::delete_account_password(Core_Common::wide_to_utf8(before[0]), service);
  // The cache is dropped before storing, so a failed store cannot leave the old password cached.
  cached_password_.reset();
  std::string why;
  const Platform::secret_result stored =
      Platform::store_account_password(user, service, Core_Common::wide_to_utf8(password), &why);
  std::wstring text;
  if (stored == Platform::secret_result::ok) {
    text = encode_account(user_name, nullptr);
    // The cache is filled only when the keyring holds the password.
    cached_password_ = cached_password_t{user_name, service, password};
  } else {
    if (stored == Platform::secret_result::unavailable) log_no_keyring(why);
    else log_line(L"the keyring did not take the password (" + Core_Common::utf8_to_wide(why) +
                  L"): it is kept in the settings file");
    // The keyring did not take it, so the password goes into the encrypted setting.
    text = encode_account(user_name, &password);
  }
  // Never keep the account in the clear: an account that cannot be encrypted is forgotten.
  set_string(Setting::UsernameAndPassword, text);
}

bool CtrlSettings::read_account(std::wstring& user_name, std::wstring& password) const {
  const std::vector<std::wstring> pieces = decode_account(get_string_ansi(key(Setting::UsernameAndPassword)));
  // Nonzero codes from the core's rules mean a rejected name or password; more than two pieces is
  // also rejected.
  if (pieces.empty() || pieces.size() > 2 || check_user_name(pieces[0]) != 0) return false;
  if (pieces.size() == 2) {
    if (check_password(pieces[1]) != 0) return false;
    user_name = pieces[0];
    password = pieces[1];
    return true;
  }
  // Only the name is in the file: the password is in the keyring under the service in use.
  const std::string service = account_service_address();
  // A cached password counts only for the same user and the same service address.
  if (cached_password_ && cached_password_->user == pieces[0] && cached_password_->service == service) {
    user_name = pieces[0];
    password = cached_password_->password;
    return true;
  }
  std::string found, why;
  const Platform::secret_result got =
      Platform::lookup_account_password(Core_Common::wide_to_utf8(pieces[0]), service, found, &why);
  if (got != Platform::secret_result::ok) {
    if (got == Platform::secret_result::unavailable) {
      // Not the fallback's line: the password is in a keyring, only this session cannot reach it.
      static std::once_flag once;
      std::call_once(once, [&] {
        log_line(L"the account's password is in the keyring, and no Secret Service is reachable (" +
                 Core_Common::utf8_to_wide(why) + L")");
      });
    } else {
      log_line(L"the account's password was not read from the keyring: " + Core_Common::utf8_to_wide(why));
    }
    return false;
  }
  const std::wstring secret = Core_Common::utf8_to_wide(found);
  // A keyring secret is checked by the same password rule as one from the file.
  if (check_password(secret) != 0) return false;
  cached_password_ = cached_password_t{pieces[0], service, secret};
  user_name = pieces[0];
  password = secret;
  return true;
}

void CtrlSettings::forget_account() {
  const std::vector<std::wstring> pieces = decode_account(get_string_ansi(key(Setting::UsernameAndPassword)));
  // Only a name-only setting has a keyring item to remove.
  if (pieces.size() == 1)
    Platform::delete_account_password(Core_Common::wide_to_utf8(pieces[0]), account_service_address());
  cached_password_.reset();
  set_string(Setting::UsernameAndPassword, L"");
}

bool CtrlSettings::move_password_to_keyring() {
  const std::vector<std::wstring> pieces = decode_account(get_string_ansi(key(Setting::UsernameAndPassword)));
  // Only a setting that still holds the password, both pieces valid, is moved.
  if (pieces.size() != 2 || check_user_name(pieces[0]) != 0 || check_password(pieces[1]) != 0) return false;
  std::string why;
  const Platform::secret_result stored = Platform::store_account_password(
      Core_Common::wide_to_utf8(pieces[0]), account_service_address(), Core_Common::wide_to_utf8(pieces[1]), &why);
  if (stored != Platform::secret_result::ok) {
    if (stored == Platform::secret_result::unavailable) log_no_keyring(why);
    else log_line(L"the password stays in the settings file: " + Core_Common::utf8_to_wide(why));
    return false;
  }
  const std::wstring text = encode_account(pieces[0], nullptr);
  // When the name alone cannot be encrypted, the setting keeps the password.
  if (text.empty()) return false;
  set_string(Setting::UsernameAndPassword, text);
  cached_password_ = cached_password_t{pieces[0], account_service_address(), pieces[1]};
  // The in-memory setting already holds the name-only text, so any later successful save in this
  // run also removes the password from the file.
  if (!save()) {
    // The file still holds the password: the next start tries again.
    return false;
  }
  log_line(L"the password moved from the settings file into the keyring");
  return true;
}

// --- rules ----------------------------------------------------------------------------------------

// The rules are the core's, shared with the command, the browser host and the service.
int CtrlSettings::check_user_name(const std::wstring& text) { return Core_Common::check_user_name(text); }
int CtrlSettings::check_password(const std::wstring& text) { return Core_Common::check_password(text); }

std::wstring CtrlSettings::user_name_message(int code) {
  const auto* rule = Core_Common::find_account_rule(Core_Common::account_field::user_name, code);
  // Empty when the core has no rule for the code.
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
      // "10,,20,300,400" drops the empty middle piece and still gives four pieces.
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
  // An x below 1, or within 10 pixels of the right edge, becomes 0: on a 1920-wide screen 1909
  // stays and 1910 becomes 0.
  p.x = (n[0] < 1 || n[0] >= static_cast<int64_t>(screen_width) - 10) ? 0 : static_cast<int>(n[0]);
  p.y = (n[1] < 1 || n[1] >= static_cast<int64_t>(screen_height) - 10) ? 0 : static_cast<int>(n[1]);
  // Width and height are capped at the screen's size; a zero or negative value rejects the whole
  // entry.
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
  // Written as "x,y,width,height", the form parse_note_position reads back.
  set_string(Setting::NoteWndLastPosition, std::to_wstring(p.x) + L"," + std::to_wstring(p.y) + L"," +
                                                  std::to_wstring(p.width) + L"," + std::to_wstring(p.height));
}

}  // namespace Tray_App
