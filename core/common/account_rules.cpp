/*
 * Judges account user names and passwords against fixed rules and maps each refusal to a row of
 * one shared message table. The wide and UTF-8 entry points both reduce to two private checkers
 * that take the decoded characters and a separately measured byte length, so length is judged on
 * bytes and content on characters. The first failing rule gives a nonzero code, which
 * find_account_rule turns into the row holding its identifier, catalogue key and English text.
 */
#include "core/common/account_rules.h"

#include "core/common/text.h"

namespace Core_Common {
namespace {

// The limits are inclusive: a 4-byte name and a 20-byte name both pass, while 3 or 21 bytes do
// not.
constexpr size_t kUserNameMin = 4, kUserNameMax = 20;
constexpr size_t kPasswordMin = 6, kPasswordMax = 20;

// Lengths count UTF-8 bytes (the narrow code page), characters are judged decoded.
int user_name_code(const std::wstring& chars, size_t bytes) {
  // The checks run in a fixed order, so a name that breaks several rules reports the first one.
  // For example, "9a" is refused as too short (3) before its leading digit (5) is looked at.
  if (chars.empty()) return rule_empty;
  if (bytes < kUserNameMin) return rule_too_short;
  if (bytes > kUserNameMax) return rule_too_long;
  if ((chars[0] >= L'0' && chars[0] <= L'9') || chars[0] == L'_') return rule_leading_digit;
  for (wchar_t c : chars) {
    // A CJK ideograph takes three UTF-8 bytes, so through check_user_name_utf8 a name of seven of
    // them (21 bytes) is already refused as too long.
    const bool ok = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'_' ||
                    (c >= 0x4E00 && c <= 0x9FA5);
    if (!ok) return rule_invalid_character;
  }
  return rule_ok;
}

int password_code(const std::wstring& chars, size_t bytes) {
  if (chars.empty()) return rule_empty;
  if (bytes < kPasswordMin) return rule_too_short;
  if (bytes > kPasswordMax) return rule_too_long;
  for (wchar_t c : chars)
    if (c < L'!' || c > L'~') return rule_invalid_character;
  return rule_ok;
}

}  // namespace

const std::vector<account_rule_t>& account_rules() {
  // The table is built once, on the first call, and never changed afterwards, so pointers handed
  // out by find_account_rule stay valid.
  static const std::vector<account_rule_t> rules{
      {account_field::user_name, rule_empty, "ruleUserNameEmpty", L"CtrlSettings|user name is empty!",
       L"Please enter a user name."},
      {account_field::user_name, rule_too_long, "ruleUserNameTooLong", L"CtrlSettings|user name is too long!",
       L"The user name is too long."},
      {account_field::user_name, rule_too_short, "ruleUserNameTooShort", L"CtrlSettings|user name is too short!",
       L"The user name is too short."},
      {account_field::user_name, rule_invalid_character, "ruleUserNameInvalidCharacter",
       L"CtrlSettings|invalid character in user name!",
       L"The user name contains a character that is not allowed."},
      {account_field::user_name, rule_leading_digit, "ruleUserNameLeadingDigit",
       L"CtrlSettings|user name can not start with number or underline!",
       L"The user name cannot start with a digit or an underscore."},
      {account_field::password, rule_empty, "rulePasswordEmpty", L"CtrlSettings|the password is empty!",
       L"Please enter a password."},
      {account_field::password, rule_too_long, "rulePasswordTooLong", L"CtrlSettings|the password is too long!",
       L"The password is too long."},
      {account_field::password, rule_too_short, "rulePasswordTooShort", L"CtrlSettings|the password is too short!",
       L"The password is too short."},
      {account_field::password, rule_invalid_character, "rulePasswordInvalidCharacter",
       L"CtrlSettings|invalid character in password!",
       L"The password contains a character that is not allowed."},
  };
  return rules;
}

// This is a linear search over the nine rows. Both rule_ok and a code the field has no row for
// (rule_leading_digit for the password) give null.
const account_rule_t* find_account_rule(account_field field, int code) {
  for (const account_rule_t& r : account_rules())
    if (r.field == field && r.code == code) return &r;
  return nullptr;
}

std::wstring account_rule_english(const account_rule_t& rule) { return rule.english; }

int check_user_name(const std::wstring& text) { return user_name_code(text, wide_to_ansi(text).size()); }
int check_password(const std::wstring& text) { return password_code(text, wide_to_ansi(text).size()); }

// Malformed bytes decode to U+FFFD, which no rule allows.
int check_user_name_utf8(const std::string& text) { return user_name_code(utf8_to_wide_lenient(text), text.size()); }
int check_password_utf8(const std::string& text) { return password_code(utf8_to_wide_lenient(text), text.size()); }

const account_rule_t* check_account_utf8(const std::string& user_name, const std::string& password) {
  // A zero code is a pass, so a refusal of the user name wins and the password is judged only when
  // the name passes.
  if (const int code = check_user_name_utf8(user_name)) return find_account_rule(account_field::user_name, code);
  if (const int code = check_password_utf8(password)) return find_account_rule(account_field::password, code);
  return nullptr;
}

}  // namespace Core_Common
