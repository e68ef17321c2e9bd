// Address record, percent-escapes and the stored and display forms.
#include <gtest/gtest.h>

#include <random>

#include "core/bookmarks/bookmark_xml.h"
#include "core/bookmarks/url_forms.h"
#include "core/common/text.h"

using namespace Core_Bookmarks;

namespace {

// Joins the fields with '|' in the order noted beside cases. An empty field shows as two adjacent
// bars, and the port shows as a number.
std::string describe(const UrlParts& p) {
  return p.scheme + "|" + p.authority_mark + "|" + p.user + "|" + p.password + "|" + p.host + "|" + std::to_string(p.port) +
         "|" + p.path + "|" + p.query + "|" + p.fragment;
}

}  // namespace

// Per the cases, parse_url keeps case and backslashes as written and reads a missing http port as
// 80. It leaves an unreadable port inside host, turns an out-of-range port into 0, and keeps the
// '#' with the fragment but drops the '?' from the query. A '?' after '#' stays fragment text.
// print_url leaves out a default port and an empty query, and escapes blanks in the query and
// fragment but not in the path.
TEST(UrlForms, ParseAndPrint) {
  const struct {
    const char* in;
    const char* parts;  // scheme|mark|user|password|host|port|path|query|fragment
    const char* printed;
  } cases[] = {
      {"HTTP://Example.com:80/a", "HTTP|//|||Example.com|80|/a||", "HTTP://Example.com/a"},
      {"https://h:8443/x?y#z", "https|//|||h|8443|/x|y|#z", "https://h:8443/x?y#z"},
      {"mailto:joe@example.com", "mailto||joe||example.com|0|||", "mailto:joe@example.com"},
      {"ftp://u:p@host:21\\dir\\f", "ftp|//|u|p|host|21|\\dir\\f||", "ftp://u:p@host\\dir\\f"},
      {"http://host:abc/x", "http|//|||host:abc|80|/x||", "http://host:abc/x"},
      {"http://host:99999/", "http|//|||host|0|/||", "http://host/"},
      {"http://h/p#f?q", "http|//|||h|80|/p||#f?q", "http://h/p#f?q"},
      {"http://h/p?a b#f g", "http|//|||h|80|/p|a b|#f g", "http://h/p?a%20b#f%20g"},
      {"http://h?", "http|//|||h|80|||", "http://h"},
      {"www.example.com/a?x:y", "||||www.example.com|0|/a|x:y|", "www.example.com/a?x:y"},
      {"about:blank", "about||||blank|0|||", "about:blank"},
      {"file:///C:/x y", "file|//||||0|/C:/x y||", "file:///C:/x y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    UrlParts p;
    parse_url(std::string(c.in), p);
    EXPECT_EQ(c.parts, describe(p));
    EXPECT_EQ(c.printed, print_url(p));
    // The wide variant agrees.
    UrlPartsW w;
    parse_url(Core_Common::ansi_to_wide(c.in), w);
    EXPECT_EQ(Core_Common::ansi_to_wide(c.printed), print_url(w));
    EXPECT_EQ(p.port, w.port);
  }
  // The printer's path rules for records made by hand.
  UrlParts p;
  p.scheme = "http";
  p.authority_mark = "//";
  p.host = "h";
  // Both "./x" and "x" print as "/x" after the host: a leading "./" is dropped and a missing slash
  // is added.
  p.path = "./x";
  EXPECT_EQ("http://h/x", print_url(p));
  p.path = "x";
  EXPECT_EQ("http://h/x", print_url(p));
  p.password = "secret";  // no user: no user information at all
  EXPECT_EQ("http://h/x", print_url(p));
}

// Each well-formed %XX becomes its byte, whichever case its hex digits use. A '%' cut off at the
// end is dropped along with any single digit after it. A non-hex pair still yields one byte, as
// these cases fix byte for byte.
TEST(UrlForms, PercentCoding) {
  const struct {
    const char* in;
    std::string out;
  } decodes[] = {
      {"a%41b", "aAb"},    {"%e4%B8%ad", "\xE4\xB8\xAD"}, {"ab%4", "ab"},  {"ab%", "ab"},
      {"a%zzb", std::string("a\0b", 3)}, {"%4g", std::string(1, '\0')}, {"%g4", "\x04"}, {"100%25", "100%"},
  };
  for (const auto& c : decodes) EXPECT_EQ(c.out, percent_decode(c.in)) << c.in;

  // all mixes the characters the three sets treat differently with one byte above 127. Escapes use
  // upper-case hex. Unreserved keeps only letters, digits and -._~. Host also keeps !$&'()*+,;=
  // and PathSegment also keeps ':' and '@'. Blank, '/', '%', '#', '?' and the high byte are
  // escaped by all three. percent_encode_text encodes the wide text as UTF-8 first, so 中 gives
  // %E4%B8%AD and '/' is escaped.
  const std::string all = "aZ9-._~!$&'()*+,;=:@ /%#?\xE4";
  EXPECT_EQ("aZ9-._~%21%24%26%27%28%29%2A%2B%2C%3B%3D%3A%40%20%2F%25%23%3F%E4", percent_encode(all, PercentSet::Unreserved));
  EXPECT_EQ("aZ9-._~!$&'()*+,;=%3A%40%20%2F%25%23%3F%E4", percent_encode(all, PercentSet::Host));
  EXPECT_EQ("aZ9-._~!$&'()*+,;=:@%20%2F%25%23%3F%E4", percent_encode(all, PercentSet::PathSegment));
  EXPECT_EQ("a%20b%E4%B8%AD%2F", percent_encode_text(L"a b中/"));
}

// Each pair must convert in both directions. The narrow display form must equal the UTF-8 of the
// wide one. Per the cases, escapes that form valid UTF-8 are shown as characters in the path and
// host but stay escaped in the query and fragment, for example a%20b after '?' and top%20x after
// '#'. The scheme's case and punycode hosts are shown as written.
TEST(UrlForms, StoredAndDisplayForms) {
  const struct {
    const char* stored;
    const wchar_t* display;
  } pairs[] = {
      {"http://example.com/%E4%B8%AD/x", L"http://example.com/中/x"},
      {"http://example.com/a%20b?q=a%20b", L"http://example.com/a b?q=a%20b"},
      {"HTTP://example.com/", L"HTTP://example.com/"},
      {"http://xn--bcher-kva.de:8080/b%C3%BCcher#top%20x", L"http://xn--bcher-kva.de:8080/bücher#top%20x"},
      {"mailto:joe@example.com", L"mailto:joe@example.com"},
      {"http://h/a%23b", L"http://h/a%23b"},
      {"http://b%C3%BCcher.de/", L"http://bücher.de/"},
      // Escapes whose character would change how the address reads stay escaped.
      {"http://h/group%2Fproject", L"http://h/group%2Fproject"},
      {"http://h/100%25off", L"http://h/100%25off"},
      {"http://h/what%3F", L"http://h/what%3F"},
      {"http://h%3A1%40x/", L"http://h%3A1%40x/"},
      // Bytes that are not UTF-8 show undecoded.
      {"http://h/%FF%FE/ok", L"http://h/%FF%FE/ok"},
      {"http://h/a%01b", L"http://h/a%01b"},
  };
  for (const auto& c : pairs) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(c.display, display_url(c.stored));
    EXPECT_EQ(c.stored, stored_url(c.display));
    EXPECT_EQ(Core_Common::wide_to_utf8(c.display), display_url_narrow(c.stored));
  }
  // Lower-case escapes come back upper-case; a blank in a display path is stored escaped.
  EXPECT_EQ(L"http://h/中", display_url("http://h/%e4%b8%ad"));
  EXPECT_EQ("http://h/a%20b/%E4%B8%AD", stored_url(L"http://h/a b/中"));
  EXPECT_EQ("http://h/?a%20b", stored_url(L"http://h/?a b"));
  // Without a scheme only the text conversion happens.
  EXPECT_EQ(L"www.example.com/中 x", display_url("www.example.com/\xE4\xB8\xAD x"));
  EXPECT_EQ("www.example.com/\xE4\xB8\xAD x", stored_url(L"www.example.com/中 x"));
  // Empty text maps to empty text in both directions.
  EXPECT_EQ(L"", display_url(""));
  EXPECT_EQ("", stored_url(L""));
}

