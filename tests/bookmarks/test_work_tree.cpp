// The work tree's reordering of long sibling lists against a plain list doing the same moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

#include "core/bookmarks/work_tree.h"

using namespace Core_Bookmarks;

namespace {

BookmarkNode folder_of(size_t count) {
  BookmarkNode root("ROOT", TypeFolder);
  for (size_t i = 0; i < count; ++i) root.children.emplace_back("g" + std::to_string(i), TypeBookmark);
  return root;
}

std::vector<std::string> guids_of(const WorkTree& tree, int parent) {
  std::vector<std::string> out;
  for (int id : tree.kids(parent)) out.push_back(tree.fields(id).guid);
  return out;
}

}  // namespace

TEST(WorkTree, RepositionMatchesAPlainList) {
  // Sizes on both sides of the switch to the order tree.
  for (size_t count : {size_t(1), size_t(5), WorkTree::kOrderTreeMin, WorkTree::kOrderTreeMin + 1, size_t(3000)}) {
    SCOPED_TRACE(count);
    const BookmarkNode source = folder_of(count);
    WorkTree tree;
    tree.assign(source);
    std::vector<std::string> plain;
    for (const BookmarkNode& c : source.children) plain.push_back(c.guid);
    std::deque<BookmarkNode> added;
    std::mt19937_64 rng(count);
    const int root = WorkTree::root();
    for (int step = 0; step < 4000; ++step) {
      const std::string guid = plain[rng() % plain.size()];
      const int id = tree.child(root, guid);
      ASSERT_NE(WorkTree::kNone, id);
      const size_t from = static_cast<size_t>(std::find(plain.begin(), plain.end(), guid) - plain.begin());
      ASSERT_EQ(from, tree.position(root, id)) << "step " << step;
      // Targets past the end are clamped, like an insertion at the end.
      const size_t to = static_cast<size_t>(rng() % (plain.size() + 2));
      tree.reposition(root, from, to);
      plain.erase(plain.begin() + static_cast<std::ptrdiff_t>(from));
      plain.insert(plain.begin() + static_cast<std::ptrdiff_t>(std::min(to, plain.size())), guid);
      // Now and then something reads or changes the list in between.
      if (step % 997 == 0) {
        ASSERT_EQ(plain, guids_of(tree, root)) << "step " << step;
      }
      if (step % 1499 == 1) {
        const std::string extra = "x" + std::to_string(step);
        added.emplace_back(extra, TypeBookmark);  // the work tree points at it until extract
        tree.append_fields(root, added.back());
        plain.push_back(extra);
      }
      if (step % 1999 == 2 && plain.size() > 1) {
        const size_t at = rng() % plain.size();
        tree.remove(tree.child(root, plain[at]));
        plain.erase(plain.begin() + static_cast<std::ptrdiff_t>(at));
      }
    }
    ASSERT_EQ(plain, guids_of(tree, root));
    BookmarkNode out;
    tree.extract(out);
    ASSERT_EQ(plain.size(), out.children.size());
    for (size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(plain[i], out.children[i].guid) << i;
  }
}

TEST(WorkTree, DuplicateSiblingsAnswerInTheCurrentOrder) {
  // Two siblings share a guid: the first in the current order is the one found, also while the
  // order is held in the order tree.
  const size_t second = WorkTree::kOrderTreeMin + 90;
  BookmarkNode source = folder_of(second + 10);
  source.children[10].guid = "dup";
  source.children[second].guid = "dup";
  source.children[second].name = L"second";
  WorkTree tree;
  tree.assign(source);
  const int root = WorkTree::root();
  const int first = tree.child(root, "dup");
  EXPECT_EQ(10u, tree.position(root, first));
  tree.reposition(root, second, 0);  // the second holder goes to the front
  const int now = tree.child(root, "dup");
  EXPECT_EQ(L"second", tree.fields(now).name);
  EXPECT_EQ(0u, tree.position(root, now));
  EXPECT_EQ(now, tree.find("dup"));
}
