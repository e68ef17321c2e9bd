#pragma once
// The deletion guard: a sync that would delete many of the account's bookmarks, or all of them,
// waits for the user instead of taking them off every computer. Both editions ask it the same.
#include <cstddef>
#include <cstdint>

#include "core/bookmarks/bookmark_node.h"

namespace Core_Sync {

struct DeletionGuard {
  int64_t percent = 20;  // more than this share of the account's bookmarks...
  int64_t minimum = 50;  // ...and more than this many of them
};

struct DeletionVerdict {
  size_t removed = 0;  // bookmarks of the account the local tree no longer holds
  size_t total = 0;    // bookmarks of the account
  bool hold = false;   // the user must confirm before the sync goes on
};

// account: the last tree this computer synced; local: what the sync is about to send. Either one
// empty (no tree yet) never holds.
DeletionVerdict judge_deletions(const Core_Bookmarks::BookmarkNode& account, const Core_Bookmarks::BookmarkNode& local,
                                const DeletionGuard& guard);

}  // namespace Core_Sync
