/*
 * Gives nodes of one tree the guids of their same-content twins in a reference tree, and counts
 * bookmarks for sync guards. adopt_matching_guids indexes the reference's folders by guid and
 * collects both trees' guids, then a matcher walks the tree from its root. A child is renamed
 * before the walk descends into it, so a folder that took a reference guid is then looked up under
 * that guid and its own children can match too. The two counting functions only read.
 */
#include "core/bookmarks/content_match.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/bookmarks/tree_compare.h"

namespace Core_Bookmarks {

namespace {

using guid_set = std::unordered_set<std::string>;
using guid_index = std::unordered_map<std::string, const BookmarkNode*>;

void collect(const BookmarkNode& node, guid_set& out) {
  out.insert(node.guid);
  for (const BookmarkNode& c : node.children) collect(c, out);
}

void index_folders(const BookmarkNode& node, guid_index& out) {
  // emplace keeps the first folder of a guid that appears twice.
  if (node.type == TypeFolder) out.emplace(node.guid, &node);
  for (const BookmarkNode& c : node.children) index_folders(c, out);
}

size_t count_nodes(const BookmarkNode& node) {
  size_t n = 1;
  for (const BookmarkNode& c : node.children) n += count_nodes(c);
  return n;
}

bool same_content(const BookmarkNode& a, const BookmarkNode& b) {
  if (a.type != b.type || a.name != b.name) return false;
  if (a.type == TypeBookmark || a.type == TypeQuery || a.type == TypeFeed)
    return canonical_url(a.url) == canonical_url(b.url);
  return true;
}

struct matcher {
  const guid_index& folders;
  // Taken twins are inserted here, so no other node can take the same twin later.
  guid_set& tree_guids;  // guids tree holds, kept up to date as nodes are renamed
  const guid_set& reference_guids;
  size_t matched = 0;

  void visit(BookmarkNode& folder) {
    // Looked up once per folder; the folder's guid was already adopted by its parent's loop before
    // visit reached it.
    auto ref = folders.find(folder.guid);
    for (BookmarkNode& child : folder.children) {
      if (ref != folders.end() && !reference_guids.count(child.guid)) {
        for (const BookmarkNode& twin : ref->second->children) {
          // Skips twins whose guid the tree already holds or that were taken earlier; the first
          // remaining twin wins.
          if (tree_guids.count(twin.guid) || !same_content(twin, child)) continue;
          tree_guids.insert(twin.guid);
          child.guid = twin.guid;
          ++matched;
          break;
        }
      }
      if (child.type == TypeFolder) visit(child);
    }
  }
};

}  // namespace

size_t adopt_matching_guids(const BookmarkNode& reference, BookmarkNode& tree) {
  if (reference.empty() || tree.empty()) return 0;
  guid_index folders;
  index_folders(reference, folders);
  guid_set tree_guids, reference_guids;
  collect(tree, tree_guids);
  collect(reference, reference_guids);
  matcher m{folders, tree_guids, reference_guids};
  m.visit(tree);
  return m.matched;
}

size_t count_removed_bookmarks(const BookmarkNode& from, const BookmarkNode& to) {
  // Views into to's guids: the guard runs at every sync, and copies of a whole account's identities
  // cost more than the count.
  std::unordered_set<std::string_view> keep;
  // The views point into to's strings, so to must stay unchanged until the count ends.
  keep.reserve(count_nodes(to));
  const auto collect_views = [&keep](const BookmarkNode& node, const auto& self) -> void {
    keep.insert(std::string_view(node.guid));
    for (const BookmarkNode& c : node.children) self(c, self);
  };
  collect_views(to, collect_views);
  size_t n = 0;
  const auto count = [&keep, &n](const BookmarkNode& node, const auto& self) -> void {
    if (node.type == TypeBookmark && !keep.count(std::string_view(node.guid))) ++n;
    for (const BookmarkNode& c : node.children) self(c, self);
  };
  count(from, count);
  return n;
}

size_t count_bookmarks(const BookmarkNode& tree) {
  size_t n = tree.type == TypeBookmark ? 1 : 0;
  for (const BookmarkNode& c : tree.children) n += count_bookmarks(c);
  return n;
}

}  // namespace Core_Bookmarks
