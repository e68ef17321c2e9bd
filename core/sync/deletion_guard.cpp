/*
 * Judges whether a sync's deletions go past the guard, so the sync must wait for the user.
 */
#include "core/sync/deletion_guard.h"

#include "core/bookmarks/content_match.h"

namespace Core_Sync {

DeletionVerdict judge_deletions(const Core_Bookmarks::BookmarkNode& account, const Core_Bookmarks::BookmarkNode& local,
                                const DeletionGuard& guard) {
  DeletionVerdict v;
  if (account.empty() || local.empty()) return v;
  v.total = Core_Bookmarks::count_bookmarks(account);
  v.removed = Core_Bookmarks::count_removed_bookmarks(account, local);
  if (v.removed == 0 || v.total == 0) return v;
  // Losing every bookmark always holds; otherwise both limits must be passed, in integer percent:
  // with the defaults, 201 of 1000 holds, and 30 of 100 does not (30 is not above 50).
  v.hold = v.removed == v.total || (static_cast<int64_t>(v.removed) * 100 > guard.percent * static_cast<int64_t>(v.total) &&
                                    static_cast<int64_t>(v.removed) > guard.minimum);
  return v;
}

}  // namespace Core_Sync
