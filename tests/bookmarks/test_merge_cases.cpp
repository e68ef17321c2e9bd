// Change lists, their application, order adoption and the three-way merge, on small fixtures.
#include <gtest/gtest.h>

#include <map>

#include "core/bookmarks/tree_merge.h"
#include "tests/bookmarks/merge_oracle.h"
#include "tests/bookmarks/tree_gen.h"

using namespace Core_Bookmarks;
using rqtest::parse_tree;
using rqtest::print_tree;

namespace {

// Renders a change list as one comparable string: for each entry its kind as a number, the node's
// guid, "@" and the parent's guid, plus "#" and the target index for moves, separated by spaces; a
// move of X to slot 0 of ROOT reads "4X@ROOT#0".
std::string describe(const ChangeList& list) {
  std::string out;
  for (const TreeChange& c : list) {
    if (!out.empty()) out += ' ';
    // The root has an empty parent guid, which is why path entries for it print as "1ROOT@".
    out += std::to_string(c.kind) + c.node.guid + "@" + c.parent_guid;
    if (c.kind == ChangeMove) out += "#" + std::to_string(c.node.index);
  }
  return out;
}

// Round-trips a tree string through parse_tree and print_tree, so an expected string is compared
// in the form print_tree produces rather than as it was typed.
std::string normal(const std::string& tree) { return print_tree(parse_tree(tree)); }

// Counts guids depth-first, the root's own guid included, and returns at the first guid counted
// twice; seen must start empty for the answer to concern this tree alone.
bool has_duplicate_guid(const BookmarkNode& n, std::map<std::string, int>& seen) {
  if (++seen[n.guid] > 1) return true;
  for (const BookmarkNode& c : n.children)
    if (has_duplicate_guid(c, seen)) return true;
  return false;
}

// Short names for the edition argument taken by diff, merge, merge_fault and the oracle.
constexpr int FF = ClientFirefox;
constexpr int IE = ClientIE;

}  // namespace

// The expected list shows diff's order: all deletions first (toolbar, b, separator s, query q),
// then each addition or update preceded by ensure-folder entries for every folder from ROOT down
// to its parent, so the rename of a, the new y inside F and the new c each repeat the path.
TEST(TreeDiff, ListsDeletionsThenPathsAndChanges) {
  const BookmarkNode old_tree = parse_tree("ROOT[BOOKMARK_MENU[a F[x] b s:s q:q] BOOKMARK_TOOLBAR[t]]");
  const BookmarkNode new_tree = parse_tree("ROOT[BOOKMARK_MENU[a=A F[x y] c]]");
  ChangeList list;
  diff(new_tree, old_tree, list, FF);
  EXPECT_EQ("3BOOKMARK_TOOLBAR@ROOT 3b@BOOKMARK_MENU 3s@BOOKMARK_MENU 3q@BOOKMARK_MENU "
            "1ROOT@ 1BOOKMARK_MENU@ROOT 2a@BOOKMARK_MENU "
            "1ROOT@ 1BOOKMARK_MENU@ROOT 1F@BOOKMARK_MENU 2y@F "
            "1ROOT@ 1BOOKMARK_MENU@ROOT 2c@BOOKMARK_MENU",
            describe(list));
  // list[4] is the ensure-folder entry for BOOKMARK_MENU; a path entry carries only the folder,
  // with no children.
  EXPECT_TRUE(list[4].node.children.empty());   // a path folder without its children
  // The Internet Explorer edition never deletes what its store cannot hold.
  diff(new_tree, old_tree, list, IE);
  // For IE the list must begin with the deletion of b followed directly by a path entry, so the
  // toolbar, separator and query deletions seen for Firefox are not emitted.
  EXPECT_EQ(0u, describe(list).find("3b@BOOKMARK_MENU 1ROOT@"));
  // Identical trees, and a root that differs.
  diff(old_tree, old_tree, list, FF);
  // The list still held the IE result, so diff must replace the list's contents rather than append
  // to them.
  EXPECT_TRUE(list.empty());
  // A root whose name differs gives one add-or-update entry with an empty parent guid and no path
  // entries before it.
  diff(parse_tree("R=x[]"), parse_tree("R[]"), list, FF);
  EXPECT_EQ("2R@", describe(list));
  // A local tree without the snapshot's separator shows no difference there.
  diff(parse_tree("ROOT[BOOKMARK_MENU[a b]]"), parse_tree("ROOT[BOOKMARK_MENU[a s:s b]]"), list, IE);
  // With IE, the separator s held only by the old tree yields no deletion, and the remaining a b
  // matches, so nothing is listed.
  EXPECT_TRUE(list.empty());
}

