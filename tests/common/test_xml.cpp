/*
 * Tests the XML tree type xml_node_t, the text conversion helpers and the streaming writer
 * xml_writer_t. The tree is checked by round trips through to_string and parse, by running the
 * xmllint tool on printed output, and by hostile documents that must fail quickly. The writer must
 * produce exactly the bytes that to_string prints for the same tree, over hundreds of seeded
 * random trees. Parsing is compared with a reference built directly on libxml2's document over
 * 3000 generated documents. A final test redirects stderr to prove parse prints nothing there and
 * leaves the thread's libxml2 error handler as it found it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unistd.h>

#include "core/common/text.h"
#include "core/common/xml_node.h"

using Core_Common::xml_node_t;

namespace {

// Reads the command's whole standard output; if popen fails, status is left as the caller set it
// and the result is empty.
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

// child returns the first match, so it finds the b holding "x" and not the one holding "y".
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

// The last set_child_text call adds a fourth child named Name rather than rewriting the first, as
// the child count of 4 and the text of children[3] show; the text mixes markup characters with
// characters outside the Basic Multilingual Plane.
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

// The file name carries the process id so parallel runs do not collide; xmllint's exit status 0
// means the printed text is well-formed.
TEST(XmlNode, PrintedDocumentsAreWellFormedForXmllint) {
  xml_node_t doc(L"Root");
  doc.set_attribute(L"a", L"x<&>\"'y");
  doc.set_child_text_wide(L"Text", L"line1\r\nline2 & ]]> \u00e9");
  xml_node_t* bad = doc.add_child(L"Bad");
  // The string is 12 bytes: "ctl", two control bytes, " end ", and two bytes that are not valid
  // UTF-8.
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
  // The two control bytes come back as underscores, so the first six characters read "ctl__ ".
  EXPECT_EQ(back.child(L"Bad")->text_wide().substr(0, 6), L"ctl__ ");
}

// The path is resolved from the document element's children, so it starts at Ravenquill, not at d;
// slashes that leave a segment empty are ignored, while an empty path or one with only slashes
// gives null.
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

// Leaf text joins every piece in order: &amp; gives &, &#65; gives A, the nested entity outer
// expands to O, IN, O, the CDATA section is kept verbatim including its "&amp;", and the comment
// adds nothing.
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

// From the cases: true or any nonzero number counts as true in any letter case, and "yes" does
// not; "x-17y" reads as -17, while "12.5", a lone "-", and "99999999999", which does not fit in an
// int, all give 0 and false.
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
  // parse_number_rule works in 64 bits: 2^63 does not fit and gives 0, while its negative is
  // exactly INT64_MIN and is kept.
  EXPECT_EQ(Core_Common::parse_number_rule("99999999999"), 99999999999LL);
  EXPECT_EQ(Core_Common::parse_number_rule("9223372036854775808"), 0);
  EXPECT_EQ(Core_Common::parse_number_rule("-9223372036854775808"), INT64_MIN);
}

// Both an unnamed root and an unnamed child make printing crash, which throws runtime_error with
// the text "crash".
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

// Each input is built to cost time or memory: the laughs document nests 10 levels of 10 references
// over a 30-character text, the deep one opens 100000 elements, and the markup blowup references
// 500 elements 200000 times.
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
  // One large entity referenced over and over: a gigabyte of text from a megabyte of document,
  // as text of a leaf, as text between elements, and as elements.
  std::vector<std::string> blowups;
  for (const char* use : {"<a>%</a>", "<a><b/>%<b/></a>"}) {
    std::string refs;
    for (int i = 0; i < 20000; ++i) refs += "&e;";
    std::string d = "<!DOCTYPE a [<!ENTITY e \"" + std::string(50000, 'x') + "\">]>" + use;
    blowups.push_back(d.replace(d.find('%'), 1, refs));
  }
  {
    std::string refs;
    for (int i = 0; i < 200000; ++i) refs += "&m;";
    std::string markup;
    for (int i = 0; i < 500; ++i) markup += "<i/>";
    blowups.push_back("<!DOCTYPE a [<!ENTITY m \"" + markup + "\">]><a>" + refs + "</a>");
  }

  const auto start = std::chrono::steady_clock::now();
  xml_node_t n;
  EXPECT_FALSE(n.parse(std::string("<a><b>")));             // truncated
  EXPECT_FALSE(n.parse(std::string("not xml at all")));
  EXPECT_FALSE(n.parse(std::string("")));
  EXPECT_FALSE(n.parse(std::string("<?xml version=\"1.0\"?>")));  // no document element
  EXPECT_FALSE(n.parse(laughs));
  EXPECT_FALSE(n.parse(deep));
  for (const std::string& b : blowups) EXPECT_FALSE(n.parse(b));
  // A failed parse must leave the node empty, even when it is reused after earlier calls.
  EXPECT_TRUE(n.children.empty());
  // The external entity document may parse or not; only leaking the file's contents into the text
  // fails the test.
  if (n.parse(xxe)) {
    EXPECT_EQ(n.text.find("TOPSECRET"), std::string::npos);
  }
  std::filesystem::remove(secret);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// A directory and a missing file are both refused.
TEST(XmlNode, LoadFileRefusesNonRegularFiles) {
  xml_node_t n;
  EXPECT_FALSE(n.load_file(Core_Common::utf8_to_wide(std::filesystem::temp_directory_path().string())));
  EXPECT_FALSE(n.load_file(L"/nonexistent/ravenquill/x.xml"));
}

// utf8_to_wide turns control characters other than tab, line feed and carriage return, and the
// noncharacter U+FFFE, into '_', but rejects malformed UTF-8 as a whole with an empty result;
// ansi_to_wide instead substitutes U+FFFD for the bad byte.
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

namespace {

// Random elements as the writer knows them: text leaves, and containers with attributes and
// child elements. Texts and names mix markup, line breaks, non-ASCII, and what XML cannot carry.
std::string random_text(std::mt19937_64& rng) {
  // Pieces include invalid UTF-8, a lone lead byte, an encoded surrogate, control bytes and "]]>",
  // so the printer's escaping and replacement rules are all reached; a text holds zero to five
  // pieces.
  static const char* const pieces[] = {"a", "word ", "<", ">", "&", "\"", "'", "\t", "\n", "\r", "\r\n", "]]>", "&amp;",
                                       "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\x01", "\x1F", "\x7F",
                                       "\xEF\xBF\xBE", "\xFF", "\xC3", "\xED\xA0\x80", " ", "%20", "=", "/"};
  std::string s;
  for (int n = static_cast<int>(rng() % 6); n > 0; --n) s += pieces[rng() % std::size(pieces)];
  return s;
}

std::string random_name(std::mt19937_64& rng) {
  // Some names carry bytes that are not valid in XML names, so printing has to deal with them.
  static const char* const names[] = {"a", "node", "children", "Name", "x-y", "caf\xC3\xA9", "b\x01", "n\xFF"};
  return names[rng() % std::size(names)];
}

// Below the root, one node in three becomes a text leaf; other nodes get up to two attributes,
// whose names end in the index k so they stay distinct within an element, and up to four children,
// with no children past depth 6. The child name "x" is overwritten by the recursive call.
void random_element(std::mt19937_64& rng, xml_node_t& n, int depth) {
  n.name = Core_Common::ansi_to_wide(random_name(rng));
  if (depth > 0 && rng() % 3 == 0) {
    n.text = random_text(rng);
    return;
  }
  for (int k = static_cast<int>(rng() % 3); k > 0; --k)
    n.attributes.emplace_back(random_name(rng) + std::to_string(k), random_text(rng));
  const int children = depth > 6 ? 0 : static_cast<int>(rng() % 5);
  for (int k = 0; k < children; ++k) random_element(rng, *n.add_child(L"x"), depth + 1);
}

// Texts of the Base64 alphabet (the empty one included) go through the in-place writer.
size_t g_plain_written = 0;
// The empty string passes, since find_first_not_of finds nothing in it.
bool base64_alphabet(const std::string& s) {
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") == std::string::npos;
}

// Mirrors how to_string must print a tree: a non-root node with no attributes or children is
// written as one text element, and only Base64-alphabet text goes through plain_text_element,
// whose callback appends the text to the output unescaped. The root is always opened and closed,
// even when it is empty.
void write_element(Core_Common::xml_writer_t& w, const xml_node_t& n, bool root) {
  const std::string name = Core_Common::wide_to_utf8(n.name);
  if (!root && n.attributes.empty() && n.children.empty()) {
    if (base64_alphabet(n.text)) {
      ++g_plain_written;
      w.plain_text_element(name.c_str(), [&](std::string& out) { out += n.text; });
    } else {
      w.text_element(name.c_str(), n.text);
    }
    return;
  }
  w.open(name.c_str());
  for (const auto& a : n.attributes) w.attribute(a.first.c_str(), a.second);
  for (const xml_node_t* c : n.children) write_element(w, *c, false);
  w.close();
}

}  // namespace

// The fixed seed makes the 300 random trees the same on every run; the last tree is a 40-level
// chain, with a text child "t" at levels 0, 7, 14, 21, 28 and 35.
TEST(XmlWriter, WritesTheBytesOfThePrintedTree) {
  std::vector<xml_node_t> trees(301);
  std::mt19937_64 rng(7);
  for (size_t i = 0; i + 1 < trees.size(); ++i) random_element(rng, trees[i], 0);
  // Deeper than the indentation goes (it stops growing after 30 levels).
  xml_node_t* cur = &trees.back();
  cur->name = L"deep";
  for (int i = 0; i < 40; ++i) {
    cur = cur->add_child(L"d");
    if (i % 7 == 0) cur->set_child_text_ansi(L"t", "x");
  }
  cur->add_child(L"leaf")->text = "end";
  cur->add_child(L"empty");
  g_plain_written = 0;
  for (const xml_node_t& tree : trees) {
    for (bool indent : {true, false}) {
      std::string printed, written;
      tree.to_string(printed, indent);
      Core_Common::xml_writer_t w(written, indent);
      write_element(w, tree, true);
      w.finish();
      // Output must match byte for byte in both indented and flat mode.
      ASSERT_EQ(printed, written) << (indent ? "indented" : "flat");
    }
  }
  EXPECT_GT(g_plain_written, 0u) << "the in-place text writer was not exercised";
}

TEST(XmlWriter, FinishClosesOpenElementsAndMisuseIsAProgrammingError) {
  std::string out;
  Core_Common::xml_writer_t w(out, true);
  w.open("a");
  w.open("b");
  w.text_element("c", "1");
  // finish closes b and then a; the expected text shows two spaces of indentation per level and a
  // newline after the declaration.
  w.finish();
  EXPECT_EQ(out, "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<a>\n  <b>\n    <c>1</c>\n  </b>\n</a>\n");
  std::string other;
  Core_Common::xml_writer_t v(other, false);
  // Each call breaks a rule: text before any document element, closing with nothing open, an empty
  // name, and an attribute after content.
  EXPECT_THROW(v.text_element("t", "no document element"), std::runtime_error);
  EXPECT_THROW(v.close(), std::runtime_error);
  EXPECT_THROW(v.open(""), std::runtime_error);
  v.open("r");
  v.text_element("t", "x");
  EXPECT_THROW(v.attribute("late", "1"), std::runtime_error);
}

namespace {

// How documents were read before the parser built the tree itself: the library's document, then
// a copy of it. The reference for what parse must give.
void ignore_library_error(void*, const char*, ...) {}
int library_errors = 0;
void count_library_error(void*, const char*, ...) { ++library_errors; }

// A node counts as a leaf when it has no element children; its text is then the node's whole
// content, which takes in entity expansions and CDATA but not comments. Attribute values are read
// with entity references substituted.
void copy_document_element(xmlNodePtr src, xml_node_t& dst) {
  auto text = [](const xmlChar* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); };
  dst.name = Core_Common::utf8_to_wide(text(src->name));
  bool leaf = true;
  for (xmlNodePtr c = src->children; c; c = c->next) leaf = leaf && c->type != XML_ELEMENT_NODE;
  if (leaf) {
    xmlChar* content = xmlNodeGetContent(src);
    dst.text = text(content);
    xmlFree(content);
  }
  for (xmlAttrPtr a = src->properties; a; a = a->next) {
    xmlChar* value = xmlNodeListGetString(src->doc, a->children, 1);
    dst.attributes.emplace_back(text(a->name), text(value));
    xmlFree(value);
  }
  for (xmlNodePtr c = src->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) copy_document_element(c, *dst.add_child(std::wstring()));
}

// The error handler is silenced only while libxml2 reads the document and is reset right after.
// The options substitute entities and block network access; a document with no root element counts
// as a failure.
bool reference_parse(const std::string& bytes, xml_node_t& out) {
  out.clear();
  xmlSetGenericErrorFunc(nullptr, ignore_library_error);
  xmlDocPtr doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                                XML_PARSE_NOENT | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  xmlSetGenericErrorFunc(nullptr, nullptr);
  if (!doc) return false;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (root) copy_document_element(root, out);
  xmlFreeDoc(doc);
  return root != nullptr;
}

// Empty when equal; else where they first differ.
std::string tree_difference(const xml_node_t& a, const xml_node_t& b, const std::string& at = "") {
  // Path of element names down to this node, used to say where the two trees part.
  const std::string here = at + "/" + Core_Common::wide_to_utf8(a.name);
  if (a.name != b.name) return here + " name " + Core_Common::wide_to_utf8(b.name);
  if (a.text != b.text) return here + " text [" + a.text + "] vs [" + b.text + "]";
  if (a.attributes != b.attributes) return here + " attributes";
  if (a.children.size() != b.children.size()) return here + " child count";
  for (size_t i = 0; i < a.children.size(); ++i) {
    const std::string d = tree_difference(*a.children[i], *b.children[i], here);
    if (!d.empty()) return d;
  }
  return std::string();
}

// Documents that use what XML offers: declarations, a DTD with text and markup entities and
// attribute defaults, namespaces (declared and not), character references, CDATA, comments,
// processing instructions, blanks, mixed content; and now and then a fault.
class DocumentMaker {
public:
  explicit DocumentMaker(uint64_t seed) : rng_(seed) {}

  // A byte order mark appears one time in eight and a declaration half the time; entities_ records
  // whether the DTD was emitted so later references use only declared entities. One document in
  // fifteen gets an & or a stray end tag inserted at a random spot, which makes most of those
  // ill-formed.
  std::string make() {
    std::string d;
    if (pick(8) == 0) d += "\xEF\xBB\xBF";
    if (pick(2)) d += pick(3) ? "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" : "<?xml version=\"1.0\" standalone=\"yes\"?>";
    if (pick(2)) {
      d += "<!DOCTYPE a [\n <!ENTITY t1 \"one &amp; more\">\n <!ENTITY t2 \"<b k='v'>in</b>tail\">\n"
           " <!ENTITY t3 \"&t1;-&t1;\">\n <!ENTITY c \"&#x4E2D;\">\n <!-- note -->\n"
           " <!ATTLIST e def CDATA \"dv\" tok NMTOKENS #IMPLIED>\n <?pi in dtd?>\n]>\n";
      entities_ = true;
    } else {
      entities_ = false;
    }
    if (pick(3) == 0) d += "<!-- before -->";
    element(d, 0, true);
    if (pick(3) == 0) d += "\n<?after x?>\n";
    if (pick(15) == 0) d.insert(pick(static_cast<int>(d.size())), pick(2) ? "&" : "</z>");  // a fault
    return d;
  }

private:
  // n must be positive; every caller passes a nonzero count, including d.size() after the root has
  // been written.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

  // The root is named a half the time to match the DOCTYPE and always declares namespaces. Past
  // depth 4 the switch draws from 0 to 6 only, so the default branch, the sole source of nested
  // elements, cannot be reached and recursion stops.
  void element(std::string& d, int depth, bool root) {
    static const char* const names[] = {"a", "b", "e", "node", "ns:c", "x:d", "caf\xC3\xA9"};
    const std::string name = root && pick(2) ? "a" : names[pick(static_cast<int>(std::size(names)))];
    d += "<" + name;
    if (root || pick(4) == 0) d += pick(2) ? " xmlns:ns=\"urn:n\"" : " xmlns=\"urn:d\" xmlns:ns=\"urn:m\"";
    for (int k = pick(3); k > 0; --k) d += " " + attribute_name(k) + "=\"" + attribute_value() + "\"";
    if (pick(6) == 0) {
      d += "/>";
      return;
    }
    d += ">";
    const int items = depth > 4 ? pick(3) : pick(6);
    for (int i = 0; i < items; ++i) {
      switch (pick(depth > 4 ? 7 : 9)) {
        case 0: d += "plain text "; break;
        case 1: d += " \n\t "; break;
        case 2: d += "&amp;&lt;&gt;&quot;&apos;&#65;&#x4e2d;&#x1F600;"; break;
        case 3: d += "<![CDATA[<raw> & ]]>"; break;
        case 4: d += "<!-- c -->"; break;
        case 5: d += "<?p i?>"; break;
        case 6: d += entities_ ? (pick(2) ? "&t1;" : pick(2) ? "&t3;&c;" : "&t2;") : "\xE4\xB8\xAD"; break;
        default: element(d, depth + 1, false);
      }
    }
    d += "</" + name + ">";
  }

  std::string attribute_name(int k) {
    static const char* const names[] = {"k", "def", "tok", "ns:q", "y:u"};
    // Callers pass k as 2 then 1, giving suffixes 0 and 1, so the two attributes of one element
    // never share a name.
    return names[pick(static_cast<int>(std::size(names)))] + std::to_string(k % 2 ? k : 0);
  }

  std::string attribute_value() {
    static const char* const pieces[] = {"v", " two  words ", "&amp;", "&#10;", "\n\t", "&#x4e2d;", "'", "&lt;"};
    std::string v;
    for (int n = pick(4); n > 0; --n) v += pieces[pick(static_cast<int>(std::size(pieces)))];
    if (entities_ && pick(4) == 0) v += "&t1;";
    return v;
  }

  std::mt19937_64 rng_;
  bool entities_ = false;
};

}  // namespace

// Parse and the reference must agree on success for every seed; on failure parse must leave the
// node empty, and on success the trees must match node by node.
TEST(XmlNode, ParseGivesWhatTheLibraryDocumentHolds) {
  int read = 0;
  for (uint64_t seed = 1; seed <= 3000; ++seed) {
    const std::string text = DocumentMaker(seed).make();
    xml_node_t want, got;
    const bool want_ok = reference_parse(text, want);
    ASSERT_EQ(want_ok, got.parse(text)) << text;
    if (!want_ok) {
      EXPECT_TRUE(got.children.empty() && got.name.empty() && got.attributes.empty());
      continue;
    }
    ++read;
    ASSERT_EQ("", tree_difference(want, got)) << text;
  }
  // Fewer than 2000 successes would mean the generator mostly builds faults and the comparison
  // checks little.
  EXPECT_GT(read, 2000);  // most documents are well-formed
}

TEST(XmlNode, ParseSaysNothingOnStderr) {
  // Conversion errors in a declared encoding are raised outside the parser's own reporting.
  const std::string inputs[] = {
      "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><a>\x81\x20\xff\xfe SECRET</a>",
      "<?xml version=\"1.0\" encoding=\"EUC-JP\"?><a>\x8e\xff SECRET</a>",
      std::string("\xff\xfe<\0a\0>\0\0\xd8\x41\0<\0/\0a\0>\0", 20),
      "<?xml version=\"1.0\" encoding=\"bogus\"?><a/>",
      "<!DOCTYPE a SYSTEM \"file:///nonexistent/x.dtd\"><a>&x;</a>",
      "<a><b></a>",
  };
  // stderr is flushed, then file descriptor 2 is pointed at a temporary file and restored
  // afterwards, so anything parse writes there, even below the C stdio layer, shows up as file
  // contents.
  fflush(stderr);
  const int saved = dup(2);
  const auto path = std::filesystem::temp_directory_path() / ("rq_stderr_" + std::to_string(getpid()));
  FILE* sink = fopen(path.c_str(), "w");
  ASSERT_NE(sink, nullptr);
  dup2(fileno(sink), 2);
  int read = 0;
  for (const std::string& in : inputs) {
    xml_node_t n;
    read += n.parse(in);
  }
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  fclose(sink);
  const auto size = std::filesystem::file_size(path);
  std::ifstream back(path);
  const std::string said((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  EXPECT_EQ(0u, size) << said;
  EXPECT_EQ(1, read);  // only the document whose undeclared entity may live in its unread DTD

  // The thread's own handlers are back afterwards.
  library_errors = 0;
  // With a counting handler installed, a failed parse must not call it, yet a direct call
  // afterwards must, which shows parse put the thread's own handler back.
  xmlSetGenericErrorFunc(nullptr, count_library_error);
  xml_node_t n;
  EXPECT_FALSE(n.parse(inputs[0]));
  EXPECT_EQ(0, library_errors);
  xmlGenericError(xmlGenericErrorContext, "x");
  EXPECT_EQ(1, library_errors);
  xmlSetGenericErrorFunc(nullptr, nullptr);
}
