// Field and tree comparison, lookups, pruning and separator collapsing.
#include <gtest/gtest.h>

#include "core/bookmarks/tree_compare.h"
#include "tests/bookmarks/tree_gen.h"

using namespace Core_Bookmarks;
using rqtest::parse_tree;
using rqtest::print_tree;

// Each pair is checked twice, once through canonical_url and once through fields_equal on two
// bookmarks, so one expected verdict must hold for both. In these cases the following are ignored:
// case in the scheme and host, a bare trailing slash, the fragment, the default ports 80 and 443,
// backslashes, trailing blanks and the case of hex digits in escapes. Case in the path and query,
// a path's trailing slash and any other port all count. For a news address, and for text with no
// scheme, the host's case counts too.
TEST(TreeCompare, CanonicalAddresses) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"HTTP://EXAMPLE.COM/", "http://example.com", true},
      {"http://example.com/a#frag", "http://example.com/a", true},
      {"http://example.com:80/a", "http://example.com/a", true},
      {"https://example.com:443", "https://example.com/", true},
      {"http://example.com\\a\\b", "http://example.com/a/b", true},
      {"http://example.com/a \t", "http://example.com/a", true},
      {"http://example.com/%E4%B8%AD", "http://example.com/%e4%b8%ad", true},
      {"ftp://FTP.example.com", "ftp://ftp.example.com/", true},
      {"http://example.com/A", "http://example.com/a", false},
      {"http://example.com/a/", "http://example.com/a", false},
      {"http://example.com:8080/", "http://example.com/", false},
      {"http://example.com/?q=A", "http://example.com/?q=a", false},
      {"NEWS://Host/x", "news://Host/x", true},
      {"NEWS://Host/x", "news://host/x", false},
      {"www.example.com", "WWW.example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.equal, canonical_url(c.a) == canonical_url(c.b)) << c.a << " vs " << c.b;
    // Both nodes share the guid "g" and the type, so url is the only field that can make
    // fields_equal disagree.
    BookmarkNode x("g", TypeBookmark), y("g", TypeBookmark);
    x.url = c.a;
    y.url = c.b;
    EXPECT_EQ(c.equal, fields_equal(x, y, ClientFirefox)) << c.a << " vs " << c.b;
  }
}

// Each case copies a, applies one change and asks both editions. Tag and feedurl count only for
// ClientFirefox. Times, index, iconfile and children never count. Name, description, keyword,
// type, guid and url count for both.
TEST(TreeCompare, FieldsPerEdition) {
  BookmarkNode a("g", TypeBookmark);
  a.name = L"n";
  a.url = "http://a/";
  const struct {
    const char* change;
    void (*apply)(BookmarkNode&);
    bool firefox_equal;
    bool ie_equal;
  } cases[] = {
      {"nothing", [](BookmarkNode&) {}, true, true},
      {"tag", [](BookmarkNode& n) { n.tag = L"t"; }, false, true},
      {"feedurl", [](BookmarkNode& n) { n.feedurl = "http://f/"; }, false, true},
      {"times, index, icon, children",
       [](BookmarkNode& n) {
         n.created = 5;
         n.modified = 6;
         n.index = 3;
         n.iconfile = "i";
         n.children.push_back(BookmarkNode("c", TypeBookmark));
       },
       true, true},
      {"name", [](BookmarkNode& n) { n.name = L"N"; }, false, false},
      {"description", [](BookmarkNode& n) { n.description = L"d"; }, false, false},
      {"keyword", [](BookmarkNode& n) { n.keyword = L"k"; }, false, false},
      {"type", [](BookmarkNode& n) { n.type = TypeQuery; }, false, false},
      {"guid", [](BookmarkNode& n) { n.guid = "G"; }, false, false},
      {"url", [](BookmarkNode& n) { n.url = "http://b/"; }, false, false},
  };
  for (const auto& c : cases) {
    BookmarkNode b = a;
    c.apply(b);
    EXPECT_EQ(c.firefox_equal, fields_equal(a, b, ClientFirefox)) << c.change;
    EXPECT_EQ(c.ie_equal, fields_equal(a, b, ClientIE)) << c.change;
  }
  // Against a well-known folder only the guid counts, and only when the folder is the second.
  BookmarkNode menu(kGuidMenu, TypeFolder), other(kGuidMenu, TypeBookmark);
  other.name = L"x";
  EXPECT_TRUE(fields_equal(other, menu, ClientFirefox));
  EXPECT_FALSE(fields_equal(menu, other, ClientFirefox));
}

