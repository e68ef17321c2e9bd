#pragma once
// The rules an account's user name and password must pass, and their messages: one table for every
// front end (tray program, command, browser host) and for the service that creates accounts, so an
// account one of them accepts is accepted by all, and a refusal reads the same everywhere.
//
// User name: 4 to 20 bytes of UTF-8, letters A-Z a-z, digits, "_" and the CJK ideographs
// U+4E00..U+9FA5, not starting with a digit or "_". Password: 6 to 20 characters from "!" to "~".
// The first rule that fails gives the code; the user name is judged before the password.
#include <string>
#include <vector>

namespace Core_Common {

enum class account_field { user_name, password };

// Rule codes, as the settings of the tray program have always numbered them.
enum account_rule_code : int {
  rule_ok = 0,
  rule_empty = 1,
  rule_too_long = 2,
  rule_too_short = 3,
  rule_invalid_character = 4,
  rule_leading_digit = 5,  // user name only: starts with a digit or "_"
};

// One refusal: the field, its code, a stable identifier (the browser extension's message name) and
// the catalogue key "Section|English text" the programs translate.
struct account_rule_t {
  account_field field;
  int code;
  const char* id;
  const wchar_t* key;
  // What the English catalogue says for key; the service and the browser host, which load no
  // catalogue, answer with it.
  const wchar_t* english;
};

// Every refusal, user name rules first.
const std::vector<account_rule_t>& account_rules();
// The row of a refusal; null for rule_ok and codes the field does not have.
const account_rule_t* find_account_rule(account_field field, int code);
// The English message of a row, as the English catalogue gives its key.
std::wstring account_rule_english(const account_rule_t& rule);

int check_user_name(const std::wstring& text);
int check_password(const std::wstring& text);
// The same on UTF-8 bytes (the service reads names and passwords as bytes); bytes that are not
// UTF-8 are an invalid character.
int check_user_name_utf8(const std::string& text);
int check_password_utf8(const std::string& text);

// Both fields in order: the first refusal, or null when the account passes.
const account_rule_t* check_account_utf8(const std::string& user_name, const std::string& password);

}  // namespace Core_Common
