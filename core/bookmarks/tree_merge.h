#pragma once
// Change lists between bookmark trees, their application, order adoption and the three-way merge.
//
// Every operation is indexed by guid, so its cost grows with the size of the trees and of the
// changes, not with their product. None of them ever leaves two nodes with one guid behind when
// the tree had none: a change that would add a node the tree already holds elsewhere updates (and
// in a merge, possibly moves) that node instead.
#include <string>
#include <vector>

#include "core/bookmarks/bookmark_node.h"
#include "core/bookmarks/tree_compare.h"

namespace Core_Bookmarks {

enum ChangeKind : int {
  ChangeEnsureFolder = 1,  // node: the folder's fields, no children
  ChangeAddOrUpdate = 2,   // node: full copy with its sub-tree
  ChangeDelete = 3,        // node: only the guid matters
  ChangeMove = 4,          // node: index = target position
};

struct TreeChange {
  int kind = 0;
  BookmarkNode node;
  std::string parent_guid;  // "" for the root
};
using ChangeList = std::vector<TreeChange>;

struct MergeInput {
  BookmarkNode theirs;
  BookmarkNode base;
  BookmarkNode mine;
  bool union_only = false;  // deletions are not applied
};

// What turns old_tree into new_tree, in depth-first order (a folder's deletions before its
// additions; every added or changed node preceded by the folders on its path).
void diff(const BookmarkNode& new_tree, const BookmarkNode& old_tree, ChangeList& out, int kind = client_kind);
// Moves that make other's folders follow ordered's sibling order.
void move_list(const BookmarkNode& ordered, const BookmarkNode& other, ChangeList& out);
// phase 2: ensure-folder and add-or-update entries; 3: deletions; 4: moves.
void apply_changes(BookmarkNode& tree, const ChangeList& changes, int phase);

// Three-way merge. Where both sides changed a node's fields, mine wins. A node one side moved to
// another folder and the other side edited ends up once, where the mover put it, with the edit.
void merge(const MergeInput& input, BookmarkNode& out, int kind = client_kind);

// Reorders tree's folders like source's.
void adopt_order(const BookmarkNode& source, BookmarkNode& tree);

// The Firefox edition's candidate when the server copy came from another edition: the browser's
// own queries stay, everything else comes from the snapshot.
void cross_edition_merge(const BookmarkNode& browser, const BookmarkNode& snapshot, BookmarkNode& out,
                         int kind = client_kind);

}  // namespace Core_Bookmarks