// a holds a folder F, a separator s and a query qq. Per the cases, the strict comparison accepts
// only an identical tree. The IE comparison ignores sibling order, separators, queries and feeds.
// It still rejects a missing, extra, renamed or readdressed bookmark, and an extra top folder.
TEST(TreeCompare, OrderSeparatorsAndEditions) {
  const BookmarkNode a = parse_tree("ROOT[BOOKMARK_MENU[x y F[p q] sep:s qq:q]]");
  const struct {
    const char* b;
    bool strict;
    bool ie;
  } cases[] = {
      {"ROOT[BOOKMARK_MENU[x y F[p q] sep:s qq:q]]", true, true},
      {"ROOT[BOOKMARK_MENU[y x F[q p] sep:s qq:q]]", false, true},     // sibling order
      {"ROOT[BOOKMARK_MENU[x y F[p q]]]", false, true},                // no separator, no query
      {"ROOT[BOOKMARK_MENU[x y F[p q] s2:s feed:e]]", false, true},     // other ignored kinds
      {"ROOT[BOOKMARK_MENU[x y F[p]]]", false, false},                  // one bookmark fewer, deep
      {"ROOT[BOOKMARK_MENU[x y F[p q r]]]", false, false},
      {"ROOT[BOOKMARK_MENU[x=X y F[p q]]]", false, false},              // renamed
      {"ROOT[BOOKMARK_MENU[x y F[p q]] BOOKMARK_TOOLBAR[]]", false, false},
      {"ROOT[BOOKMARK_MENU[x y F[p@http://other/ q]]]", false, false},
  };
  for (const auto& c : cases) {
    const BookmarkNode b = parse_tree(c.b);
    EXPECT_EQ(c.strict, strict_trees_equal(a, b, ClientFirefox)) << c.b;
    EXPECT_EQ(c.strict, trees_equal(a, b, ClientFirefox)) << c.b;
    EXPECT_EQ(c.ie, ie_trees_equal(a, b, ClientIE)) << c.b;
    // Calling ie_trees_equal both ways shows that, for these cases, its verdict does not depend on
    // which tree comes first.
    EXPECT_EQ(c.ie, ie_trees_equal(b, a, ClientIE)) << c.b;
    EXPECT_EQ(c.ie, trees_equal(a, b, ClientIE)) << c.b;
  }
  // The strict comparison looks at positions as read.
  BookmarkNode moved = a;
  // This reaches y inside BOOKMARK_MENU, whose parsed index is 1. Only that index changes, to 7,
  // so strict_trees_equal must be reading index.
  moved.children[0].children[1].index = 7;
  EXPECT_FALSE(strict_trees_equal(a, moved, ClientFirefox));
  // The Internet Explorer edition compares the roots' own fields too.
  BookmarkNode ra = parse_tree("R[x]"), rb = parse_tree("R=Other[x]");
  EXPECT_TRUE(ie_trees_equal(ra, rb, ClientIE));
  EXPECT_FALSE(trees_equal(ra, rb, ClientIE));
  // The process-wide edition is the default.
  client_kind = ClientIE;
  EXPECT_TRUE(trees_equal(a, parse_tree("ROOT[BOOKMARK_MENU[y x F[q p]]]")));
  client_kind = ClientFirefox;
  EXPECT_FALSE(trees_equal(a, parse_tree("ROOT[BOOKMARK_MENU[y x F[q p]]]")));
  client_kind = ClientNone;
}

// The second pair appends a duplicate guid b1 to both trees, named Z only in the second tree, and
// that single difference must make the comparison fail.
TEST(TreeCompare, BigFoldersCompareByGuid) {
  // Folders beyond the direct-search size go through the hash lookup; duplicates keep the first.
  std::string a = "ROOT[F[", b = "ROOT[F[";
  // a lists b0..b39 in ascending order and b in descending order, so no bookmark sits at the same
  // position in both trees and matching must go by guid.
  for (int i = 0; i < 40; ++i) a += " b" + std::to_string(i);
  for (int i = 39; i >= 0; --i) b += " b" + std::to_string(i);
  EXPECT_TRUE(ie_trees_equal(parse_tree(a + "]]"), parse_tree(b + "]]"), ClientIE));
  EXPECT_FALSE(ie_trees_equal(parse_tree(a + " b1]]"), parse_tree(b + " b1=Z]]"), ClientIE));
}

// Per these checks, "ROOT" answers with the root itself, while the root's own guid X is not
// matched. The search runs in pre-order, so the d under c is found before the top-level d=second.
// Guids match case-sensitively, so "D" finds nothing.
TEST(TreeCompare, FindByGuid) {
  BookmarkNode t = parse_tree("X[a[b c[d]] d=second e]");
  EXPECT_EQ(&t, find_by_guid(t, "ROOT"));  // whatever the root's own guid
  EXPECT_EQ(nullptr, find_by_guid(t, "X"));  // the root itself is not searched
  ASSERT_NE(nullptr, find_by_guid(t, "d"));
  EXPECT_EQ(L"d", find_by_guid(t, "d")->name);  // pre-order: the deeper, earlier one
  EXPECT_EQ(&t.children[2], find_by_guid(t, "e"));
  EXPECT_EQ(nullptr, find_by_guid(t, "D"));
}

// prune_ie_kinds removes separators, queries and feeds at every depth (s1, q, e, s2 and x).
// Folders and bookmarks keep their order.
TEST(TreeCompare, PruneAndCollapse) {
  BookmarkNode t = parse_tree("R[a s1:s F[q:q b e:e G[s2:s c]] x:q]");
  prune_ie_kinds(t.children);
  EXPECT_EQ("R[a F[b G[c]]]", print_tree(t));

  // Per the cases, collapse_separators drops separators at the end of any folder and keeps only
  // the first of a run of adjacent ones, including a leading run. A folder holding only a
  // separator becomes empty.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"R[s1:s s2:s b s3:s s4:s]", "R[s1:s b]"},
      {"R[F[s1:s]]", "R[F[]]"},
      {"R[a s1:s F[s2:s s3:s x s4:s] s5:s s6:s b]", "R[a s1:s F[s2:s x] s5:s b]"},
      {"R[a F[] s1:s]", "R[a F[]]"},
      {"R[]", "R[]"},
  };
  for (const auto& c : cases) {
    BookmarkNode n = parse_tree(c.in);
    collapse_separators(n);
    EXPECT_EQ(c.out, print_tree(n)) << c.in;
  }
}
