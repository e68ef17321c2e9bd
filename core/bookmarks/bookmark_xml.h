#pragma once
// The XML form of a bookmark tree: a UTF-8 document "nodeset" holding one "node" element, the
// root. Addresses travel in their display form. The reader accepts a tree only when every node in
// it is valid; otherwise the result is the empty node.
#include <functional>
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
// The same for a tree some of whose nodes are normalized already (ready(node) says which, asked
// before the node is changed): those keep their fields and only get their positions; their
// children are looked at as any. Gives what the whole-tree call gives.
bool normalize_as_read(BookmarkNode& tree, const std::function<bool(const BookmarkNode&)>& ready);

}  // namespace Core_Bookmarks
