// The bookmark record and its XML form.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <tuple>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "core/bookmarks/bookmark_node.h"
#include "core/bookmarks/bookmark_xml.h"
#include "core/bookmarks/tree_compare.h"
#include "core/bookmarks/url_forms.h"
#include "core/common/xml_node.h"
#include "tests/bookmarks/tree_gen.h"
#include "tests/support/node_difference.h"

using namespace Core_Bookmarks;

namespace {

// Every field the reader reads, for every kind; well-known folders carry only their names,
// separators nothing but their texts, notes a name and content.
BookmarkNode full_tree() {
  // The tree covers every node kind under a menu folder, plus a notes folder, so one round trip
  // exercises each kind's rules.
  BookmarkNode root(kGuidRoot, TypeFolder);
  BookmarkNode menu(kGuidMenu, TypeFolder);
  BookmarkNode folder("{F1}", TypeFolder);
  // The name holds markup characters and non-ASCII text, so writing it must escape and encode
  // them.
  folder.name = L"Reisen & <Küche>";
  folder.description = L"line one\nline two";
  folder.keyword = L"kw";
  folder.tag = L"t1, t2";
  // A negative time and one beyond 32 bits check that times travel as signed 64-bit values.
  folder.created = -5;
  folder.modified = 9000000000LL;
  BookmarkNode bm("{B1}", TypeBookmark);
  bm.name = L"中文 \"quoted\"";
  bm.url = "http://example.com/a%20b/%E4%B8%AD?q=x%20y#frag";
  // This is set only so the round trip can show that the icon file is not written.
  bm.iconfile = "not carried";
  bm.created = 1234567890;
  BookmarkNode query("{Q1}", TypeQuery);
  query.name = L"Recent";
  query.url = "place:sort=8&maxResults=10";
  BookmarkNode feed("{E1}", TypeFeed);
  feed.name = L"Feed";
  feed.url = "http://example.com/";
  feed.feedurl = "http://example.com/rss";
  BookmarkNode sep("{S1}", TypeSeparator);
  sep.description = L"d";
  folder.children = {bm, sep};
  menu.children = {folder, query, feed};
  BookmarkNode notes(kGuidNotes, TypeFolder);
  BookmarkNode note("{N1}", TypeNote);
  note.name = L"todo";
  // Mixes CR LF, LF and lone CR endings; the round trip expects only the lone LF to change.
  note.description = L"a\r\nb\nc\rd";
  notes.children = {note};
  root.children = {menu, BookmarkNode(kGuidToolbar, TypeFolder), notes};
  return root;
}

// Every field is compared, iconfile and index included. Children are compared only when the counts
// match, because ASSERT_EQ leaves the call on a mismatch. The trace accumulates the guid path.
void expect_same(const BookmarkNode& want, const BookmarkNode& got, const std::string& where) {
  SCOPED_TRACE(where + "/" + want.guid);
  EXPECT_EQ(want.guid, got.guid);
  EXPECT_EQ(want.type, got.type);
  EXPECT_EQ(want.name, got.name);
  EXPECT_EQ(want.description, got.description);
  EXPECT_EQ(want.tag, got.tag);
  EXPECT_EQ(want.keyword, got.keyword);
  EXPECT_EQ(want.url, got.url);
  EXPECT_EQ(want.feedurl, got.feedurl);
  EXPECT_EQ(want.iconfile, got.iconfile);
  EXPECT_EQ(want.created, got.created);
  EXPECT_EQ(want.modified, got.modified);
  EXPECT_EQ(want.index, got.index);
  ASSERT_EQ(want.children.size(), got.children.size());
  for (size_t i = 0; i < want.children.size(); ++i) expect_same(want.children[i], got.children[i], where + "/" + want.guid);
}

// The reader numbers each child by its position in its parent's list, so an expected tree needs
// the same indexes before it is compared.
void set_positions(BookmarkNode& n) {
  for (size_t i = 0; i < n.children.size(); ++i) {
    n.children[i].index = static_cast<int>(i);
    set_positions(n.children[i]);
  }
}

std::string doc(const std::string& node) { return "<?xml version=\"1.0\"?><nodeset>" + node + "</nodeset>"; }

std::string element(const char* name, const std::string& text) {
  return std::string("<") + name + ">" + text + "</" + name + ">";
}

// The url is left to extra so that cases can omit it or leave it empty.
std::string bookmark(const std::string& guid, const std::string& extra) {
  return "<node>" + element("guid", guid) + element("type", "bookmark") + element("name", "n") + extra + "</node>";
}

// The root carries no name; as a well-known folder it needs none.
std::string root_with(const std::string& children) {
  return "<node><guid>ROOT</guid><type>folder</type><children>" + children + "</children></node>";
}

// Returns the command's standard output, or an empty string if popen fails, so that the
// expectations fail rather than the test crashing.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace

TEST(BookmarkNode, DefaultRootAndFolderReset) {
  // A fixed clock makes the creation times predictable; it is reset afterwards so other tests see
  // the normal clock.
  set_clock_source([]() -> int64_t { return 1700000000; });
  BookmarkNode root("x", TypeBookmark);
  root.url = "http://a/";
  root.iconfile = "i";
  root.modified = 7;
  root.children.push_back(BookmarkNode("c", TypeBookmark));
  root.make_default_root();
  set_clock_source(nullptr);

  EXPECT_EQ("ROOT", root.guid);
  EXPECT_EQ(TypeFolder, root.type);
  EXPECT_TRUE(root.url.empty());
  EXPECT_TRUE(root.iconfile.empty());
  EXPECT_EQ(0, root.modified);
  EXPECT_EQ(1700000000, root.created);
  ASSERT_EQ(3u, root.children.size());
  const char* guids[] = {"BOOKMARK_TOOLBAR", "BOOKMARK_MENU", "BOOKMARK_UNFILED"};
  const wchar_t* names[] = {L"Bookmarks Toolbar", L"Bookmarks Menu", L"Unsorted Bookmarks"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(guids[i], root.children[i].guid);
    EXPECT_EQ(names[i], root.children[i].name);
    EXPECT_EQ(1700000000, root.children[i].created);
    EXPECT_TRUE(root.children[i].is_special_root());
  }
  // Starts at 9 to show that find_child overwrites the position.
  size_t at = 9;
  ASSERT_NE(nullptr, root.find_child("BOOKMARK_MENU", &at));
  EXPECT_EQ(1u, at);
  // Guids match case-sensitively.
  EXPECT_EQ(nullptr, root.find_child("bookmark_menu"));
  // A well-known guid makes a special root only on a folder.
  EXPECT_FALSE(BookmarkNode("BOOKMARK_MENU", TypeBookmark).is_special_root());
}

TEST(BookmarkNode, TypeTexts) {
  const char* texts[] = {"", "folder", "bookmark", "query", "feed", "separator", "note"};
  // Type numbers 0 to 6 and their texts map both ways, 0 being the empty text.
  for (int t = 0; t <= 6; ++t) {
    EXPECT_EQ(texts[t], type_to_text(t));
    EXPECT_EQ(t, type_from_text(texts[t]));
  }
  // Texts must match exactly, in case and without spaces; a number out of range gives the empty
  // text.
  EXPECT_EQ(TypeNone, type_from_text("Folder"));
  EXPECT_EQ(TypeNone, type_from_text("folder "));
  EXPECT_EQ("", type_to_text(7));
}

TEST(BookmarkXml, RoundTripKeepsEveryCarriedField) {
  const BookmarkNode tree = full_tree();
  std::string text;
  to_xml_text(tree, text);
  BookmarkNode back;
  ASSERT_TRUE(from_xml_text(text, back)) << text;

  BookmarkNode want = tree;
  set_positions(want);
  want.children[0].children[0].children[0].iconfile.clear();  // not carried
  want.children[2].children[0].description = L"a\r\nb\r\nc\rd";  // notes travel with CR LF
  expect_same(want, back, "");
  // The library's own strict comparison agrees with the field-by-field check.
  EXPECT_TRUE(strict_trees_equal(want, back, ClientFirefox));

  // Written again, the text is the same.
  std::string again;
  to_xml_text(back, again);
  // Writing is deterministic, so a tree that was read back prints the same bytes.
  EXPECT_EQ(text, again);
}

TEST(BookmarkXml, DocumentShapeCheckedByOutsideTools) {
  std::string text;
  to_xml_text(full_tree(), text);
  // The text must begin with this exact declaration, a newline and two-space indentation.
  EXPECT_EQ(0u, text.find("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<nodeset>\n  <node>"));
  // The process id keeps parallel runs from sharing a file.
  const std::filesystem::path file = std::filesystem::temp_directory_path() / ("rq_bookmarks_" + std::to_string(getpid()) + ".xml");
  std::ofstream(file, std::ios::binary) << text;
  // xmllint checks that the text is well-formed; the shell prints ok only if it succeeds.
  EXPECT_EQ("ok\n", run("xmllint --noout '" + file.string() + "' && echo ok"));
  // Element order per kind, the display form of addresses and the note's CR LF, as an
  // independent parser sees them.
  const std::string script =
      "import sys, xml.etree.ElementTree as E\n"
      "r = E.parse(sys.argv[1]).getroot()\n"
      "for n in r.iter('node'):\n"
      "  print(n.findtext('guid'), ','.join(c.tag for c in n))\n"
      "print(repr([n.findtext('url') for n in r.iter('node') if n.findtext('guid') == '{B1}'][0]))\n"
      "print(repr([n.findtext('content') for n in r.iter('node') if n.findtext('type') == 'note'][0]))\n";
  const std::string out = run("python3 -c \"" + script + "\" '" + file.string() + "'");
  std::filesystem::remove(file);
  // Every non-note node, well-known folders included, gets all these elements in this order, even
  // empty ones; the reader uses only the name of a well-known folder.
  const std::string plain = "guid,type,name,description,keyword,tag,url,feedurl,created,modified";
  EXPECT_NE(std::string::npos, out.find("ROOT " + plain + ",children\n"));
  EXPECT_NE(std::string::npos, out.find("{B1} " + plain + "\n"));
  EXPECT_NE(std::string::npos, out.find("BOOKMARK_TOOLBAR " + plain + "\n"));
  EXPECT_NE(std::string::npos, out.find("{N1} guid,type,name,content\n"));
  // In the written form the path's escapes appear decoded while the query keeps its %20.
  EXPECT_NE(std::string::npos, out.find("'http://example.com/a b/中?q=x%20y#frag'\n")) << out;
  EXPECT_NE(std::string::npos, out.find("'a\\r\\nb\\r\\nc\\rd'\n")) << out;
}

TEST(BookmarkXml, OneInvalidNodeEmptiesTheWholeRead) {
  const std::string ok = bookmark("ok", element("url", "http://a/"));
  const struct {
    const char* why;
    std::string node;
  } cases[] = {
      {"bookmark without url", bookmark("b", "")},
      {"bookmark with empty url", bookmark("b", element("url", ""))},
      {"folder without name", "<node><guid>f</guid><type>folder</type></node>"},
      {"feed without feedurl", "<node><guid>e</guid><type>feed</type><name>n</name><url>http://a/</url></node>"},
      {"type in other case", "<node><guid>f</guid><type>Folder</type><name>n</name></node>"},
      {"unknown type", "<node><guid>f</guid><type>link</type><name>n</name></node>"},
      {"no type", "<node><guid>f</guid><name>n</name></node>"},
      {"empty guid", "<node><guid></guid><type>folder</type><name>n</name></node>"},
      {"no guid", "<node><type>folder</type><name>n</name></node>"},
      {"query without url", "<node><guid>q</guid><type>query</type><name>n</name></node>"},
  };
  // Each bad node sits after a valid sibling inside a valid folder, so a partial read would
  // otherwise keep something.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Deep inside a valid folder, after a valid sibling.
    const std::string text = doc(root_with("<node><guid>F</guid><type>folder</type><name>F</name><children>" + ok +
                                           c.node + "</children></node>"));
    // Starts non-empty to prove that a failed read clears the output instead of leaving the old
    // tree or part of a new one.
    BookmarkNode out("stale", TypeFolder);
    EXPECT_FALSE(from_xml_text(text, out));
    EXPECT_TRUE(out.empty());
  }
  // The same document without the bad node reads.
  BookmarkNode out;
  EXPECT_TRUE(from_xml_text(doc(root_with(ok)), out));
}