TEST(TreeDiff, AddedFolderCarriesItsSubTree) {
  ChangeList list;
  // The new folder N comes first with its whole subtree, then each child gets its own entry behind
  // a path of ROOT and N.
  diff(parse_tree("ROOT[N[x y]]"), parse_tree("ROOT[]"), list, FF);
  EXPECT_EQ("1ROOT@ 2N@ROOT 1ROOT@ 1N@ROOT 2x@N 1ROOT@ 1N@ROOT 2y@N", describe(list));
  // list[1] is N's entry and still holds both x and y.
  EXPECT_EQ(2u, list[1].node.children.size());
}

TEST(TreeMoves, MoveListAndAdoptOrder) {
  ChangeList list;
  const BookmarkNode source = parse_tree("ROOT[X Y Z F[a b]]");
  BookmarkNode tree = parse_tree("ROOT[Y Z X extra F=Mine[b a n]]");
  // Every node of source gets a move carrying its index in source's parent, in source's preorder;
  // tree-only nodes, extra and n, get none.
  move_list(source, tree, list);
  EXPECT_EQ("4X@ROOT#0 4Y@ROOT#1 4Z@ROOT#2 4F@ROOT#3 4a@F#0 4b@F#1", describe(list));
  // Shared nodes take source's order while tree-only nodes stay: extra remains after Z, and n
  // follows a and b in F.
  adopt_order(source, tree);
  EXPECT_EQ("ROOT[X Y Z extra F=Mine[a b n]]", print_tree(tree));
  // The nodes keep their own content; a moved node's index is its target.
  EXPECT_EQ(0, tree.children[0].index);
  // F keeps tree's name Mine; adopt_order changes order, not content.
  EXPECT_EQ(L"Mine", tree.children[4].name);

  // Moves applied to a tree whose folder is missing do nothing.
  BookmarkNode other = parse_tree("ROOT[G[a b]]");
  // The third argument 4 runs only moves; other has no X, Y, Z or F, and a and b sit under G, so
  // no entry finds its target.
  apply_changes(other, list, 4);
  EXPECT_EQ("ROOT[G[a b]]", print_tree(other));
}

