#pragma once
// The check a merged tree passes before anything is committed or written: every node of either
// side is in it, unless the other side deleted it having seen it (it is in the base and not on
// that side) while this side left it as the base had it, and no node is there more often than on the side that holds it most. A merge that
// would double a folder or lose what nobody deleted is stopped here instead of reaching every
// computer of the account.
#include <string>

#include "core/bookmarks/bookmark_node.h"

namespace Core_Bookmarks {

// Empty when the merge of theirs and mine over base into merged kept every node; otherwise what
// went wrong, naming the first node it found ("... is twice in the merged tree", "... was lost").
std::string merge_fault(const BookmarkNode& theirs, const BookmarkNode& base, const BookmarkNode& mine,
                        bool union_only, const BookmarkNode& merged, int kind);

}  // namespace Core_Bookmarks
