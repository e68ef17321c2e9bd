// The fingerprint of a tree tells every difference of field or shape.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "core/bookmarks/tree_fingerprint.h"

using namespace Core_Bookmarks;

namespace {

// Fills the first top folder of the default root with folder F1 "News", which holds B1 "Paper",
// and then bookmark B2 "Top". paper() relies on this fixed layout to reach B1.
BookmarkNode sample() {
  BookmarkNode root;
  root.make_default_root();
  BookmarkNode folder("F1", TypeFolder);
  folder.name = L"News";
  BookmarkNode mark("B1", TypeBookmark);
  mark.name = L"Paper";
  mark.url = "http://paper.example/";
  folder.append_child(mark);
  BookmarkNode other("B2", TypeBookmark);
  other.name = L"Top";
  other.url = "http://top.example/";
  root.children[0].append_child(folder);
  root.children[0].append_child(other);
  return root;
}

BookmarkNode& paper(BookmarkNode& t) { return t.children[0].children[0].children[0]; }

}  // namespace

// Building the sample twice must give the same 32-character fingerprint. Each change below starts
// from a fresh sample and must yield a fingerprint not seen before, so no edit may collide with
// the base or with another edit.
TEST(TreeFingerprint, EveryFieldAndTheShapeCount) {
  const std::string base = tree_fingerprint(sample());
  ASSERT_EQ(base.size(), 32u);
  EXPECT_EQ(tree_fingerprint(sample()), base);

  const std::function<void(BookmarkNode&)> changes[] = {
      [](BookmarkNode& t) { paper(t).guid = "B9"; },
      [](BookmarkNode& t) { paper(t).type = TypeSeparator; },
      [](BookmarkNode& t) { paper(t).name = L"Paper "; },
      [](BookmarkNode& t) { paper(t).description = L"d"; },
      [](BookmarkNode& t) { paper(t).tag = L"t"; },
      [](BookmarkNode& t) { paper(t).keyword = L"k"; },
      [](BookmarkNode& t) { paper(t).url = "http://paper.example"; },
      [](BookmarkNode& t) { paper(t).feedurl = "http://feed.example/"; },
      [](BookmarkNode& t) { paper(t).iconfile = "icon.ico"; },
      [](BookmarkNode& t) { paper(t).created = 1; },
      [](BookmarkNode& t) { paper(t).modified = 1; },
      [](BookmarkNode& t) { paper(t).index = 1; },
      // The same nodes in another shape: Top moved into News, beside Paper.
      [](BookmarkNode& t) {
        // Top is copied before pop_back removes it as the last child. The copy is then appended
        // inside News, so the set of nodes is unchanged and only the shape differs.
        BookmarkNode top = t.children[0].children[1];
        t.children[0].children.pop_back();
        t.children[0].children[0].append_child(top);
      },
      // Texts moving between neighbouring fields.
      [](BookmarkNode& t) {
        // The same text stays in the node but moves from name to tag, so the fingerprint must tell
        // which field holds it.
        paper(t).tag = paper(t).name;
        paper(t).name.clear();
      },
  };
  std::set<std::string> seen{base};
  int i = 0;
  for (const auto& change : changes) {
    BookmarkNode t = sample();
    change(t);
    EXPECT_TRUE(seen.insert(tree_fingerprint(t)).second) << "change " << i;
    ++i;
  }
}
