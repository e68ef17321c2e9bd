#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/common/text.h"
#include "core/common/xml_node.h"

using Core_Common::xml_node_t;

namespace {

std::string run_command(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

}  // namespace

TEST(XmlNode, ParsesChildrenAndFindsFirstByName) {
  xml_node_t doc;
  ASSERT_TRUE(doc.parse(std::string("<a><b>x</b><b attr=\"1\">y</b><c/></a>")));
  EXPECT_EQ(doc.name, L"a");
  ASSERT_EQ(doc.children.size(), 3u);
  ASSERT_NE(doc.child(L"b"), nullptr);
  EXPECT_EQ(doc.child(L"b")->text, "x");
  EXPECT_EQ(doc.children[1]->text, "y");
  std::string v;
  EXPECT_TRUE(doc.children[1]->attribute_ansi(L"attr", v));
  EXPECT_EQ(v, "1");
  EXPECT_FALSE(doc.children[0]->attribute_ansi(L"attr", v));
  EXPECT_EQ(doc.child(L"missing"), nullptr);
}

TEST(XmlNode, RoundTripKeepsNamesTextsAttributesAndOrder) {
  xml_node_t doc(L"Ravenquill");
  doc.set_attribute(L"version", L"2");
  xml_node_t* req = doc.add_child(L"Request");
  req->set_child_text_wide(L"Name", L"caf\u00e9 & <b> \"q\" \u4e2d\u6587 \U0001F600");
  req->set_child_text_int(L"Version", -42);
  req->add_child(L"Empty");
  req->set_child_text_ansi(L"Name", "second");
  for (bool indent : {false, true}) {
    std::string text;
    doc.to_string(text, indent);
    EXPECT_NE(text.find("standalone=\"yes\""), std::string::npos);
    EXPECT_NE(text.find("encoding=\"UTF-8\""), std::string::npos);
    EXPECT_NE(text.find("<Empty/>"), std::string::npos);
    xml_node_t back;
    ASSERT_TRUE(back.parse(text));
    EXPECT_EQ(back.name, L"Ravenquill");
    std::wstring version;
    EXPECT_TRUE(back.attribute_wide(L"version", version));
    EXPECT_EQ(version, L"2");
    xml_node_t* r = back.find_path(L"Request");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->children.size(), 4u);
    EXPECT_EQ(r->children[0]->text_wide(), L"caf\u00e9 & <b> \"q\" \u4e2d\u6587 \U0001F600");
    int n = 0;
    EXPECT_TRUE(r->child_text_int(L"Version", n));
    EXPECT_EQ(n, -42);
    EXPECT_EQ(r->children[2]->name, L"Empty");
    EXPECT_EQ(r->children[2]->text, "");
    EXPECT_EQ(r->children[3]->text, "second");
  }
}

TEST(XmlNode, PrintedDocumentsAreWellFormedForXmllint) {
  xml_node_t doc(L"Root");
  doc.set_attribute(L"a", L"x<&>\"'y");
  doc.set_child_text_wide(L"Text", L"line1\r\nline2 & ]]> \u00e9");
  xml_node_t* bad = doc.add_child(L"Bad");
  bad->set_text_utf8(std::string("ctl\x01\x1f end \xff\xfe", 12));  // not printable as-is
  std::string text;
  doc.to_string(text, true);
  const auto path = std::filesystem::temp_directory_path() / ("rq_xmllint_" + std::to_string(getpid()) + ".xml");
  std::ofstream(path, std::ios::binary) << text;
  int status = -1;
  run_command("xmllint --noout '" + path.string() + "' 2>&1", &status);
  std::filesystem::remove(path);
  EXPECT_EQ(status, 0) << text;
  xml_node_t back;
  ASSERT_TRUE(back.parse(text));
  EXPECT_EQ(back.child(L"Bad")->text_wide().substr(0, 6), L"ctl__ ");
}

TEST(XmlNode, FindPathSkipsEmptySegments) {
  xml_node_t doc;
  ASSERT_TRUE(doc.parse(std::string("<d><Ravenquill><Response><result>OK</result></Response></Ravenquill></d>")));
  for (const wchar_t* path : {L"Ravenquill/Response", L"Ravenquill//Response", L"/Ravenquill/Response/", L"//Ravenquill///Response"}) {
    xml_node_t* n = doc.find_path(path);
    ASSERT_NE(n, nullptr) << path;
    EXPECT_EQ(n->name, L"Response");
  }
  EXPECT_EQ(doc.find_path(L""), nullptr);
  EXPECT_EQ(doc.find_path(L"//"), nullptr);
  EXPECT_EQ(doc.find_path(L"Ravenquill/Missing"), nullptr);
}

TEST(XmlNode, LeafTextConcatenatesEntitiesAndCdata) {
  xml_node_t doc;
  ASSERT_TRUE(doc.parse(std::string(
      "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY inner \"IN\"><!ENTITY outer \"O&inner;O\">]>"
      "<a><leaf>x&amp;&#65;&outer;<![CDATA[<raw>&amp;]]>y<!-- c --></leaf><mixed>t<k/>u</mixed></a>")));
  EXPECT_EQ(doc.child(L"leaf")->text, "x&AOINO<raw>&amp;y");
  // Text between child elements is ignored.
  EXPECT_EQ(doc.child(L"mixed")->text, "");
  EXPECT_EQ(doc.child(L"mixed")->children.size(), 1u);
}