TEST(BookmarkXml, ValidOddities) {
  BookmarkNode out;
  // A separator needs no name and no url; children may be named anything.
  ASSERT_TRUE(from_xml_text(doc(root_with("<node><guid>s</guid><type>separator</type></node>"
                                          "<item><guid>b</guid><type>bookmark</type><name>n</name><url>http://a/</url></item>")),
                            out));
  ASSERT_EQ(2u, out.children.size());
  EXPECT_EQ(TypeSeparator, out.children[0].type);
  // index counts every list item, whatever its element name.
  EXPECT_EQ(1, out.children[1].index);

  // Well-known folders need no name, and nothing but the name is read from them.
  for (const char* guid : {"ROOT", "BOOKMARK_TOOLBAR", "BOOKMARK_MENU", "BOOKMARK_UNFILED", "BOOKMARK_NOTES"}) {
    SCOPED_TRACE(guid);
    // The well-known folders carry every other field here to prove that none of them is read.
    const std::string special = std::string("<node><guid>") + guid +
                                "</guid><type>folder</type><url>http://a/</url><description>d</description>"
                                "<created>5</created><modified>6</modified></node>";
    ASSERT_TRUE(from_xml_text(doc(root_with(special)), out));
    const BookmarkNode& n = out.children[0];
    EXPECT_TRUE(n.name.empty());
    EXPECT_TRUE(n.url.empty());
    EXPECT_TRUE(n.description.empty());
    EXPECT_EQ(0, n.created);
    EXPECT_EQ(0, n.modified);
  }

  // Any document element; no "node" in it is no tree; no XML is no tree.
  EXPECT_TRUE(from_xml_text("<anything>" + root_with("") + "</anything>", out));
  // A document with no node child fails and also clears the output.
  EXPECT_FALSE(from_xml_text("<nodeset><other/></nodeset>", out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(from_xml_text("not xml", out));
  EXPECT_FALSE(from_xml_text("", out));
}

TEST(BookmarkXml, TimesFollowTheNumberRule) {
  const struct {
    const char* text;
    int64_t value;
  } cases[] = {
      {" 1234567890", 1234567890}, {"12.5", 0}, {"letters", 0}, {"", 0},
      {"-42", -42},                {"t=77s", 77}, {"-", 0},       {"99999999999", 99999999999LL},
  };
  // A text without a valid number gives the values listed rather than failing the read;
  // 99999999999 checks a value wider than 32 bits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    BookmarkNode out;
    ASSERT_TRUE(from_xml_text(doc(root_with(bookmark("b", element("url", "http://a/") + element("created", c.text)))), out));
    EXPECT_EQ(c.value, out.children[0].created);
    // A time whose element is absent stays 0.
    EXPECT_EQ(0, out.children[0].modified);  // absent element
  }
}

TEST(BookmarkXml, NoteContentIsTrimmedAtTheEndAndUsesCrLf) {
  BookmarkNode out;
  // Leading spaces survive, while trailing spaces, tabs, CRs and LFs are cut before each LF
  // becomes CR LF.
  const std::string note = "<node><guid>n</guid><type>note</type><content>  a\nb \r\n\t</content></node>";
  ASSERT_TRUE(from_xml_text(doc(root_with(note)), out));
  EXPECT_EQ(L"  a\r\nb", out.children[0].description);
  EXPECT_TRUE(out.children[0].name.empty());
  // Content of only whitespace ends up empty, and a note needs no name.
  ASSERT_TRUE(from_xml_text(doc(root_with("<node><guid>n</guid><type>note</type><content> \r\n</content></node>")), out));
  EXPECT_TRUE(out.children[0].description.empty());
}

TEST(BookmarkXml, AddressesAreReadBackIntoTheStoredForm) {
  BookmarkNode out;
  ASSERT_TRUE(from_xml_text(doc(root_with(bookmark("b", element("url", "http://example.com/中 文?q=a b")))), out));
  // The stored form percent-encodes spaces and non-ASCII characters.
  EXPECT_EQ("http://example.com/%E4%B8%AD%20%E6%96%87?q=a%20b", out.children[0].url);
  // Text that is not UTF-8 reads as empty: the address is then missing.
  EXPECT_FALSE(from_xml_text(doc(root_with(bookmark("b", element("url", "\xC3\x28")))), out));
}

TEST(BookmarkXml, DeepTrees) {
  // Builds a chain of named folders depth levels deep under the root.
  auto nested = [](int depth) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
      open += "<node><guid>f" + std::to_string(i) + "</guid><type>folder</type><name>n</name><children>";
      close += "</children></node>";
    }
    return doc(root_with(open + close));
  };
  BookmarkNode out;
  ASSERT_TRUE(from_xml_text(nested(100), out));
  const BookmarkNode* n = &out;
  int depth = 0;
  while (!n->children.empty()) n = &n->children[0], ++depth;
  EXPECT_EQ(100, depth);
  // Deeper than the parser accepts: no tree, no crash.
  EXPECT_FALSE(from_xml_text(nested(5000), out));
  EXPECT_TRUE(out.empty());
}

