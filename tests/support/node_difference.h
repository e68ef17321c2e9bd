#pragma once
// One comparison of bookmark trees for tests: every field of every node, children in order.
#include <string>

#include "core/bookmarks/bookmark_node.h"

namespace rq_test {

// Empty when the trees are equal; otherwise the path of guids to where they first differ and what
// differs there.
std::string node_difference(const Core_Bookmarks::BookmarkNode& a, const Core_Bookmarks::BookmarkNode& b);

}  // namespace rq_test
