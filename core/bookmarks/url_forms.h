#pragma once
// The two forms of an address. The stored form (narrow) carries non-ASCII and reserved characters
// of the host and path as percent-escapes of their UTF-8 bytes; the display form (wide) shows them
// decoded. stored_url(display_url(s)) == s for every address made by stored_url: the display form
// keeps escaped the few characters that would otherwise change how the address reads back
// ("%", "/", "\", "?", "#", control characters, and ":" and "@" in a host).
#include <cstdint>
#include <string>

namespace Core_Bookmarks {

template <class Text>
struct UrlPartsT {
  Text scheme;          // as written; empty when the address has no scheme
  Text authority_mark;  // "//" or empty
  Text user;
  Text password;
  Text host;
  uint16_t port = 0;    // 0 = none
  Text path;            // from the first "/" or "\" after the authority
  Text query;           // without the "?"
  Text fragment;        // with the "#"
};
using UrlParts = UrlPartsT<std::string>;
using UrlPartsW = UrlPartsT<std::wstring>;

void parse_url(const std::string& text, UrlParts& out);
void parse_url(const std::wstring& text, UrlPartsW& out);
std::string print_url(const UrlParts& parts);
std::wstring print_url(const UrlPartsW& parts);

enum class PercentSet {
  Unreserved,   // letters, digits, "-._~"
  Host,         // unreserved plus "!$&'()*+,;="
  PathSegment,  // host set plus ":@"
};

std::string percent_decode(const std::string& bytes);
std::string percent_encode(const std::string& bytes, PercentSet set);
// UTF-8 of the text, encoded with the unreserved set.
std::string percent_encode_text(const std::wstring& text);

std::wstring display_url(const std::string& stored);
std::string display_url_narrow(const std::string& stored);
std::string stored_url(const std::wstring& display);

}  // namespace Core_Bookmarks