namespace {

// The document as an element tree printed by the library: how the text was made before it was
// written directly, kept as the reference for its bytes.
std::wstring crlf(const std::wstring& s) {
  // Two passes. The first drops the CR of each CR LF pair; the second puts a CR before every LF,
  // leaving lone CRs as they are. Example: a\r\nb\nc\rd becomes a\nb\nc\rd, then a\r\nb\r\nc\rd.
  std::wstring lf, out;
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == L'\r' && i + 1 < s.size() && s[i + 1] == L'\n')) lf += s[i];
  for (wchar_t c : lf) {
    if (c == L'\n') out += L'\r';
    out += c;
  }
  return out;
}

// Every element is written even when empty, in the order the outside tools check. Notes get only
// guid, type, name and content.
void reference_node(const BookmarkNode& n, Core_Common::xml_node_t& el) {
  el.set_child_text_ansi(L"guid", n.guid);
  el.set_child_text_ansi(L"type", type_to_text(n.type));
  el.set_child_text_wide(L"name", n.name);
  if (n.type == TypeNote) {
    el.set_child_text_wide(L"content", crlf(n.description));
  } else {
    el.set_child_text_wide(L"description", n.description);
    el.set_child_text_wide(L"keyword", n.keyword);
    el.set_child_text_wide(L"tag", n.tag);
    el.set_child_text_wide(L"url", display_url(n.url));
    el.set_child_text_wide(L"feedurl", display_url(n.feedurl));
    el.set_child_text_int(L"created", n.created);
    el.set_child_text_int(L"modified", n.modified);
  }
  if (!n.children.empty()) {
    Core_Common::xml_node_t* list = el.add_child(L"children");
    for (const BookmarkNode& c : n.children) reference_node(c, *list->add_child(L"node"));
  }
}

