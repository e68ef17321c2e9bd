// Seeded random trees and edits on both sides: the library against the plain transcription, and
// the merge's safety properties.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "core/bookmarks/bookmark_xml.h"
#include "core/bookmarks/merge_check.h"
#include "core/bookmarks/tree_merge.h"
#include "tests/bookmarks/merge_oracle.h"
#include "tests/bookmarks/tree_gen.h"
#include "tests/support/node_difference.h"

using namespace Core_Bookmarks;

namespace {

using rq_test::node_difference;

// Returns an empty string when two change lists agree, otherwise a short note on the first entry
// that differs: the lengths, a mismatched kind, parent or guid, or a node field difference.
std::string list_difference(const ChangeList& a, const ChangeList& b) {
  if (a.size() != b.size()) return "lengths " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind || a[i].parent_guid != b[i].parent_guid || a[i].node.guid != b[i].node.guid)
      return "entry " + std::to_string(i);
    if (a[i].kind == ChangeDelete) continue;  // only the guid of a deletion counts
    BookmarkNode x = a[i].node, y = b[i].node;
    // The comma expression clears both copies' children, so two moves compare on the node's fields
    // and index alone.
    if (a[i].kind == ChangeMove) x.children.clear(), y.children.clear();  // a move carries the node's place only
    const std::string d = node_difference(x, y);
    if (!d.empty()) return "entry " + std::to_string(i) + ": " + d;
  }
  return std::string();
}

using Index = std::map<std::string, const BookmarkNode*>;

// False when a guid occurs twice.
bool index_tree(const BookmarkNode& n, Index& out) {
  for (const BookmarkNode& c : n.children) {
    if (!out.emplace(c.guid, &c).second) return false;
    if (!index_tree(c, out)) return false;
  }
  return true;
}

// Fields a user edits; index, children and icon are ignored, so a reorder or move never counts as
// an edit here.
bool same_user_fields(const BookmarkNode& a, const BookmarkNode& b) {
  return a.type == b.type && a.name == b.name && a.url == b.url && a.description == b.description;
}

struct Scenario {
  BookmarkNode base, theirs, mine;
  bool union_only = false;
  int kind = ClientFirefox;
  std::string label;
};

// Draws every random choice from one generator in a fixed order, so a seed always yields the same
// scenario: 15 to 74 nodes, depth 2 to 4, a union one time in five, and 1 to 8 edits per side.
Scenario make_scenario(uint64_t seed, int kind) {
  std::mt19937_64 rng(seed);
  Scenario s;
  s.kind = kind;
  rqtest::TreeShape shape;
  shape.nodes = 15 + rng() % 60;
  shape.max_depth = 2 + static_cast<int>(rng() % 3);
  s.base = rqtest::random_tree(rng, shape);
  s.union_only = rng() % 5 == 0;
  // A union merge combines local edits with the snapshot itself.
  s.theirs = s.union_only ? s.base : rqtest::random_edits(s.base, rng, 1 + static_cast<int>(rng() % 8), "t");
  s.mine = rqtest::random_edits(s.base, rng, 1 + static_cast<int>(rng() % 8), "m");
  // The favourites folder holds no queries, feeds or separators.
  if (kind == ClientIE) prune_ie_kinds(s.mine.children);
  s.label = "seed " + std::to_string(seed) + (kind == ClientIE ? " IE" : " Firefox") + (s.union_only ? " union" : "");
  return s;
}

