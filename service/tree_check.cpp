/*
 * Reports whether a commit's tree text parses as a bookmark tree; empty text is refused before any
 * parsing.
 */
#include "service/tree_check.h"

#include "core/bookmarks/bookmark_xml.h"

namespace RavenquillService {

bool tree_text_is_valid(const std::string& tree_text) {
  if (tree_text.empty()) return false;
  Core_Bookmarks::BookmarkNode tree;
  return Core_Bookmarks::from_xml_text(tree_text, tree);
}

}  // namespace RavenquillService
