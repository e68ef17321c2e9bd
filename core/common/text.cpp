/*
 * Hand-written UTF-8 and UTF-16 codecs over wide strings holding one code point per element.
 * decode_one and encode_one do the byte work; the strict converters return empty at the first bad
 * UTF-8 sequence, while the lenient and narrow-text ones put U+FFFD in place of each bad byte and
 * continue.
 */
#include "core/common/text.h"

namespace Core_Common {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool valid_scalar(char32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

// Decodes one UTF-8 sequence at s[i]; returns false (and advances one byte) on an invalid one.
bool decode_one(const std::string& s, size_t& i, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    ++i;
    return true;
  }
  int extra;
  char32_t min;
  // The lead byte fixes the length and the smallest code point it may carry; for C3 A9, extra is
  // 1, out starts at 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
  if ((b0 & 0xE0) == 0xC0) { extra = 1; out = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { extra = 2; out = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { extra = 3; out = b0 & 0x07; min = 0x10000; }
  else { ++i; return false; }
  if (i + extra >= s.size()) { ++i; return false; }  // truncated sequence
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // Every failure consumes exactly one byte, so the lenient decoder emits one U+FFFD per bad
    // byte and resumes at the next.
    if ((b & 0xC0) != 0x80) { ++i; return false; }
    out = (out << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, for example C0 80 decodes to 0, below min 0x80, as well as surrogates
  // and values above U+10FFFF.
  if (out < min || !valid_scalar(out)) { ++i; return false; }
  i += extra + 1;
  return true;
}

void encode_one(char32_t c, std::string& out) {
  if (!valid_scalar(c)) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    // Four-byte form: U+1F600 becomes F0 9F 98 80.
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool xml_allowed(char32_t c) {
  if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  return c != 0xFFFE && c != 0xFFFF;
}

// Lenient decode: an invalid sequence becomes U+FFFD.
std::wstring decode_lenient(const std::string& s) {
  std::wstring out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    out += static_cast<wchar_t>(decode_one(s, i, c) ? c : kReplacement);
  }
  return out;
}

}  // namespace

bool is_valid_utf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    if (!decode_one(s, i, c)) return false;
  }
  return true;
}

std::string wide_to_utf8(const std::wstring& s) {
  std::string out;
  out.reserve(s.size());
  for (wchar_t c : s) encode_one(static_cast<char32_t>(c), out);
  return out;
}

// The narrow code page is UTF-8 on this platform.
std::string wide_to_ansi(const std::wstring& s) { return wide_to_utf8(s); }

std::wstring utf8_to_wide(const std::string& s) {
  std::wstring out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    if (!decode_one(s, i, c)) return std::wstring();
    // Well-formed but disallowed characters such as U+0001 become underscores, so the result can
    // go into an XML document.
    out += static_cast<wchar_t>(xml_allowed(c) ? c : U'_');
  }
  return out;
}

std::string wide_to_utf8_lenient(const std::wstring& s) { return wide_to_utf8(s); }
std::wstring utf8_to_wide_lenient(const std::string& s) { return decode_lenient(s); }

std::wstring ansi_to_wide(const std::string& s) { return decode_lenient(s); }
// Bad input bytes come out as EF BF BD, the UTF-8 form of U+FFFD, whereas utf8_to_ansi below
// returns empty for them.
std::string ansi_to_utf8(const std::string& s) { return wide_to_utf8(ansi_to_wide(s)); }
std::string utf8_to_ansi(const std::string& s) { return wide_to_ansi(utf8_to_wide(s)); }

std::u16string wide_to_utf16(const std::wstring& s) {
  std::u16string out;
  out.reserve(s.size());
  for (wchar_t wc : s) {
    auto c = static_cast<char32_t>(wc);
    if (!valid_scalar(c)) c = kReplacement;
    if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      c -= 0x10000;
      // U+1F600 minus 0x10000 is 0xF600; its top ten bits 0x3D give D83D and its low ten bits
      // 0x200 give DE00.
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
  }
  return out;
}

std::wstring utf16_to_wide(const std::u16string& s) {
  std::wstring out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // A high surrogate pairs only with an immediately following low one; the ++i below plus the
    // loop's increment skip both units.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;  // a lone surrogate
    }
    out += static_cast<wchar_t>(c);
  }
  return out;
}

std::wstring replace_marker(std::wstring text, const std::wstring& marker, const std::wstring& value) {
  if (marker.empty()) return text;
  // The search resumes after the inserted value, so a value containing the marker is not expanded
  // again; an empty marker returns early because it would match at every position.
  for (size_t pos = text.find(marker); pos != std::wstring::npos; pos = text.find(marker, pos + value.size()))
    text.replace(pos, marker.size(), value);
  return text;
}

}  // namespace Core_Common