// What the merge must guarantee: the result reads back, no guid twice, every addition and every
// node both sides kept is there, and an edit of one side survives (mine where both edited).
std::vector<std::string> safety_violations(const Scenario& s, const BookmarkNode& out) {
  std::vector<std::string> found;
  std::string text;
  to_xml_text(out, text);
  BookmarkNode back;
  if (!from_xml_text(text, back)) found.push_back("unreadable");

  Index result, base, theirs, mine;
  if (!index_tree(out, result)) found.push_back("duplicate");
  // The results for the inputs are ignored; only the merged tree's duplicates are reported.
  index_tree(s.base, base);
  index_tree(s.theirs, theirs);
  index_tree(s.mine, mine);

  // An added guid is one found in a side but not in base; each must appear in the result.
  for (const Index* side : {&theirs, &mine})
    for (const auto& entry : *side)
      if (!base.count(entry.first) && !result.count(entry.first)) found.push_back("added lost: " + entry.first);
  // A guid present in both theirs and mine must survive, whether or not it existed in base.
  for (const auto& entry : theirs)
    if (mine.count(entry.first) && !result.count(entry.first)) found.push_back("kept lost: " + entry.first);

  for (const auto& [guid, b] : base) {
    const auto t = theirs.find(guid), m = mine.find(guid);
    const bool their_edit = t != theirs.end() && !same_user_fields(*t->second, *b);
    const bool my_edit = m != mine.end() && !same_user_fields(*m->second, *b);
    if (!their_edit && !my_edit) continue;
    const auto r = result.find(guid);
    // When mine edited the node its fields are wanted, otherwise theirs; e.g. theirs renames a to
    // T and mine leaves it alone, so the result must read T.
    const BookmarkNode& want = my_edit ? *m->second : *t->second;
    // An edited node must exist in the result even if the other side deleted it.
    if (r == result.end())
      found.push_back("edited lost: " + guid);
    else if (!same_user_fields(want, *r->second))
      found.push_back("edit lost: " + guid);
  }
  return found;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += s + "; ";
  return out;
}

// Gives one guid to a second node somewhere, to run the lookups' many-holders paths.
void duplicate_a_guid(BookmarkNode& tree, std::mt19937_64& rng) {
  std::vector<BookmarkNode*> all;
  std::function<void(BookmarkNode&)> collect = [&](BookmarkNode& n) {
    for (BookmarkNode& c : n.children) {
      if (!c.is_special_root()) all.push_back(&c);
      collect(c);
    }
  };
  collect(tree);
  if (all.size() < 2) return;
  BookmarkNode* a = all[rng() % all.size()];
  BookmarkNode* b = all[rng() % all.size()];
  b->guid = a->guid;
}

}  // namespace

TEST(MergeRandom, MatchesThePlainAlgorithmAndIsSafe) {
  for (int kind : {ClientFirefox, ClientIE}) {
    for (uint64_t seed = 1; seed <= 600; ++seed) {
      // Seeds are spread by 7919 and offset by the edition, so the two editions never share a
      // scenario.
      const Scenario s = make_scenario(seed * 7919 + static_cast<uint64_t>(kind), kind);
      SCOPED_TRACE(s.label);
      MergeInput in{s.theirs, s.base, s.mine, s.union_only};
      BookmarkNode fast, plain;
      merge(in, fast, kind);
      // oracle::merge with its flag true must give the same tree as merge.
      oracle::merge(in, plain, {kind, true});
      ASSERT_EQ("", node_difference(plain, fast)) << "base " << rqtest::print_tree(s.base) << "\ntheirs "
                                             << rqtest::print_tree(s.theirs) << "\nmine "
                                             << rqtest::print_tree(s.mine);
      // The check a sync runs before committing lets every sound merge through.
      ASSERT_EQ("", merge_fault(s.theirs, s.base, s.mine, s.union_only, fast, kind))
          << "base " << rqtest::print_tree(s.base) << "\ntheirs " << rqtest::print_tree(s.theirs) << "\nmine "
          << rqtest::print_tree(s.mine) << "\nresult " << rqtest::print_tree(fast);
      const std::vector<std::string> violations = safety_violations(s, fast);
      if (!violations.empty()) {
        ADD_FAILURE() << joined(violations) << "\nbase " << rqtest::print_tree(s.base) << "\ntheirs " << rqtest::print_tree(s.theirs)
                      << "\nmine " << rqtest::print_tree(s.mine) << "\nresult " << rqtest::print_tree(fast);
        // After the first violating scenario the test stops, leaving both loops, so one failure is
        // reported in full.
        return;
      }
    }
  }
}

