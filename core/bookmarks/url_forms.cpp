/*
 * Converts bookmark addresses between a stored form and a display form. parse_impl splits an
 * address into scheme, user, password, host, port, path, query and fragment, and print_impl joins
 * such parts back; both templates serve narrow and wide text alike. display_url and
 * display_url_narrow parse the address, percent-decode only the host and each path piece, and
 * print it. stored_url parses, re-encodes those same pieces with the host or path-segment
 * character set, and prints. Text without a scheme skips all of this and is only converted between
 * encodings.
 */
#include "core/bookmarks/url_forms.h"

#include <string_view>

#include "core/common/text.h"

namespace Core_Bookmarks {
namespace {

using Core_Common::ansi_to_wide;
using Core_Common::utf8_to_ansi;
using Core_Common::utf8_to_wide;
using Core_Common::wide_to_ansi;
using Core_Common::wide_to_utf8;

// ASCII literal in either text type.
template <class Text>
Text lit(std::string_view s) {
  // Each char becomes one character of Text, which keeps the ASCII literals below identical in
  // narrow and wide text.
  return Text(s.begin(), s.end());
}

template <class Text>
Text ascii_lower(Text s) {
  // Only A to Z change; every other character, non-ASCII included, stays as it is.
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<typename Text::value_type>(c - 'A' + 'a');
  return s;
}

template <class Text>
uint16_t default_port(const Text& scheme) {
  const Text lower = ascii_lower(scheme);
  if (lower == lit<Text>("http")) return 80;
  if (lower == lit<Text>("https")) return 443;
  if (lower == lit<Text>("ftp")) return 21;
  return 0;
}

template <class Text>
void parse_impl(const Text& s, UrlPartsT<Text>& out) {
  // Reset first so no part of an earlier parse survives in out; the "//" mark is cleared below
  // when the text lacks it, so printing restores it only where it was.
  out = UrlPartsT<Text>();
  out.authority_mark = lit<Text>("//");
  const size_t npos = Text::npos;

  size_t pos = 0;
  const size_t first_query = s.find('?');
  const size_t colon = s.find(':');
  // A colon ends a scheme only when it comes before any "?", so "a?b:c" has no scheme. The port
  // starts as that scheme's default and is replaced only by an explicit number.
  if (colon != npos && (first_query == npos || colon < first_query)) {
    out.scheme = s.substr(0, colon);
    out.port = default_port(out.scheme);
    pos = colon + 1;
  }
  if (s.compare(pos, 2, lit<Text>("//")) == 0)
    pos += 2;
  else
    out.authority_mark.clear();

  const size_t q = s.find('?', pos);
  const size_t h = s.find('#', pos);
  Text part;
  if (q == npos && h == npos) {
    part = s.substr(pos);
  } else if (q == npos || (h != npos && h < q)) {
    // "#" first: a later "?" belongs to the fragment.
    part = s.substr(pos, h - pos);
    out.fragment = s.substr(h);
  } else if (h == npos) {
    part = s.substr(pos, q - pos);
    out.query = s.substr(q + 1);
  } else {
    part = s.substr(pos, q - pos);
    out.query = s.substr(q + 1, h - q - 1);
    out.fragment = s.substr(h);
  }

  // The first "/" or "\" ends the authority; with neither, all of it is host and the path stays
  // empty.
  const size_t sep = part.find_first_of(lit<Text>("/\\"));
  if (sep == npos) {
    out.host = part;
  } else {
    out.host = part.substr(0, sep);
    out.path = part.substr(sep);
  }

  const size_t at = out.host.find('@');
  if (at != npos) {
    const Text info = out.host.substr(0, at);
    out.host = out.host.substr(at + 1);
    const size_t c = info.find(':');
    if (c == npos) {
      out.user = info;
    } else {
      out.user = info.substr(0, c);
      out.password = info.substr(c + 1);
    }
  }

  const size_t pc = out.host.find(':');
  // A trailing ":" or a suffix that is not all digits stays inside the host, and the default port
  // is kept.
  if (pc != npos && pc + 1 < out.host.size()) {
    const Text digits = out.host.substr(pc + 1);
    bool all_digits = true;
    for (auto c : digits)
      if (c < '0' || c > '9') all_digits = false;
    if (all_digits) {
      // The port is a 16-bit number: a text beyond 65535 does not convert and gives 0.
      uint32_t value = 0;
      for (auto c : digits) {
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 65535) break;
      }
      out.port = value > 65535 ? 0 : static_cast<uint16_t>(value);
      out.host = out.host.substr(0, pc);
    }
  }
}

template <class Text>
Text blanks_escaped(const Text& s) {
  Text out;
  out.reserve(s.size());
  for (auto c : s) {
    if (c == ' ')
      out += lit<Text>("%20");
    else
      out += c;
  }
  return out;
}

template <class Text>
Text print_impl(const UrlPartsT<Text>& p) {
  Text out;
  if (!p.scheme.empty()) out += p.scheme + lit<Text>(":") + p.authority_mark;
  if (!p.user.empty()) {
    out += p.user;
    if (!p.password.empty()) out += lit<Text>(":") + p.password;
    out += lit<Text>("@");
  }
  out += p.host;
  if (p.port != 0 && p.port != default_port(p.scheme)) out += lit<Text>(":") + lit<Text>(std::to_string(p.port));
  // "./x" prints as "/x", and a path without a leading separator gets "/" first, so host and path
  // never run together.
  if (p.path.size() >= 2 && p.path[0] == '.' && (p.path[1] == '/' || p.path[1] == '\\'))
    out += p.path.substr(1);
  else if (!p.path.empty() && p.path[0] != '/' && p.path[0] != '\\')
    out += lit<Text>("/") + p.path;
  else
    out += p.path;
  if (!p.query.empty()) out += lit<Text>("?") + blanks_escaped(p.query);
  out += blanks_escaped(p.fragment);
  return out;
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One escape "%XY" at s[i] (two bytes after it guaranteed): a first digit that is not hexadecimal
// counts 0; a second one that is not makes the whole byte 0.
unsigned char escape_value(const std::string& s, size_t i) {
  const int hi = hex_value(static_cast<unsigned char>(s[i + 1]));
  const int lo = hex_value(static_cast<unsigned char>(s[i + 2]));
  // "%G1" gives 1 and "%1G" gives 0.
  if (lo < 0) return 0;
  return static_cast<unsigned char>((hi < 0 ? 0 : hi) * 16 + lo);
}

bool in_set(unsigned char c, PercentSet set) {
  // Letters, digits and "-._~" pass in every set; the host set adds the sub-delimiters, and any
  // other set adds ":" and "@" as well.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c == '-' || c == '.' || c == '_' || c == '~') return true;
  if (set == PercentSet::Unreserved) return false;
  static const std::string_view host_extra = "!$&'()*+,;=";
  if (host_extra.find(static_cast<char>(c)) != std::string_view::npos) return true;
  if (set == PercentSet::Host) return false;
  return c == ':' || c == '@';
}

// Decoded characters that would change how the display form parses back (or that the XML form
// cannot carry) keep their escape in the display form.
bool keeps_escape(unsigned char c, bool host) {
  if (c == '%' || c == '/' || c == '\\' || c == '?' || c == '#') return true;
  if (host && (c == ':' || c == '@')) return true;
  return c < 0x20 || c == 0x7F;
}

// percent_decode of one host or path piece for the display form.
std::string decode_for_display(const std::string& c, bool host) {
  std::string out;
  out.reserve(c.size());
  for (size_t i = 0; i < c.size();) {
    if (c[i] != '%') {
      out += c[i++];
      continue;
    }
    // A cut-off escape ends the piece: "a%2" decodes to "a".
    if (c.size() - i < 3) break;
    const unsigned char b = escape_value(c, i);
    if (keeps_escape(b, host))
      out.append(c, i, 3);
    else
      out += static_cast<char>(b);
    i += 3;
  }
  return out;
}

std::wstring decode_component(const std::wstring& piece, bool host) {
  const std::string c = wide_to_ansi(piece);
  const std::string bytes = decode_for_display(c, host);
  std::wstring d = utf8_to_wide(bytes);
  // Not valid UTF-8, or a character XML would not carry: show the piece undecoded.
  if (!c.empty() && (d.empty() || wide_to_utf8(d) != bytes)) return ansi_to_wide(c);
  return d;
}

std::string decode_component_narrow(const std::string& c, bool host) {
  const std::string bytes = decode_for_display(c, host);
  const std::string d = utf8_to_ansi(bytes);
  // The decoded piece is used only when converting it from UTF-8 to ANSI leaves its bytes
  // unchanged; otherwise the piece is shown still escaped.
  if (!c.empty() && (d.empty() || d != bytes)) return c;
  return d;
}

// Decoding first keeps existing escapes from being escaped twice: "a%20b" becomes "a b" and then
// "a%20b" again, not "a%2520b".
std::string encode_component(const std::string& utf8, PercentSet set) { return percent_encode(percent_decode(utf8), set); }

// Applies f to every piece between "/" and "\" separators; the separators stay.
template <class Text, class F>
Text map_path_pieces(const Text& path, F f) {
  Text out;
  size_t start = 0;
  while (true) {
    // "/a/b/" yields the pieces "", "a", "b" and "", with each separator copied between them, so
    // empty pieces go through f too.
    const size_t sep = path.find_first_of(lit<Text>("/\\"), start);
    const Text piece = path.substr(start, sep == Text::npos ? Text::npos : sep - start);
    out += f(piece);
    if (sep == Text::npos) break;
    out += path[sep];
    start = sep + 1;
  }
  return out;
}

}  // namespace

void parse_url(const std::string& text, UrlParts& out) { parse_impl(text, out); }
void parse_url(const std::wstring& text, UrlPartsW& out) { parse_impl(text, out); }
std::string print_url(const UrlParts& parts) { return print_impl(parts); }
std::wstring print_url(const UrlPartsW& parts) { return print_impl(parts); }

std::string percent_decode(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    if (bytes[i] != '%') {
      out += bytes[i++];
      continue;
    }
    if (bytes.size() - i < 3) break;  // a cut-off escape ends the text
    out += static_cast<char>(escape_value(bytes, i));
    i += 3;
  }
  return out;
}