TEST(XmlNode, SetAttributeTwiceKeepsOneWithSecondValue) {
  xml_node_t n(L"n");
  n.set_attribute(L"k", L"1");
  n.set_attribute(L"k", L"2");
  ASSERT_EQ(n.attributes.size(), 1u);
  EXPECT_EQ(n.attributes[0].second, "2");
}

TEST(XmlNode, BooleanAndNumberRules) {
  struct Case { const char* text; bool b; int n; };
  const Case cases[] = {
      {"TRUE", true, 0}, {"true", true, 0}, {"False", false, 0}, {"2", true, 2}, {"0", false, 0},
      {"yes", false, 0}, {" 1234567890", true, 1234567890}, {"12.5", false, 0}, {"abc", false, 0},
      {"x-17y", true, -17}, {"-", false, 0}, {"", false, 0}, {"99999999999", false, 0},
  };
  for (const Case& c : cases) {
    xml_node_t n(L"n");
    n.set_text_utf8(c.text);
    EXPECT_EQ(n.text_bool(), c.b) << c.text;
    EXPECT_EQ(n.text_int(), c.n) << c.text;
  }
  EXPECT_EQ(Core_Common::parse_number_rule("99999999999"), 99999999999LL);
  EXPECT_EQ(Core_Common::parse_number_rule("9223372036854775808"), 0);
  EXPECT_EQ(Core_Common::parse_number_rule("-9223372036854775808"), INT64_MIN);
}

TEST(XmlNode, PrintingUnnamedNodeIsAProgrammingError) {
  xml_node_t doc;
  std::string out;
  try {
    doc.to_string(out, false);
    FAIL() << "printed a node without a name";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "crash");
  }
  xml_node_t named(L"a");
  named.add_child(L"");
  EXPECT_THROW(named.to_string(out, false), std::runtime_error);
}

TEST(XmlNode, HostileInputFailsQuicklyWithoutSideEffects) {
  // An external entity pointing at a local file must not be read.
  const auto secret = std::filesystem::temp_directory_path() / ("rq_secret_" + std::to_string(getpid()));
  std::ofstream(secret) << "TOPSECRET";
  std::string xxe = "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY s SYSTEM \"file://" + secret.string() +
                    "\">]><a>&s;</a>";
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY l0 \"lollollollollollollollollollol\">";
  for (int i = 1; i <= 10; ++i)
    laughs += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
      std::string r;
      for (int k = 0; k < 10; ++k) r += "&l" + std::to_string(i - 1) + ";";
      return r;
    }() + "\">";
  laughs += "]><l>&l10;</l>";
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<d>";
  for (int i = 0; i < 100000; ++i) deep += "</d>";

  const auto start = std::chrono::steady_clock::now();
  xml_node_t n;
  EXPECT_FALSE(n.parse(std::string("<a><b>")));             // truncated
  EXPECT_FALSE(n.parse(std::string("not xml at all")));
  EXPECT_FALSE(n.parse(std::string("")));
  EXPECT_FALSE(n.parse(std::string("<?xml version=\"1.0\"?>")));  // no document element
  EXPECT_FALSE(n.parse(laughs));
  EXPECT_FALSE(n.parse(deep));
  EXPECT_TRUE(n.children.empty());
  if (n.parse(xxe)) {
    EXPECT_EQ(n.text.find("TOPSECRET"), std::string::npos);
  }
  std::filesystem::remove(secret);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(XmlNode, LoadFileRefusesNonRegularFiles) {
  xml_node_t n;
  EXPECT_FALSE(n.load_file(Core_Common::utf8_to_wide(std::filesystem::temp_directory_path().string())));
  EXPECT_FALSE(n.load_file(L"/nonexistent/ravenquill/x.xml"));
}

TEST(TextConversion, Utf8WideRules) {
  using namespace Core_Common;
  EXPECT_EQ(utf8_to_wide("a\x01" "b"), L"a_b");
  EXPECT_EQ(utf8_to_wide("tab\tlf\ncr\r"), L"tab\tlf\ncr\r");
  EXPECT_EQ(utf8_to_wide("\xEF\xBF\xBE"), L"_");                  // U+FFFE
  EXPECT_EQ(utf8_to_wide("ok\xC3"), L"");                           // truncated: strict
  EXPECT_EQ(utf8_to_wide("\xC0\xAF"), L"");                         // overlong
  EXPECT_EQ(utf8_to_wide("\xED\xA0\x80"), L"");                     // encoded surrogate
  EXPECT_EQ(ansi_to_wide("ok\xC3"), std::wstring(L"ok\uFFFD"));      // lenient
  const std::wstring w = L"\u00e9\u4e2d\U0001F600";
  EXPECT_EQ(utf8_to_wide(wide_to_utf8(w)), w);
  EXPECT_EQ(wide_to_utf8(w), "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16_to_wide(wide_to_utf16(w)), w);
  EXPECT_EQ(wide_to_utf16(L"\U0001F600"), std::u16string(u"\U0001F600"));
  EXPECT_EQ(wide_to_utf8(L""), "");
  EXPECT_EQ(utf8_to_ansi("x\x02"), "x_");
}
