// The deletion guard both editions ask before a sync: when it holds and when it lets a sync go.
#include <gtest/gtest.h>

#include "core/sync/deletion_guard.h"
#include "tests/client/client_test_util.h"

using namespace Core_Sync;
using rq_client_test::built_tree;

namespace {

std::vector<std::string> titles(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("b" + std::to_string(i));
  return out;
}

}  // namespace

TEST(DeletionGuard, HoldsManyOrAllAndLetsTheRestGo) {
  struct row {
    const char* name;
    int total;      // bookmarks on the account, b0..b(total-1)
    int kept_from;  // the local tree keeps b(kept_from)..b(total-1)
    DeletionGuard guard;
    bool hold;
  };
  const row rows[] = {
      {"nothing deleted", 100, 0, {}, false},
      {"a few", 100, 10, {}, false},
      {"more than 20% but not more than 50", 100, 50, {}, false},
      {"more than 20% and more than 50", 100, 51, {}, true},
      {"all of a small account", 3, 3, {}, true},
      {"exactly the share, not more", 300, 60, {}, false},
      {"a stricter setting", 10, 3, {10, 2}, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const DeletionVerdict v = judge_deletions(built_tree(titles(0, r.total)), built_tree(titles(r.kept_from, r.total)), r.guard);
    EXPECT_EQ(v.total, static_cast<size_t>(r.total));
    EXPECT_EQ(v.removed, static_cast<size_t>(r.kept_from));
    EXPECT_EQ(v.hold, r.hold);
  }
  // No tree on either side (a first sync) never holds.
  EXPECT_FALSE(judge_deletions(Core_Bookmarks::BookmarkNode(), built_tree({"a"}), {}).hold);
  EXPECT_FALSE(judge_deletions(built_tree({"a"}), Core_Bookmarks::BookmarkNode(), {}).hold);
}