std::string percent_encode(const std::string& bytes, PercentSet set) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += ch;
    } else {
      // Each byte outside the set becomes two upper-case hexadecimal digits.
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0x0F];
    }
  }
  return out;
}

std::string percent_encode_text(const std::wstring& text) { return percent_encode(wide_to_utf8(text), PercentSet::Unreserved); }

std::wstring display_url(const std::string& stored) {
  UrlPartsW p;
  parse_url(ansi_to_wide(stored), p);
  // Without a scheme the whole text is read as UTF-8 and nothing is decoded. Query and fragment
  // are never decoded; they are only printed again with blanks escaped.
  if (p.scheme.empty()) return utf8_to_wide(stored);
  p.host = decode_component(p.host, true);
  p.path = map_path_pieces(p.path, [](const std::wstring& piece) { return decode_component(piece, false); });
  return print_url(p);
}

std::string display_url_narrow(const std::string& stored) {
  UrlParts p;
  parse_url(stored, p);
  if (p.scheme.empty()) return utf8_to_ansi(stored);
  p.host = decode_component_narrow(p.host, true);
  p.path = map_path_pieces(p.path, [](const std::string& piece) { return decode_component_narrow(piece, false); });
  return print_url(p);
}

std::string stored_url(const std::wstring& display) {
  UrlPartsW p;
  parse_url(display, p);
  // Host and each path piece are re-encoded; query and fragment pass through print_url with only
  // blank escaping, and the result is converted to ANSI.
  if (p.scheme.empty()) return wide_to_utf8(display);
  p.host = utf8_to_wide(encode_component(wide_to_utf8(p.host), PercentSet::Host));
  p.path = map_path_pieces(p.path, [](const std::wstring& piece) {
    return utf8_to_wide(encode_component(wide_to_utf8(piece), PercentSet::PathSegment));
  });
  return wide_to_ansi(print_url(p));
}

}  // namespace Core_Bookmarks
