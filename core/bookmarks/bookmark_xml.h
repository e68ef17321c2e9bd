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

// The tree as writing its XML form and reading it back would give it, without the text: fields the
// form does not carry cleared, texts and addresses as the reader sees them, positions renumbered.
// Where that read would refuse the tree, tree becomes the empty node and the result is false.
bool normalize_as_read(BookmarkNode& tree);

}  // namespace Core_Bookmarks
