#pragma once
// Conversions between the three text kinds: wide (std::wstring), narrow ("ANSI", which is UTF-8 on
// this platform) and UTF-8. Empty input gives empty output; a failed conversion gives empty output.
#include <string>

namespace Core_Common {

std::string wide_to_utf8(const std::wstring& s);
std::string wide_to_ansi(const std::wstring& s);
// Strict: invalid UTF-8 gives an empty result. Characters XML 1.0 does not allow become "_".
std::wstring utf8_to_wide(const std::string& s);
std::wstring ansi_to_wide(const std::string& s);
std::string ansi_to_utf8(const std::string& s);
std::string utf8_to_ansi(const std::string& s);

// Lenient forms for names from outside (file names, environment): an invalid sequence or scalar
// becomes U+FFFD instead of failing, and every character is kept.
std::string wide_to_utf8_lenient(const std::wstring& s);
std::wstring utf8_to_wide_lenient(const std::string& s);

// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(const std::string& s);

// UTF-16 at the component boundary.
std::u16string wide_to_utf16(const std::wstring& s);
std::wstring utf16_to_wide(const std::u16string& s);

// Replaces every marker ("${NAME}") in text by value.
std::wstring replace_marker(std::wstring text, const std::wstring& marker, const std::wstring& value);

}  // namespace Core_Common