TEST(TreeApply, PhasesAndNoSecondCopy) {
  const BookmarkNode base = parse_tree("ROOT[M[a F[x] b]]");
  ChangeList list;
  diff(parse_tree("ROOT[M[a=A F[x y] c]]"), base, list, FF);
  BookmarkNode t = base;
  // The third argument picks which entries run: 3 runs only the deletions, so b goes while y, c
  // and the rename wait.
  apply_changes(t, list, 3);
  EXPECT_EQ("ROOT[M[a F[x]]]", print_tree(t));
  // 2 then runs the path and add-or-update entries on top of the already-pruned tree.
  apply_changes(t, list, 2);
  EXPECT_EQ("ROOT[M[a=A F[x y] c]]", print_tree(t));
  // Phase 4 finds no move entries in a list made by diff, so the tree stays as it was.
  apply_changes(t, list, 4);  // no moves in the list
  EXPECT_EQ("ROOT[M[a=A F[x y] c]]", print_tree(t));

  // An addition of a node the tree holds elsewhere updates that node instead of copying it.
  BookmarkNode u = parse_tree("ROOT[M[F[x] G[]]]");
  ChangeList add;
  // x already lives in F, so this entry renames that x in place instead of adding a copy to G.
  add.push_back({ChangeAddOrUpdate, parse_tree("x=X"), "G"});
  // N is new and goes into G, but its child x exists elsewhere, so N arrives holding only y.
  add.push_back({ChangeAddOrUpdate, parse_tree("N[x y]"), "G"});
  // An ensure-folder entry for an existing F neither renames it to Other nor adds a second F.
  add.push_back({ChangeEnsureFolder, parse_tree("F=Other[]"), "G"});
  apply_changes(u, add, 2);
  EXPECT_EQ("ROOT[M[F[x=X] G[N[y]]]]", print_tree(u));
  // Kind 2 overwrites fields but keeps children, index and icon.
  BookmarkNode v = parse_tree("ROOT[F[x]]");
  v.children[0].iconfile = "icon";
  v.children[0].index = 4;
  ChangeList upd{{ChangeAddOrUpdate, parse_tree("F=New@http://n/"), "ROOT"}};
  // The incoming node gets folder type, the same as the existing F, since the update copies type
  // along with name and url.
  upd[0].node.type = TypeFolder;
  apply_changes(v, upd, 2);
  EXPECT_EQ("ROOT[F=New@http://n/[x]]", print_tree(v));
  EXPECT_EQ("icon", v.children[0].iconfile);
  EXPECT_EQ(4, v.children[0].index);
}

