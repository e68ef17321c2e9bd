#pragma once
// Comparing bookmark trees. The edition decides the variant: the Firefox edition compares every
// field and the order of siblings; the Internet Explorer edition ignores order, tags, feed
// addresses, and the queries, feeds and separators its favourites folder cannot hold.
// Every operation takes the edition as its last argument, defaulting to the process-wide
// client_kind.
#include <atomic>
#include <string>
#include <vector>

#include "core/bookmarks/bookmark_node.h"

namespace Core_Bookmarks {

enum ClientKind : int {
  ClientNone = 0,
  ClientFirefox = 1,
  ClientIE = 2,
};

// Set once by the owner (the tray program or the component) before any sync.
extern std::atomic<int> client_kind;

// The form two addresses are compared in: scheme (and, for http/https/ftp, host) lower-cased, an
// empty http path as "/", no fragment, "/" for "\", no trailing blanks in the path, no default
// port, escapes decoded.
std::string canonical_url(const std::string& url);

bool fields_equal(const BookmarkNode& a, const BookmarkNode& b, int kind = client_kind);
bool strict_trees_equal(const BookmarkNode& a, const BookmarkNode& b, int kind = client_kind);
bool ie_trees_equal(const BookmarkNode& a, const BookmarkNode& b, int kind = client_kind);
bool trees_equal(const BookmarkNode& a, const BookmarkNode& b, int kind = client_kind);

// "ROOT" yields the root itself; otherwise the first descendant (depth-first, pre-order) with
// exactly this guid, or null.
const BookmarkNode* find_by_guid(const BookmarkNode& tree, const std::string& guid);
BookmarkNode* find_by_guid(BookmarkNode& tree, const std::string& guid);

// Removes queries, feeds and separators, recursively into the remaining folders.
void prune_ie_kinds(std::vector<BookmarkNode>& children);
// Removes doubled and trailing separators at every folder level (a leading one stays).
void collapse_separators(BookmarkNode& tree);

}  // namespace Core_Bookmarks
