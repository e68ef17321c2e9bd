#pragma once
// Test helpers for bookmark trees: a compact text form for fixtures, and seeded random trees and
// edits for the randomized tests and the benchmarks.
//
// Text form: node := guid [":" kind] ["=" name] ["@" url] ["[" node* "]"]
//   kind: f folder, b bookmark, q query, e feed, s separator, n note. A node with brackets or a
//   well-known guid is a folder, anything else a bookmark. A missing name is the guid (empty for
//   separators and well-known folders); a missing url is "http://x/<guid>" for bookmarks,
//   queries and feeds. Names and urls cannot hold blanks or brackets.
#include <cstdint>
#include <random>
#include <string>

#include "core/bookmarks/bookmark_node.h"

namespace rqtest {

using Core_Bookmarks::BookmarkNode;

BookmarkNode parse_tree(const std::string& text);
// The same form; folders always print their brackets, defaults are left out.
std::string print_tree(const BookmarkNode& tree);

struct TreeShape {
  size_t nodes = 50;        // approximate number of nodes below the well-known folders
  int min_items = 2;        // items per folder
  int max_items = 6;
  int max_depth = 4;
  size_t flat_folder = 0;   // bookmarks in one extra flat folder (0: none)
  bool special_kinds = true;  // separators, queries and feeds among the items
  bool long_guids = false;    // GUID-sized identifiers
};

BookmarkNode random_tree(std::mt19937_64& rng, const TreeShape& shape);

// Random edits (add, add folder, rename, edit url, reorder, move across folders, delete) applied
// to a copy of base. New guids start with prefix.
BookmarkNode random_edits(const BookmarkNode& base, std::mt19937_64& rng, int count, const std::string& prefix);

}  // namespace rqtest
