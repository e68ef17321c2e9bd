// The check a merged tree passes before a sync commits it.
#include <gtest/gtest.h>

#include "core/bookmarks/merge_check.h"
#include "core/bookmarks/tree_merge.h"
#include "tests/bookmarks/tree_gen.h"

using namespace Core_Bookmarks;
using rqtest::parse_tree;

namespace {

// One check case: three input trees, the union flag, a merged tree written by hand, and the fault
// expected from merge_fault.
struct row {
  const char* name;
  const char* theirs;
  const char* base;
  const char* mine;
  bool union_only;
  const char* merged;
  const char* fault;  // "" when the merge must pass; else a word of the message
};

// The merged trees are written out here, not produced by merge, so each row can feed merge_fault a
// deliberately doubled or incomplete result and name the word its message must contain.
const row kRows[] = {
    {"a sound merge", "ROOT[BOOKMARK_MENU[a b]]", "ROOT[BOOKMARK_MENU[a]]", "ROOT[BOOKMARK_MENU[a c]]", false,
     "ROOT[BOOKMARK_MENU[a b c]]", ""},
    {"a folder doubled", "ROOT[BOOKMARK_MENU[F[x] G[]]]", "ROOT[BOOKMARK_MENU[F[x] G[]]]", "ROOT[BOOKMARK_MENU[F[x] G[]]]",
     false, "ROOT[BOOKMARK_MENU[F[x] G[F[x]]]]", "twice"},
    {"a bookmark nobody deleted is missing", "ROOT[BOOKMARK_MENU[a b]]", "ROOT[BOOKMARK_MENU[a b]]",
     "ROOT[BOOKMARK_MENU[a b c]]", false, "ROOT[BOOKMARK_MENU[a b]]", "this computer"},
    {"the service's new bookmark is missing", "ROOT[BOOKMARK_MENU[a n]]", "ROOT[BOOKMARK_MENU[a]]",
     "ROOT[BOOKMARK_MENU[a]]", false, "ROOT[BOOKMARK_MENU[a]]", "the service"},
    {"deleted by the service, untouched here", "ROOT[BOOKMARK_MENU[a]]", "ROOT[BOOKMARK_MENU[a b]]",
     "ROOT[BOOKMARK_MENU[a b]]", false, "ROOT[BOOKMARK_MENU[a]]", ""},
    {"deleted here, untouched by the service", "ROOT[BOOKMARK_MENU[a b]]", "ROOT[BOOKMARK_MENU[a b]]",
     "ROOT[BOOKMARK_MENU[a]]", false, "ROOT[BOOKMARK_MENU[a]]", ""},
    {"deleted by the service but renamed here", "ROOT[BOOKMARK_MENU[a]]", "ROOT[BOOKMARK_MENU[a b]]",
     "ROOT[BOOKMARK_MENU[a b=B]]", false, "ROOT[BOOKMARK_MENU[a]]", "this computer"},
    {"deleted by the service but moved here", "ROOT[BOOKMARK_MENU[a F[]]]", "ROOT[BOOKMARK_MENU[a b F[]]]",
     "ROOT[BOOKMARK_MENU[a F[b]]]", false, "ROOT[BOOKMARK_MENU[a F[]]]", "this computer"},
    {"a folder deleted by the service, renamed here, back whole", "ROOT[BOOKMARK_MENU[a]]",
     "ROOT[BOOKMARK_MENU[a F[x y]]]", "ROOT[BOOKMARK_MENU[a F=G[x y]]]", false, "ROOT[BOOKMARK_MENU[a F=G[x y]]]", ""},
    {"a union drops nothing", "ROOT[BOOKMARK_MENU[a]]", "ROOT[BOOKMARK_MENU[a b]]", "ROOT[BOOKMARK_MENU[a b]]", true,
     "ROOT[BOOKMARK_MENU[a]]", "this computer"},
    {"a node held twice on one side may stay twice", "ROOT[BOOKMARK_MENU[F[x] G[x]]]", "ROOT[BOOKMARK_MENU[F[x] G[x]]]",
     "ROOT[BOOKMARK_MENU[F[x] G[x] c]]", false, "ROOT[BOOKMARK_MENU[F[x] G[x] c]]", ""},
    {"an empty result", "ROOT[BOOKMARK_MENU[a]]", "ROOT[BOOKMARK_MENU[a]]", "ROOT[BOOKMARK_MENU[a]]", false, "",
     "empty"},
};

}  // namespace

TEST(MergeCheck, PassesSoundMergesAndNamesWhatWentWrong) {
  for (const row& r : kRows) {
    SCOPED_TRACE(r.name);
    // An empty merged string stands for a default-constructed node, the input of the "an empty
    // result" row.
    const BookmarkNode merged = *r.merged ? parse_tree(r.merged) : BookmarkNode();
    // merge_fault takes theirs, base, mine, the union flag, the merged tree and the edition, and
    // returns an empty string when the merge passes; this test always uses Firefox.
    const std::string fault =
        merge_fault(parse_tree(r.theirs), parse_tree(r.base), parse_tree(r.mine), r.union_only, merged, ClientFirefox);
    if (!*r.fault) {
      EXPECT_EQ(fault, "");
    } else {
      // Only a word of the message is checked, by substring, and the full message is printed on
      // failure.
      EXPECT_NE(fault.find(r.fault), std::string::npos) << fault;
    }
  }
}

// Runs every row's inputs, in both editions, through the real merge and requires merge_fault to
// pass the result, even on rows whose hand-written result fails.
TEST(MergeCheck, TheMergeItselfPassesWhereBothSidesConflict) {
  // Every row's inputs through the real merge: its result passes, whatever the row's own result.
  for (const row& r : kRows) {
    SCOPED_TRACE(r.name);
    for (int kind : {ClientFirefox, ClientIE}) {
      BookmarkNode merged;
      // This merge overload takes the trees directly, in the order theirs, base, mine, union flag.
      merge(parse_tree(r.theirs), parse_tree(r.base), parse_tree(r.mine), r.union_only, merged, kind);
      EXPECT_EQ(merge_fault(parse_tree(r.theirs), parse_tree(r.base), parse_tree(r.mine), r.union_only, merged, kind), "");
    }
  }
}