TEST(MergeRandom, BuildingBlocksMatchThePlainAlgorithm) {
  for (int kind : {ClientFirefox, ClientIE}) {
    for (uint64_t seed = 1; seed <= 300; ++seed) {
      Scenario s = make_scenario(seed * 104729 + static_cast<uint64_t>(kind), kind);
      // A generator separate from the scenario's, seeded with the plain seed, decides whether mine
      // or base receives the duplicate and which nodes share it.
      std::mt19937_64 rng(seed);
      // Every third scenario holds a duplicated guid somewhere.
      if (seed % 3 == 0) duplicate_a_guid(rng() % 2 ? s.mine : s.base, rng);
      SCOPED_TRACE(s.label);

      // Each block is checked on two pairs: mine against base, and theirs against mine.
      for (const auto& [a, b] : {std::make_pair(&s.mine, &s.base), std::make_pair(&s.theirs, &s.mine)}) {
        EXPECT_EQ(oracle::trees_equal(*a, *b, kind), trees_equal(*a, *b, kind));
        EXPECT_EQ(oracle::ie_trees_equal(*a, *b, kind), ie_trees_equal(*a, *b, kind));
        ChangeList fast, plain;
        diff(*a, *b, fast, kind);
        oracle::diff(*a, *b, plain, kind);
        ASSERT_EQ("", list_difference(plain, fast)) << "diff";
        // move_list runs on the same lists diff just filled, and both are compared again.
        move_list(*a, *b, fast);
        oracle::move_list(*a, *b, plain);
        ASSERT_EQ("", list_difference(plain, fast)) << "move_list";
      }
      // The self-comparison runs only on seeds with no duplicated guid.
      if (seed % 3 != 0) {
        EXPECT_TRUE(trees_equal(s.mine, s.mine, kind));
      }

      ChangeList changes;
      diff(s.mine, s.base, changes, kind);
      BookmarkNode fast = s.base, plain = s.base;
      // Deletions first, then additions and updates, in both the library and the oracle.
      for (int phase : {3, 2}) {
        apply_changes(fast, changes, phase);
        oracle::apply_changes(plain, changes, phase, nullptr, true);
      }
      ASSERT_EQ("", node_difference(plain, fast)) << "apply_changes";

      // mine's order is laid onto a copy of theirs in both implementations.
      BookmarkNode ordered_fast = s.theirs, ordered_plain = s.theirs;
      adopt_order(s.mine, ordered_fast);
      oracle::adopt_order(s.mine, ordered_plain, true);
      ASSERT_EQ("", node_difference(ordered_plain, ordered_fast)) << "adopt_order";

      MergeInput in{s.theirs, s.base, s.mine, s.union_only};
      BookmarkNode merged_fast, merged_plain;
      merge(in, merged_fast, kind);
      oracle::merge(in, merged_plain, {kind, true});
      ASSERT_EQ("", node_difference(merged_plain, merged_fast)) << "merge";
    }
  }
}