std::string reference_text(const BookmarkNode& tree) {
  Core_Common::xml_node_t doc(L"nodeset");
  reference_node(tree, *doc.add_child(L"node"));
  std::string out;
  doc.to_string(out, true);
  return out;
}

}  // namespace

// Generated trees, and the same with texts XML must escape or cannot carry: markup, line breaks,
// control characters, values that are no character, bytes that are not UTF-8.
class RoughTrees {
public:
  // Seeding makes every run produce the same trees.
  explicit RoughTrees(uint64_t seed) : rng_(seed) {}

  // 20 to 219 nodes, at depths of 2 to 6; the smooth trees come straight from the generator.
  BookmarkNode next(bool rough) {
    rqtest::TreeShape shape;
    shape.nodes = 20 + rng_() % 200;
    shape.max_depth = 2 + static_cast<int>(rng_() % 5);
    BookmarkNode tree = rqtest::random_tree(rng_, shape);
    if (rough) roughen(tree);
    return tree;
  }

private:
  // Zero to four pieces, plus a lone surrogate one time in nine.
  std::wstring wide() {
    static const wchar_t* const pieces[] = {L"a", L" ", L"<", L">", L"&", L"\"", L"\r\n", L"\n", L"\r", L"\t", L"\x01",
                                            L"\u00e9", L"\u4e2d", L"\U0001F600", L"\uFFFE", L"]]>"};
    std::wstring s;
    for (int n = static_cast<int>(rng_() % 5); n > 0; --n) s += pieces[rng_() % std::size(pieces)];
    if (rng_() % 9 == 0) s += static_cast<wchar_t>(0xD800 + rng_() % 0x800);  // a lone surrogate
    return s;
  }
  // Percent escapes and raw bytes that are not valid UTF-8 test how addresses are stored and
  // displayed.
  std::string narrow() {
    static const char* const pieces[] = {"x", "%20", "%E4%B8%AD", "%25", "\xC3\xA9", "\xFF", "<&>", "\x02", "#f", "?q=1"};
    std::string s;
    for (int n = static_cast<int>(rng_() % 4); n > 0; --n) s += pieces[rng_() % std::size(pieces)];
    return s;
  }
  // Each field is changed at its own odds on every node. Changing type to note and suffixing guids
  // make some trees ones the reader refuses, and the icon file checks that it is dropped.
  void roughen(BookmarkNode& n) {
    if (rng_() % 2) n.name += wide();
    if (rng_() % 3 == 0) n.description = wide();
    if (rng_() % 4 == 0) n.keyword = wide(), n.tag = wide();
    if (rng_() % 3 == 0) n.url = (rng_() % 2 ? "http://h\xC3\xA9st.example/" : "") + narrow();
    if (rng_() % 5 == 0) n.feedurl = "http://f/" + narrow();
    if (rng_() % 6 == 0) n.guid += narrow();
    if (rng_() % 7 == 0) n.type = TypeNote;
    if (rng_() % 9 == 0) n.created = -static_cast<int64_t>(rng_() >> 1);
    if (rng_() % 11 == 0) n.iconfile = "/icons/x.ico";
    for (BookmarkNode& c : n.children) roughen(c);
  }