// Every stored address made by stored_url comes back unchanged through its display form, and the
// display form survives the XML form.
TEST(UrlForms, StoredFormSurvivesTheDisplayForm) {
  // The fixed seed makes every run build the same 4000 addresses, so a failure repeats exactly.
  std::mt19937_64 rng(20240611);
  // Returns a uniformly drawn index in 0..n-1. Every list passed here is non-empty.
  auto pick = [&](size_t n) { return static_cast<size_t>(std::uniform_int_distribution<size_t>(0, n - 1)(rng)); };
  const std::vector<std::wstring> schemes = {L"http", L"https", L"HTTP", L"ftp", L"Https", L"news", L"ed2k"};
  // The parts mix ASCII, non-ASCII letters, punycode, empty text and escapes of reserved
  // characters such as %23, %2F, %25 and %3F. The round trip therefore meets the escapes the
  // display form must keep.
  const std::vector<std::wstring> host_parts = {L"example", L"www", L"bücher", L"例え", L"a-b", L"xn--d1a", L"h%23x",
                                                L"ИМЯ", L"x1", L"my%2Fhost"};
  const std::vector<std::wstring> path_parts = {L"a",   L"b c", L"中文", L"%23", L"é",  L"%25", L"%2F", L"%3F", L"-_.~",
                                                L"!$&'()*+,;=", L":@", L"😀", L"Ж ж", L"x%20y", L"index.html", L""};
  const std::vector<std::wstring> query_parts = {L"q=1", L"a b", L"x=中", L"&", L"y=%20", L"/?:", L"=", L"%23"};
  const std::vector<std::wstring> fragment_parts = {L"top", L"a b", L"?x", L"#", L"中"};
  std::vector<std::string> xml_samples;
  for (int n = 0; n < 4000; ++n) {
    std::wstring w = schemes[pick(schemes.size())] + L"://";
    if (pick(5) == 0) w += L"user" + std::wstring(pick(2) ? L":pw" : L"") + L"@";
    for (size_t k = 0, labels = 1 + pick(3); k < labels; ++k) w += (k ? L"." : L"") + host_parts[pick(host_parts.size())];
    if (pick(4) == 0) w += L":" + std::to_wstring(1 + pick(65535));
    for (size_t k = 0, segments = pick(5); k < segments; ++k) {
      w += pick(8) ? L"/" : L"\\";
      for (size_t j = 0, pieces = 1 + pick(3); j < pieces; ++j) w += path_parts[pick(path_parts.size())];
    }
    if (pick(3) == 0) {
      w += L"?";
      for (size_t j = 0, pieces = 1 + pick(3); j < pieces; ++j) w += query_parts[pick(query_parts.size())];
    }
    if (pick(4) == 0) {
      w += L"#";
      for (size_t j = 0, pieces = pick(3); j < pieces; ++j) w += fragment_parts[pick(fragment_parts.size())];
    }
    // w itself need not survive. The check starts from its stored form s, which must map to a
    // display form that stored_url turns back into exactly s.
    const std::string s = stored_url(w);
    const std::wstring d = display_url(s);
    ASSERT_EQ(s, stored_url(d)) << Core_Common::wide_to_utf8(w) << " -> " << Core_Common::wide_to_utf8(d);
    // Converting d to UTF-8 and back must return it unchanged, which rules out wide values that
    // UTF-8 cannot hold.
    ASSERT_EQ(d, Core_Common::utf8_to_wide(Core_Common::wide_to_utf8(d))) << s;  // XML can carry it
    // Every 20th address, 200 in all, is kept for the XML check below.
    if (n % 20 == 0) xml_samples.push_back(s);
  }

  // Each sample becomes bookmark b0, b1 and so on under one root. After to_xml_text and
  // from_xml_text, the children must return in the same order with each url identical byte for
  // byte.
  BookmarkNode root(kGuidRoot, TypeFolder);
  for (size_t i = 0; i < xml_samples.size(); ++i) {
    BookmarkNode b("b" + std::to_string(i), TypeBookmark);
    b.name = L"n";
    b.url = xml_samples[i];
    root.children.push_back(b);
  }
  std::string text;
  to_xml_text(root, text);
  BookmarkNode back;
  ASSERT_TRUE(from_xml_text(text, back));
  ASSERT_EQ(xml_samples.size(), back.children.size());
  for (size_t i = 0; i < xml_samples.size(); ++i) EXPECT_EQ(xml_samples[i], back.children[i].url);
}
