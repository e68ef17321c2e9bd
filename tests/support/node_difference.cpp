/*
 * Compares two bookmark trees depth first and reports only the first mismatch, as a
 * slash-separated path of guids followed by what differs there. difference_at carries the path
 * built so far, and node_difference starts it empty, so every path begins with "/".
 */
#include "tests/support/node_difference.h"

namespace rq_test {

namespace {

std::string difference_at(const Core_Bookmarks::BookmarkNode& a, const Core_Bookmarks::BookmarkNode& b,
                          const std::string& at) {
  // The path names the node from a; for a root "r" whose first child "c" differs from a node "x",
  // the result is "/r/c fields (vs x)".
  const std::string here = at + "/" + a.guid;
  if (a.guid != b.guid || a.type != b.type || a.name != b.name || a.description != b.description || a.tag != b.tag ||
      a.keyword != b.keyword || a.url != b.url || a.feedurl != b.feedurl || a.iconfile != b.iconfile ||
      a.created != b.created || a.modified != b.modified || a.index != b.index)
    return here + " fields (vs " + b.guid + ")";
  if (a.children.size() != b.children.size())
    return here + " child count " + std::to_string(a.children.size()) + " vs " + std::to_string(b.children.size());
  // Children are matched by position, so two children in swapped order are reported as a field
  // mismatch at the first swapped index.
  for (size_t i = 0; i < a.children.size(); ++i) {
    std::string d = difference_at(a.children[i], b.children[i], here);
    if (!d.empty()) return d;
  }
  return std::string();
}

}  // namespace

std::string node_difference(const Core_Bookmarks::BookmarkNode& a, const Core_Bookmarks::BookmarkNode& b) {
  return difference_at(a, b, "");
}

}  // namespace rq_test