  std::mt19937_64 rng_;
};

TEST(BookmarkXml, TextIsTheBytesOfThePrintedElementTree) {
  // Odd rounds use roughened trees and even rounds smooth ones, so both forms are compared against
  // the element-tree printer.
  RoughTrees trees(11);
  for (int round = 0; round < 40; ++round) {
    const BookmarkNode tree = trees.next(round % 2 != 0);
    std::string text;
    to_xml_text(tree, text);
    ASSERT_EQ(reference_text(tree), text) << "round " << round;
  }
  // Deeper than the indentation grows.
  BookmarkNode deep(kGuidRoot, TypeFolder);
  BookmarkNode* at = &deep;
  // Forty nested named folders go deeper than the printed indentation grows.
  for (int i = 0; i < 40; ++i) {
    at->children.emplace_back("f" + std::to_string(i), TypeFolder);
    at = &at->children.back();
    at->name = L"n";
  }
  std::string text;
  to_xml_text(deep, text);
  EXPECT_EQ(reference_text(deep), text);
  // The comma expression writes into text and then yields it for the comparison.
  EXPECT_EQ(reference_text(full_tree()), (to_xml_text(full_tree(), text), text));
}

namespace {

// How the text was read before the reader worked on the parser's events: the element tree first,
// then the nodes from it. The reference for what from_xml_text must give.
using Core_Common::xml_node_t;

std::wstring strip_end(std::wstring s) {
  while (!s.empty() && (s.back() == L' ' || s.back() == L'\r' || s.back() == L'\n' || s.back() == L'\t')) s.pop_back();
  return s;
}

// The display text is turned into the stored form, and an empty result counts as a missing
// address.
bool reference_address(const xml_node_t& el, const wchar_t* name, std::string& out) {
  std::wstring display;
  el.child_text_wide(name, display);
  out = stored_url(display);
  return !out.empty();
}

void reference_time(const xml_node_t& el, const wchar_t* name, int64_t& out) {
  // An absent element leaves the value as it was (0 for a fresh node); a present one goes through
  // the number rule.
  if (const xml_node_t* t = el.child(name)) out = Core_Common::parse_number_rule(t->text_utf8());
}

// Fails on an empty guid or an unknown type. Well-known folders read only the name, and notes the
// name and trimmed content. A separator needs neither a name nor a url, a folder needs a name,
// other kinds also need a url, and feeds need a feedurl as well.
bool reference_read(const xml_node_t& el, BookmarkNode& n) {
  el.child_text_ansi(L"guid", n.guid);
  if (n.guid.empty()) return false;
  std::string type_text;
  if (const xml_node_t* t = el.child(L"type")) type_text = t->text_utf8();
  n.type = type_from_text(type_text);
  if (n.type == TypeNone) return false;
  if (n.is_special_root()) {
    el.child_text_wide(L"name", n.name);
  } else if (n.type == TypeNote) {
    el.child_text_wide(L"name", n.name);
    std::wstring content;
    el.child_text_wide(L"content", content);
    n.description = crlf(strip_end(content));
  } else {
    if (n.type != TypeSeparator) {
      el.child_text_wide(L"name", n.name);
      if (n.name.empty()) return false;
      if (n.type != TypeFolder && !reference_address(el, L"url", n.url)) return false;
      if (n.type == TypeFeed && !reference_address(el, L"feedurl", n.feedurl)) return false;
    }
    el.child_text_wide(L"description", n.description);
    el.child_text_wide(L"keyword", n.keyword);
    el.child_text_wide(L"tag", n.tag);
    reference_time(el, L"created", n.created);
    reference_time(el, L"modified", n.modified);
  }
  // Only the children element that child returns is read. Every element inside it counts as a
  // node, whatever its name, and any bad node fails the whole tree.
  const xml_node_t* list = el.child(L"children");
  if (!list) return true;
  int position = 0;
  for (const xml_node_t* c : list->children) {
    BookmarkNode child;
    if (!reference_read(*c, child)) return false;
    child.index = position++;
    n.children.push_back(std::move(child));
  }
  return true;
}

bool reference_from_xml_text(const std::string& text, BookmarkNode& out) {
  // Cleared first, so that every failure path leaves the output empty.
  out = BookmarkNode();
  xml_node_t d;
  if (!d.parse(text)) return false;
  // Only the first node child is read; a second top-level node is ignored.
  const xml_node_t* root = d.child(L"node");
  if (!root) return false;
  BookmarkNode tree;
  if (!reference_read(*root, tree)) return false;
  out = std::move(tree);
  return true;
}

// Bookmark documents as a careless or hostile writer might make them: fields in any order, left
// out, doubled or holding elements; strange kinds and values; extra and second "children"
// elements; list items of any name; text in CDATA and entities; a fault now and then.
class BookmarkDocumentMaker {
public:
  explicit BookmarkDocumentMaker(uint64_t seed) : rng_(seed) {}

