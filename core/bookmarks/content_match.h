#pragma once
// Matching by content for a union of two trees with no common history: two computers that hold the
// same favourites (the same title and address in the same folder) give those favourites different
// guids, and a union by guid would keep both copies. Matching first gives such an item of `tree`
// the guid of its twin in `reference`, so the union keeps it once.
#include <cstddef>
#include <string>

#include "core/bookmarks/bookmark_node.h"

namespace Core_Bookmarks {

// For every node of tree whose guid reference does not hold: when its folder is (after matching)
// a folder of reference, and that folder has a child of the same type and title (bookmarks: also
// the same address, compared in canonical form) that tree does not already hold and no other node
// took, the node takes that child's guid. Folders match before their children, so a folder tree
// copied from one computer to another matches all the way down. Returns how many nodes matched.
size_t adopt_matching_guids(const BookmarkNode& reference, BookmarkNode& tree);

// Bookmarks (type bookmark) of `from` whose guid `to` does not hold.
size_t count_removed_bookmarks(const BookmarkNode& from, const BookmarkNode& to);
size_t count_bookmarks(const BookmarkNode& tree);

}  // namespace Core_Bookmarks
