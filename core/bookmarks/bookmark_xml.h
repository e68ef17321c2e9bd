#pragma once
// The XML form of a bookmark tree: a UTF-8 document "nodeset" holding one "node" element, the
// root. Addresses travel in their display form. The reader accepts a tree only when every node in
// it is valid; otherwise the result is the empty node.
#include <string>

#include "core/bookmarks/bookmark_node.h"

namespace Core_Bookmarks {

void to_xml_text(const BookmarkNode& node, std::string& out);
// Never throws; out is the empty node when the text is not a valid tree. Returns !out.empty().
bool from_xml_text(const std::string& text, BookmarkNode& out);

}  // namespace Core_Bookmarks