// The same checks find the faults of the algorithm as first written, so they can fail.
TEST(MergeRandom, SafetyChecksCatchTheUnmendedAlgorithm) {
  // Counts each violation kind, and how many results merge_fault stopped, across all scenarios
  // merged by oracle::merge with its flag false.
  std::map<std::string, int> kinds;
  for (int kind : {ClientFirefox, ClientIE}) {
    for (uint64_t seed = 1; seed <= 600; ++seed) {
      const Scenario s = make_scenario(seed * 7919 + static_cast<uint64_t>(kind), kind);
      MergeInput in{s.theirs, s.base, s.mine, s.union_only};
      BookmarkNode literal;
      oracle::merge(in, literal, {kind, false});
      bool doubled = false;
      for (const std::string& v : safety_violations(s, literal)) {
        // "edit lost: g" counts as "edit lost"; "duplicate" has no colon and counts under its
        // whole text.
        ++kinds[v.substr(0, v.find(':'))];
        doubled = doubled || v.rfind("duplicate", 0) == 0;
      }
      // A sync's own check stops every merge that doubled a node.
      const std::string fault = merge_fault(s.theirs, s.base, s.mine, s.union_only, literal, kind);
      if (doubled) {
        // Every result holding a guid twice must be reported by merge_fault with "twice".
        EXPECT_NE(fault.find("twice"), std::string::npos) << s.label;
      }
      if (!fault.empty()) ++kinds["stopped"];
    }
  }
  // Each kind must occur at least once, so these checks are shown able to fail.
  EXPECT_GT(kinds["stopped"], 0);
  EXPECT_GT(kinds["duplicate"], 0);
  EXPECT_GT(kinds["edit lost"], 0);
  EXPECT_GT(kinds["added lost"], 0);
}

// Diffs one random edit of a default-shaped tree against it and rebuilds the edited tree from base
// with both phases and adopt_order.
TEST(MergeRandom, AppliedDiffReproducesTheNewTree) {
  // Without interference from another side, a diff applied to the old tree gives the new one,
  // whatever the edits (moves across folders included), apart from the order, which moves fix.
  for (uint64_t seed = 1; seed <= 300; ++seed) {
    std::mt19937_64 rng(seed);
    rqtest::TreeShape shape;
    const BookmarkNode base = rqtest::random_tree(rng, shape);
    const BookmarkNode edited = rqtest::random_edits(base, rng, 6, "e");
    ChangeList changes;
    diff(edited, base, changes, ClientFirefox);
    BookmarkNode t = base;
    apply_changes(t, changes, 3);
    apply_changes(t, changes, 2);
    adopt_order(edited, t);
    EXPECT_TRUE(trees_equal(edited, t, ClientIE)) << "seed " << seed;
    Index seen;
    // The rebuilt tree must also hold each guid once.
    EXPECT_TRUE(index_tree(t, seen)) << "seed " << seed;
  }
}

TEST(MergeRandom, LongFoldersMatchThePlainAlgorithm) {
  // Folders long enough to reorder through the work tree's order tree, with many moves each.
  for (int kind : {ClientFirefox, ClientIE}) {
    for (uint64_t seed = 1; seed <= 8; ++seed) {
      std::mt19937_64 rng(seed * 31 + static_cast<uint64_t>(kind));
      rqtest::TreeShape shape;
      shape.nodes = 40;
      // One folder of 1100 to 1699 nodes, edited 5 to 44 times per side, exercises long reorders.
      shape.flat_folder = 1100 + rng() % 600;
      Scenario s;
      s.base = rqtest::random_tree(rng, shape);
      s.theirs = rqtest::random_edits(s.base, rng, 5 + static_cast<int>(rng() % 40), "t");
      s.mine = rqtest::random_edits(s.base, rng, 5 + static_cast<int>(rng() % 40), "m");
      if (kind == ClientIE) prune_ie_kinds(s.mine.children);
      SCOPED_TRACE("seed " + std::to_string(seed) + (kind == ClientIE ? " IE" : " Firefox"));

      // Union is always off here, so both sides' edits count.
      MergeInput in{s.theirs, s.base, s.mine, false};
      BookmarkNode fast, plain;
      merge(in, fast, kind);
      oracle::merge(in, plain, {kind, true});
      ASSERT_EQ("", node_difference(plain, fast)) << "merge";
      EXPECT_EQ("", joined(safety_violations(s, fast)));

      BookmarkNode ordered_fast = s.base, ordered_plain = s.base;
      adopt_order(s.mine, ordered_fast);
      oracle::adopt_order(s.mine, ordered_plain, true);
      ASSERT_EQ("", node_difference(ordered_plain, ordered_fast)) << "adopt_order";
    }
  }
}
