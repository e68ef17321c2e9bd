#pragma once
// A plain transcription of the comparison and merge algorithms, written for reading rather than
// speed: whole-tree walks for every lookup, linear searches of child lists, copies everywhere.
// The library must give exactly its results. With `mended` off it is the algorithm as first
// written, whose merge can duplicate a node one side moved and the other edited, and whose moves
// replace the merged node by the ordering side's copy.
#include <string>
#include <vector>

#include "core/bookmarks/tree_merge.h"

namespace oracle {

using Core_Bookmarks::BookmarkNode;
using Core_Bookmarks::ChangeList;
using Core_Bookmarks::MergeInput;

struct Options {
  int kind = 1;
  bool mended = true;
};

bool ie_trees_equal(const BookmarkNode& a, const BookmarkNode& b, int kind);
bool trees_equal(const BookmarkNode& a, const BookmarkNode& b, int kind);
void diff(const BookmarkNode& new_tree, const BookmarkNode& old_tree, ChangeList& out, int kind);
void move_list(const BookmarkNode& ordered, const BookmarkNode& other, ChangeList& out);
// base: the merge's base tree (null outside a merge).
void apply_changes(BookmarkNode& tree, const ChangeList& changes, int phase, const BookmarkNode* base, bool mended);
void merge(const MergeInput& input, BookmarkNode& out, const Options& options);
void adopt_order(const BookmarkNode& source, BookmarkNode& tree, bool mended);

}  // namespace oracle