  // A declaration appears in two documents of three and a DOCTYPE with entities in one of four.
  // The top element is nodeset in four of five, with one or two top nodes. One document in 30 gets
  // a stray < at a random place.
  std::string make() {
    std::string d = pick(3) ? "<?xml version=\"1.0\"?>" : "";
    if (pick(4) == 0) d += "<!DOCTYPE nodeset [<!ENTITY u \"http://e.example/&#x4E2D;\"><!ENTITY f \"folder\">]>";
    // Half the documents keep to sensible values, so that many hold a whole valid tree.
    sensible_ = pick(2) == 0;
    const std::string top = pick(5) ? "nodeset" : "other";
    d += "<" + top + ">";
    if (pick(6) == 0) d += "<junk><node/></junk>";
    for (int k = 1 + (pick(4) == 0); k > 0; --k) d += node(0, "node");
    d += "</" + top + ">";
    if (pick(30) == 0) d.insert(pick(static_cast<int>(d.size())), "<");
    return d;
  }

private:
  // Gives a value from 0 to n - 1.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

  std::string value(const char* field) {
    const std::string f = field;
    // In sensible mode seven values in eight are valid, with counter_ keeping guids and addresses
    // unique.
    if (sensible_ && pick(8)) {
      if (f == "guid") return "{G" + std::to_string(counter_++) + "}";
      if (f == "type") return pick(3) ? "bookmark" : pick(2) ? "folder" : "note";
      if (f == "url" || f == "feedurl") return "http://s.example/" + std::to_string(counter_++);
      if (f == "created" || f == "modified") return std::to_string(counter_++);
      return "n" + std::to_string(counter_++);
    }
    if (f == "guid") {
      static const char* const v[] = {"g1", "ROOT", "BOOKMARK_MENU", "", "{A-1}", "x&amp;y", " s "};
      // The counter suffix is 0 one time in three, so guids repeat.
      return v[pick(7)] + std::to_string(pick(3) ? counter_++ : 0);
    }
    if (f == "type") {
      static const char* const v[] = {"folder", "bookmark", "query", "feed", "separator", "note", "Folder", "", "&f;"};
      return v[pick(9)];
    }
    if (f == "url" || f == "feedurl") {
      static const char* const v[] = {"http://a.example/p", "", "http://h/%E4%B8%AD x?q=1#f", "&u;", "<![CDATA[http://c/<x>]]>", "javascript:x"};
      return v[pick(6)];
    }
    if (f == "created" || f == "modified") {
      static const char* const v[] = {"1234567890", " 12", "12.5", "x", "-7", "99999999999999999999"};
      return v[pick(6)];
    }
    static const char* const v[] = {"text", "", "a &amp; b", "line\r\nnext  \n", "\xE4\xB8\xAD", "<![CDATA[<c>]]>", "&#65;&#x1F600;"};
    return v[pick(7)];
  }