// Each row: base, theirs, mine, union_only, edition, expected. `mend` marks rows where the
// algorithm as first written goes wrong: a node moved to another folder on one side and edited on
// the other is copied instead of moved, and a reordered node is replaced by the ordering side's
// copy (losing the other side's rename, or an addition inside it).
TEST(TreeMerge, Cases) {
  // Each row runs through merge and through oracle::merge with its flag false; union_only true
  // keeps nodes that mine alone deleted, as the union row shows.
  const struct {
    const char* why;
    const char* base;
    const char* theirs;
    const char* mine;
    bool union_only;
    int kind;
    const char* expected;
    bool mend;
  } rows[] = {
      {"nothing changed", "ROOT[M[a b]]", "ROOT[M[a b]]", "ROOT[M[a b]]", false, FF, "ROOT[M[a b]]", false},
      {"edits on both sides in different nodes", "ROOT[M[a b]]", "ROOT[M[a=T b]]", "ROOT[M[a b=L]]", false, FF,
       "ROOT[M[a=T b=L]]", false},
      {"same node edited on both sides: mine wins", "ROOT[M[a b]]", "ROOT[M[a=T b]]", "ROOT[M[a=L b]]", false, FF,
       "ROOT[M[a=L b]]", false},
      {"additions on both sides", "ROOT[M[a]]", "ROOT[M[a t]]", "ROOT[M[l a]]", false, FF, "ROOT[M[l a t]]", false},
      {"deleted on the server", "ROOT[M[a b]]", "ROOT[M[b]]", "ROOT[M[a b]]", false, FF, "ROOT[M[b]]", false},
      {"local rename, server reorder", "ROOT[M[a b c]]", "ROOT[M[c a b]]", "ROOT[M[a b=B c]]", false, FF,
       "ROOT[M[c a b=B]]", true},
      {"local rename, server reorder (IE)", "ROOT[M[a b c]]", "ROOT[M[c a b]]", "ROOT[M[a b=B c]]", false, IE,
       "ROOT[M[c a b=B]]", true},
      {"local reorder wins in Firefox", "ROOT[M[a b c]]", "ROOT[M[a b c]]", "ROOT[M[c a b]]", false, FF,
       "ROOT[M[c a b]]", false},
      {"local reorder ignored in IE", "ROOT[M[a b c]]", "ROOT[M[a b c]]", "ROOT[M[c a b]]", false, IE,
       "ROOT[M[a b c]]", false},
      {"server delete, local edit re-adds", "ROOT[M[a b]]", "ROOT[M[b]]", "ROOT[M[a=A b]]", false, IE,
       "ROOT[M[b a=A]]", false},
      {"server delete, local edit re-adds, local order", "ROOT[M[a b]]", "ROOT[M[b]]", "ROOT[M[a=A b]]", false, FF,
       "ROOT[M[a=A b]]", false},
      {"union keeps a local deletion", "ROOT[M[a b]]", "ROOT[M[a b]]", "ROOT[M[b]]", true, FF, "ROOT[M[a b]]", false},
      {"local addition re-creates a folder the server deleted", "ROOT[M[F[x] y]]", "ROOT[M[y]]", "ROOT[M[F[x n] y]]",
       false, IE, "ROOT[M[y F[n]]]", false},
      {"separator missing locally survives (IE)", "ROOT[M[a s:s b]]", "ROOT[M[a s:s b]]", "ROOT[M[a b]]", false, IE,
       "ROOT[M[a s:s b]]", false},
      {"separator missing locally is deleted (Firefox)", "ROOT[M[a s:s b]]", "ROOT[M[a s:s b]]", "ROOT[M[a b]]", false,
       FF, "ROOT[M[a b]]", false},
      // Moves to another folder against edits: the node appears once, where it was moved, with the edit.
      {"local rename, server move to another folder", "ROOT[M[F[a] G[]]]", "ROOT[M[F[] G[a]]]", "ROOT[M[F[a=L] G[]]]",
       false, FF, "ROOT[M[F[] G[a=L]]]", true},
      {"server rename, local move to another folder", "ROOT[M[F[a] G[]]]", "ROOT[M[F[a=T] G[]]]", "ROOT[M[F[] G[a]]]",
       false, IE, "ROOT[M[F[] G[a=T]]]", true},
      {"both moved to different folders: mine wins", "ROOT[M[F[a] G[] H[]]]", "ROOT[M[F[] G[a] H[]]]",
       "ROOT[M[F[] G[] H[a]]]", false, FF, "ROOT[M[F[] G[] H[a]]]", true},
      {"server moved a folder, local addition inside it", "ROOT[M[F[x] G[]]]", "ROOT[M[G[F[x]]]]",
       "ROOT[M[F[x n] G[]]]", false, FF, "ROOT[M[G[F[x n]]]]", true},
      {"local folder move, server rename inside it", "ROOT[M[F[x y] G[]]]", "ROOT[M[F[x=X y] G[]]]",
       "ROOT[M[G[F[x y]]]]", false, FF, "ROOT[M[G[F[x=X y]]]]", true},
      {"local move into a new folder, server edit", "ROOT[M[F[a b]]]", "ROOT[M[F[a=T b]]]", "ROOT[M[F[b] N[a]]]", false,
       FF, "ROOT[M[F[b] N[a=T]]]", true},
      {"union keeps a local move single", "ROOT[M[F[a] G[]]]", "ROOT[M[F[a] G[]]]", "ROOT[M[F[] G[a]]]", true, IE,
       "ROOT[M[F[] G[a]]]", true},
      {"server reorder keeps a local addition", "ROOT[M[F[x] G[]]]", "ROOT[M[G[] F[x]]]", "ROOT[M[F[x n] G[]]]", false,
       FF, "ROOT[M[G[] F[x n]]]", true},
      {"moves into each other: neither is lost", "ROOT[M[F[a] G[b]]]", "ROOT[M[G[b F[a]]]]", "ROOT[M[F[a G[b]]]]", false,
       FF, "ROOT[M[G[b F[a]]]]", true},
      // A deleted folder comes back for a change inside it only when that change ends there.
      {"server moved a node out and deleted its folder, local rename", "ROOT[M[F[a] G[]]]", "ROOT[M[G[a]]]",
       "ROOT[M[F[a=L] G[]]]", false, IE, "ROOT[M[G[a=L]]]", true},
      {"local moved a node out and deleted its folder, server rename", "ROOT[M[F[a] G[]]]", "ROOT[M[F[a=T] G[]]]",
       "ROOT[M[G[a]]]", false, FF, "ROOT[M[G[a=T]]]", true},
      {"the same, the folder nested", "ROOT[M[F[E[a]] G[]]]", "ROOT[M[G[a]]]", "ROOT[M[F[E[a=L]] G[]]]", false, FF,
       "ROOT[M[G[a=L]]]", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    // MergeInput takes theirs, base, mine, union_only: a different order from the row's fields.
    MergeInput in{parse_tree(r.theirs), parse_tree(r.base), parse_tree(r.mine), r.union_only};
    BookmarkNode out;
    merge(in, out, r.kind);
    // Besides matching expected, every result must hold each guid only once, with a fresh counter
    // per row.
    EXPECT_EQ(normal(r.expected), print_tree(out));
    std::map<std::string, int> seen;
    EXPECT_FALSE(has_duplicate_guid(out, seen));

    BookmarkNode literal;
    // With its flag false the oracle must differ from expected on mend rows and match on every
    // other row, so a wrong mend flag fails the test too.
    oracle::merge(in, literal, {r.kind, false});
    if (r.mend)
      EXPECT_NE(normal(r.expected), print_tree(literal));
    else
      EXPECT_EQ(normal(r.expected), print_tree(literal));
  }
}

TEST(TreeMerge, CrossEditionMerge) {
  // Each row gives the browser's tree, the snapshot's tree and the expected outcome of
  // cross_edition_merge, always run as Firefox.
  const struct {
    const char* why;
    const char* browser;
    const char* snapshot;
    const char* expected;
  } rows[] = {
      {"browser queries first, then the snapshot's menu; toolbar from the snapshot",
       "ROOT[BOOKMARK_MENU[q1:q@place:a old F[z]] BOOKMARK_TOOLBAR[t1 t2]]",
       "ROOT[BOOKMARK_MENU[G[x] b] BOOKMARK_TOOLBAR[t3]]",
       "ROOT[BOOKMARK_MENU[q1:q@place:a G[x] b] BOOKMARK_TOOLBAR[t3]]"},
      {"a query in both with the same address stays once, in the browser's place",
       "ROOT[BOOKMARK_MENU[a q1:q@place:a]]", "ROOT[BOOKMARK_MENU[q2:q@place:a b]]",
       "ROOT[BOOKMARK_MENU[q1:q@place:a b]]"},
      {"the same query inside a snapshot folder is not copied a second time",
       "ROOT[BOOKMARK_MENU[q1:q@place:a]]", "ROOT[BOOKMARK_MENU[F[q1:q=Moved@place:b x]]]",
       "ROOT[BOOKMARK_MENU[q1:q=Moved@place:b F[x]]]"},
      {"separators collapse", "ROOT[BOOKMARK_MENU[]]", "ROOT[BOOKMARK_MENU[s1:s s2:s a s3:s]]",
       "ROOT[BOOKMARK_MENU[s1:s a]]"},
      {"notes and unfiled come from the snapshot", "ROOT[BOOKMARK_NOTES[n1:n] BOOKMARK_UNFILED[u]]",
       "ROOT[BOOKMARK_NOTES[n2:n] BOOKMARK_UNFILED[v]]", "ROOT[BOOKMARK_NOTES[n2:n] BOOKMARK_UNFILED[v]]"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    BookmarkNode out;
    // Per the rows: the browser's queries lead the menu, a query whose url also appears in the
    // snapshot is kept once in the browser's place, runs of separators collapse and a trailing one
    // goes, and toolbar, notes and unfiled come from the snapshot.
    cross_edition_merge(parse_tree(r.browser), parse_tree(r.snapshot), out, FF);
    EXPECT_EQ(normal(r.expected), print_tree(out));
  }
}
