#pragma once
// A digest of every field of every node of a tree (its shape included): two trees with the same
// fingerprint are equal in all they hold, positions and fields the XML form does not carry too.
#include <string>

#include "core/bookmarks/bookmark_node.h"

namespace Core_Bookmarks {

// 32 bytes (SHA-256); empty only when the digest library fails.
std::string tree_fingerprint(const BookmarkNode& tree);

}  // namespace Core_Bookmarks