  std::string node(int depth, const std::string& name) {
    static const char* const fields[] = {"guid", "type", "name", "content", "description", "keyword", "tag",
                                         "url", "feedurl", "created", "modified"};
    std::string n = "<" + name + ">";
    // Two to eleven fields. The first two are always guid and type, and in sensible mode the third
    // is a name or a url.
    const int count = 2 + pick(10);
    for (int i = 0; i < count; ++i) {
      const char* f = i == 0 ? "guid" : i == 1 ? "type" : i == 2 && sensible_ ? (pick(2) ? "name" : "url") : fields[pick(11)];
      // A field that holds an element appears one time in 60 in sensible mode and one in 12
      // otherwise.
      if (pick(sensible_ ? 60 : 12) == 0) {
        n += std::string("<") + f + ">" + value(f) + "<b>" + value(f) + "</b>" + value(f) + "</" + f + ">";  // holds an element
      } else {
        n += std::string("<") + f + ">" + value(f) + "</" + f + ">";
      }
      if (pick(8) == 0) n += "<unknown>" + value("name") + "<node/></unknown>";
      if (pick(10) == 0) n += " \n ";
    }
    // Below depth 4, two nodes in three get children. One in six gets a second children element,
    // and list items are sometimes named item.
    if (depth < 4 && pick(3)) {
      for (int lists = 1 + (pick(6) == 0); lists > 0; --lists) {
        n += "<children>";
        for (int k = pick(5); k > 0; --k) n += node(depth + 1, pick(8) ? "node" : "item");
        n += "</children>";
      }
    }
    if (pick(4) == 0) n += "<name>late</name><guid>late</guid><url>http://late/</url>";  // after the list, and doubled
    return n + "</" + name + ">";
  }

  std::mt19937_64 rng_;
  int counter_ = 0;
  bool sensible_ = false;
};

}  // namespace

