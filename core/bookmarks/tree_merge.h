#pragma once
// Change lists between bookmark trees, their application, order adoption and the three-way merge.
//
// Every operation is indexed by guid, so its cost grows with the size of the trees and of the
// changes, not with their product.
//
// A guid names one node, so applying changes never makes a second node with a guid the tree
// already holds:
// - an ensure-folder entry for a folder that is elsewhere in the tree does nothing (the entries
//   after it find the folder by guid wherever it is);
// - an add-or-update entry for a node that is elsewhere updates that node; inside a merge, the node
//   also moves to the entry's folder when the entry's side is the one that moved it (its folder
//   there differs from the base's), unless that folder lies inside the node itself;
// - an added sub-tree leaves out the parts the tree already holds.
// Inside a merge, an add-or-update entry whose fields are exactly the base's does not write them:
// the side that did not edit a node never undoes the other side's edit.
// A move changes the place of the node already in the tree (with everything merged into it) and
// sets its index to the target; it never replaces it by the ordering side's copy.
#include <string>
#include <vector>

#include "core/bookmarks/bookmark_node.h"
#include "core/bookmarks/tree_compare.h"

namespace Core_Bookmarks {

enum ChangeKind : int {
  ChangeEnsureFolder = 1,  // node: the folder's fields, no children
  ChangeAddOrUpdate = 2,   // node: full copy with its sub-tree
  ChangeDelete = 3,        // node: the node's fields (only the guid matters)
  ChangeMove = 4,          // node: the node's fields, index = target position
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
// another folder and the other side edited ends up once, where the mover put it, with the edit. A
// folder one side deleted comes back as the way to the other side's changes inside it, and only
// when one of them ends there: one left empty (its change was moved elsewhere) stays deleted.
void merge(const MergeInput& input, BookmarkNode& out, int kind = client_kind);
// The same on trees the caller holds, without copying them into a MergeInput.
void merge(const BookmarkNode& theirs, const BookmarkNode& base, const BookmarkNode& mine, bool union_only,
           BookmarkNode& out, int kind = client_kind);

// Reorders tree's folders like source's.
void adopt_order(const BookmarkNode& source, BookmarkNode& tree);

// The Firefox edition's candidate when the server copy came from another edition: the browser's
// own queries stay, everything else comes from the snapshot.
void cross_edition_merge(const BookmarkNode& browser, const BookmarkNode& snapshot, BookmarkNode& out,
                         int kind = client_kind);

}  // namespace Core_Bookmarks