// Every field, positions and the store-only icon file included.
std::string field_difference(const BookmarkNode& a, const BookmarkNode& b, const std::string& at = "/") {
  // The child count is part of the tuple, so the loop below indexes b only when both lists have
  // the same length.
  auto fields = [](const BookmarkNode& n) {
    return std::make_tuple(n.guid, n.type, n.name, n.description, n.tag, n.keyword, n.url, n.feedurl, n.iconfile,
                           n.created, n.modified, n.index, n.children.size());
  };
  // Returns the path of the first node that differs, or an empty string.
  if (fields(a) != fields(b)) return "node " + at + a.guid + " differs from " + b.guid;
  for (size_t i = 0; i < a.children.size(); ++i) {
    const std::string d = field_difference(a.children[i], b.children[i], at + a.guid + "/");
    if (!d.empty()) return d;
  }
  return std::string();
}

// A tree kept in memory is what its text would have been: the engine hands trees on where it
// used to print and parse them.
TEST(BookmarkXml, NormalizingInMemoryGivesWhatTheTextGives) {
  // normalize_as_read must succeed exactly when printing and reading succeed, must empty the tree
  // when it fails, and otherwise must match the read tree field by field.
  RoughTrees trees(29);
  int refused = 0;
  for (int round = 0; round < 300; ++round) {
    BookmarkNode tree = trees.next(round % 3 != 0);
    std::string text;
    to_xml_text(tree, text);
    BookmarkNode read;
    const bool read_ok = from_xml_text(text, read);
    const bool ok = normalize_as_read(tree);
    ASSERT_EQ(ok, read_ok) << "round " << round;
    if (!ok) {
      ++refused;
      EXPECT_TRUE(tree.empty()) << "round " << round;
      continue;
    }
    ASSERT_EQ(field_difference(tree, read), "") << "round " << round;
  }
  // Both outcomes have to occur for the comparison to cover both paths.
  EXPECT_GT(refused, 0) << "the rough trees include ones the reader refuses";
  EXPECT_LT(refused, 300);

  // The note rule and the fields a kind of node does not carry.
  BookmarkNode root(kGuidRoot, TypeFolder);
  // The root's description is dropped because a well-known folder keeps only its name.
  root.description = L"dropped";
  BookmarkNode note("n1", TypeNote);
  note.name = L"N";
  note.description = L"line\nnext \r\n\r\n  ";
  note.url = "http://x/";
  BookmarkNode separator("s1", TypeSeparator);
  separator.name = L"sep";
  BookmarkNode folder("f1", TypeFolder);
  folder.name = L"F";
  folder.url = "http://x/";
  folder.iconfile = "/i.ico";
  root.children = {note, separator, folder};
  std::string text;
  to_xml_text(root, text);
  BookmarkNode read;
  ASSERT_TRUE(from_xml_text(text, read));
  ASSERT_TRUE(normalize_as_read(root));
  EXPECT_EQ(field_difference(root, read), "");
  // The note is trimmed at the end and its LF becomes CR LF.
  EXPECT_EQ(root.children[0].description, L"line\r\nnext");
  // The folder's index is its position among the root's children.
  EXPECT_EQ(root.children[2].index, 2);
}

TEST(BookmarkXml, ReadGivesWhatTheElementTreeGives) {
  int read = 0;
  // 4000 generated documents; success must agree with the reference reader, and a successful read
  // must give the same tree.
  for (uint64_t seed = 1; seed <= 4000; ++seed) {
    const std::string text = BookmarkDocumentMaker(seed).make();
    BookmarkNode want, got;
    const bool want_ok = reference_from_xml_text(text, want);
    ASSERT_EQ(want_ok, from_xml_text(text, got)) << text;
    // A failed read must leave the output empty.
    EXPECT_EQ(want_ok, !got.empty());
    if (want_ok) {
      ++read;
      ASSERT_EQ("", rq_test::node_difference(want, got)) << text;
    }
  }
  // At least 400 valid trees make the value comparison meaningful.
  EXPECT_GT(read, 400);  // enough documents hold valid trees
  // And the documents the writer makes.
  std::mt19937_64 rng(3);
  // Documents written by the library must always be readable, and both readers must give the same
  // tree.
  for (int round = 0; round < 20; ++round) {
    rqtest::TreeShape shape;
    shape.nodes = 50 + rng() % 300;
    std::string text;
    to_xml_text(rqtest::random_tree(rng, shape), text);
    BookmarkNode want, got;
    ASSERT_TRUE(reference_from_xml_text(text, want));
    ASSERT_TRUE(from_xml_text(text, got));
    ASSERT_EQ("", rq_test::node_difference(want, got));
  }
}
