/*
 * A reference merge for bookmark trees. diff turns a new tree into add/update, ensure-folder and
 * delete entries against an old tree, and move_list turns one tree's child order into move entries
 * against another. apply_changes applies only the entries of one phase (2 ensure and add/update, 3
 * delete, 4 move). merge starts from the base, diffs both sides against it and then applies
 * deletes, then adds, then the removal of empty brought-back folders, then moves. The pointer
 * g_brought_back is set only around merge's phase-2 calls, and then only when mended is on.
 */
#include "tests/bookmarks/merge_oracle.h"

#include <utility>

namespace oracle {

using namespace Core_Bookmarks;

namespace {

// These are the kinds the IE comparison ignores and that diff_walk does not report as deleted for
// ClientIE.
bool pruned_kind(const BookmarkNode& n) {
  return n.type == TypeQuery || n.type == TypeFeed || n.type == TypeSeparator;
}

// Folders are pruned before they are copied into kept, so the pruning reaches every depth; the
// list is then replaced by the pruned copy.
void prune(std::vector<BookmarkNode>& list) {
  std::vector<BookmarkNode> kept;
  for (BookmarkNode& c : list) {
    if (pruned_kind(c)) continue;
    if (c.type == TypeFolder) prune(c.children);
    kept.push_back(c);
  }
  list = kept;
}

// A linear search that returns the first match when guids repeat in a list.
const BookmarkNode* first_with(const std::vector<BookmarkNode>& list, const std::string& guid) {
  for (const BookmarkNode& c : list)
    if (c.guid == guid) return &c;
  return nullptr;
}

// Used where only the node's own fields may travel: ensure entries, and nodes whose children are
// merged one by one.
BookmarkNode without_children(const BookmarkNode& n) {
  BookmarkNode copy = n;
  copy.children.clear();
  return copy;
}

// path holds the chain from the new tree's root down to n. Nodes are matched only among direct
// children, so a node moved to another parent yields a delete under its old parent and an add
// under its new one. With q null the whole subtree is emitted as adds.
void diff_walk(const BookmarkNode& n, const BookmarkNode* o, std::vector<const BookmarkNode*>& path,
               ChangeList& out, int kind) {
  if (o) {
    for (const BookmarkNode& c : o->children) {
      if (kind == ClientIE && (pruned_kind(c) || c.is_special_root())) continue;
      if (!n.find_child(c.guid)) out.push_back({ChangeDelete, c, o->guid});
    }
  }
  for (const BookmarkNode& p : n.children) {
    const BookmarkNode* q = o ? o->find_child(p.guid) : nullptr;
    // Example: R > F > B, with F unchanged and B new. At B, path is [R, F], so the entries are
    // Ensure R (parent ""), Ensure F (parent R), then AddOrUpdate B (parent F).
    if (!(q && fields_equal(p, *q, kind))) {
      for (size_t k = 0; k < path.size(); ++k)
        out.push_back({ChangeEnsureFolder, without_children(*path[k]), k == 0 ? std::string() : path[k - 1]->guid});
      out.push_back({ChangeAddOrUpdate, p, n.guid});
    }
    path.push_back(&p);
    diff_walk(p, q, path, out, kind);
    path.pop_back();
  }
}

// i counts only the children of a that b also has, but pos is the index in b's full list. Example:
// a = [X, Y] and b = [Z, X, Y] give Move X to 0 and Move Y to 1.
void move_walk(const BookmarkNode& a, const BookmarkNode& b, ChangeList& out) {
  int i = 0;
  for (const BookmarkNode& c : a.children) {
    size_t pos = 0;
    const BookmarkNode* found = b.find_child(c.guid, &pos);
    if (!found) continue;
    if (static_cast<size_t>(i) != pos) {
      TreeChange m{ChangeMove, c, b.guid};
      m.node.index = i;
      out.push_back(m);
    }
    ++i;
    move_walk(c, *found, out);
  }
}

// The parent of the node find_by_guid would yield, or null.
BookmarkNode* parent_of(BookmarkNode& tree, const std::string& guid) {
  // Takes a non-const tree so that callers can edit the result; each child is tested before its
  // subtree is searched.
  for (BookmarkNode& c : tree.children) {
    if (c.guid == guid) return &tree;
    if (BookmarkNode* p = parent_of(c, guid)) return p;
  }
  return nullptr;
}

// Compares addresses, so it asks whether inner is outer itself or lies inside its subtree. It
// keeps a node from being moved under its own descendant.
bool within(const BookmarkNode& outer, const BookmarkNode* inner) {
  if (&outer == inner) return true;
  for (const BookmarkNode& c : outer.children)
    if (within(c, inner)) return true;
  return false;
}

// These are exactly the fields that update writes; guid, index, iconfile and children are not
// compared.
bool same_written_fields(const BookmarkNode& a, const BookmarkNode& b) {
  return a.name == b.name && a.type == b.type && a.description == b.description && a.tag == b.tag &&
         a.keyword == b.keyword && a.url == b.url && a.feedurl == b.feedurl && a.created == b.created &&
         a.modified == b.modified;
}

// When mended, a node whose written fields equal the base's was not edited by the entry's side, so
// the other side's edit already in x is kept. This happens when an entry exists only because its
// side moved the node. Without mended, the entry applied last wins.
void update(BookmarkNode& x, const BookmarkNode& n, const BookmarkNode* base, bool mended) {
  if (mended && base) {
    const BookmarkNode* b = find_by_guid(*base, n.guid);
    if (b && same_written_fields(*b, n)) return;
  }
  x.name = n.name;
  x.type = n.type;
  x.description = n.description;
  x.tag = n.tag;
  x.keyword = n.keyword;
  x.url = n.url;
  x.feedurl = n.feedurl;
  x.created = n.created;
  x.modified = n.modified;
}

// Copies base because parent_of needs a mutable tree. The root counts as moved only if the entry
// names any parent.
bool moved_by_entry(const BookmarkNode& base, const std::string& guid, const std::string& parent_guid) {
  if (guid == kGuidRoot) return !parent_guid.empty();
  BookmarkNode copy = base;
  const BookmarkNode* p = parent_of(copy, guid);
  return !p || p->guid != parent_guid;
}

// Children already present anywhere in the tree, the part just added included, are skipped. This
// keeps their current place and never duplicates a guid.
void append_new_parts(BookmarkNode& tree, BookmarkNode& parent, const BookmarkNode& n) {
  parent.children.push_back(without_children(n));
  BookmarkNode& added = parent.children.back();
  for (const BookmarkNode& c : n.children)
    if (!find_by_guid(tree, c.guid)) append_new_parts(tree, added, c);
}

}  // namespace

// Only the children are compared here, not a and b themselves. Order is ignored because each child
// is looked up by guid. The check runs both ways, and only the second loop recurses.
bool ie_trees_equal(const BookmarkNode& a, const BookmarkNode& b, int kind) {
  std::vector<BookmarkNode> la = a.children, lb = b.children;
  prune(la);
  prune(lb);
  if (la.size() != lb.size()) return false;
  for (const BookmarkNode& x : lb) {
    const BookmarkNode* y = first_with(la, x.guid);
    if (!y || !fields_equal(x, *y, kind)) return false;
  }
  for (const BookmarkNode& x : la) {
    const BookmarkNode* y = first_with(lb, x.guid);
    if (!y || !fields_equal(x, *y, kind) || !oracle::ie_trees_equal(x, *y, kind)) return false;
  }
  return true;
}

bool trees_equal(const BookmarkNode& a, const BookmarkNode& b, int kind) {
  // For the IE kind the roots' own fields are compared as well, since ie_trees_equal covers only
  // children.
  if (kind == ClientIE) return fields_equal(a, b, kind) && oracle::ie_trees_equal(b, a, kind);
  return strict_trees_equal(b, a, kind);
}

// A changed root is emitted with an empty parent guid. Seeding path with the root makes every
// ensure chain start at the root.
void diff(const BookmarkNode& new_tree, const BookmarkNode& old_tree, ChangeList& out, int kind) {
  out.clear();
  if (!fields_equal(old_tree, new_tree, kind)) out.push_back({ChangeAddOrUpdate, new_tree, std::string()});
  std::vector<const BookmarkNode*> path{&new_tree};
  diff_walk(new_tree, &old_tree, path, out, kind);
}

// Gives the moves that would impose ordered's child order on other.
void move_list(const BookmarkNode& ordered, const BookmarkNode& other, ChangeList& out) {
  out.clear();
  move_walk(ordered, other, out);
}

namespace {
// Folders a merge's ensure entries appended, in order (see merge below).
std::vector<std::string>* g_brought_back = nullptr;
}  // namespace

// Each call acts only on the entries of its phase and ignores the rest. Entries run in list order,
// so the ensure entries that diff emits come before the add they prepare.
void apply_changes(BookmarkNode& tree, const ChangeList& changes, int phase, const BookmarkNode* base, bool mended) {
  for (const TreeChange& e : changes) {
    const std::string& guid = e.node.guid;
    // When mended, a folder that already exists anywhere, for instance one the other side moved,
    // is not recreated under its old parent.
    if (phase == 2 && e.kind == ChangeEnsureFolder) {
      BookmarkNode* parent = find_by_guid(tree, e.parent_guid);
      if (!parent || parent->find_child(guid)) continue;
      if (mended && find_by_guid(tree, guid)) continue;
      parent->children.push_back(without_children(e.node));
      if (g_brought_back) g_brought_back->push_back(guid);
    } else if (phase == 2 && e.kind == ChangeAddOrUpdate) {
      // An entry whose parent is not in the tree is dropped.
      BookmarkNode* parent = find_by_guid(tree, e.parent_guid);
      if (!parent) continue;
      // An existing child keeps its own children; only its written fields change.
      if (BookmarkNode* x = parent->find_child(guid)) {
        update(*x, e.node, base, mended);
        continue;
      }
      // Without mended, the node is appended with its whole subtree even if its guid already lives
      // elsewhere in the tree.
      if (!mended) {
        parent->children.push_back(e.node);
        continue;
      }
      BookmarkNode* y = find_by_guid(tree, guid);
      if (!y) {
        append_new_parts(tree, *parent, e.node);
        continue;
      }
      // The node is moved only if the base shows that the entry's side moved it and the target
      // parent is not inside it; otherwise only its fields are updated where it stands.
      if (base && moved_by_entry(*base, guid, e.parent_guid) && !within(*y, parent)) {
        BookmarkNode* old_parent = parent_of(tree, guid);
        size_t pos = 0;
        old_parent->find_child(guid, &pos);
        BookmarkNode taken = std::move(old_parent->children[pos]);
        old_parent->children.erase(old_parent->children.begin() + static_cast<std::ptrdiff_t>(pos));
        // The erase shifts elements of old_parent's child list, which can leave the earlier parent
        // pointer aimed at the wrong node, so the parent is looked up again.
        parent = find_by_guid(tree, e.parent_guid);
        parent->children.push_back(std::move(taken));
        y = &parent->children.back();
      }
      update(*y, e.node, base, mended);
    } else if (phase == 3 && e.kind == ChangeDelete) {
      // Erasing a child removes its whole subtree; a parent or child that is already gone leaves
      // nothing to do.
      BookmarkNode* parent = find_by_guid(tree, e.parent_guid);
      if (!parent) continue;
      size_t pos = 0;
      if (parent->find_child(guid, &pos))
        parent->children.erase(parent->children.begin() + static_cast<std::ptrdiff_t>(pos));
    } else if (phase == 4 && e.kind == ChangeMove) {
      BookmarkNode* parent = find_by_guid(tree, e.parent_guid);
      if (!parent) continue;
      size_t upos = 0;
      if (!parent->find_child(guid, &upos)) continue;
      const long pos = static_cast<long>(upos);
      const long t = e.node.index;
      // A node sitting one past its target index stays put. Example: in [Z, X, Y], moving X to 0
      // (pos 1) and Y to 1 (pos 2) both do nothing.
      if (pos == t + 1) continue;
      // With mended the merged node keeps its children and fields and takes only the new index;
      // without it, the ordering side's copy replaces it.
      BookmarkNode moved = mended ? std::move(parent->children[upos]) : e.node;
      if (mended) moved.index = e.node.index;
      parent->children.erase(parent->children.begin() + pos);
      // Example: pos 5 and t 1 erase at 5 and insert at 2; pos 0 and t 3 insert at 3 in the
      // shortened list. The result is then clamped to 0..size.
      long to = t + 1 < pos ? t + 1 : t;
      if (to < 0) to = 0;
      if (to > static_cast<long>(parent->children.size())) to = static_cast<long>(parent->children.size());
      parent->children.insert(parent->children.begin() + to, std::move(moved));
    }
  }
}

// Theirs is applied before mine in every phase, so in an unmended update mine's fields land last.
// union_only skips deletes entirely, and for ClientIE only theirs' order is applied.
void merge(const MergeInput& input, BookmarkNode& out, const Options& options) {
  out = input.base;
  ChangeList s, r;
  oracle::diff(input.mine, out, s, options.kind);
  oracle::diff(input.theirs, out, r, options.kind);
  // base is passed only when mended, which enables the base checks in update and in
  // moved_by_entry.
  const BookmarkNode* base = options.mended ? &input.base : nullptr;
  if (!input.union_only) {
    oracle::apply_changes(out, r, 3, base, options.mended);
    oracle::apply_changes(out, s, 3, base, options.mended);
  }
  std::vector<std::string> brought_back;
  // Set only around the phase-2 calls and cleared afterwards, so apply_changes records nothing
  // outside a merge.
  if (options.mended) g_brought_back = &brought_back;
  oracle::apply_changes(out, r, 2, base, options.mended);
  oracle::apply_changes(out, s, 2, base, options.mended);
  g_brought_back = nullptr;
  // A folder brought back only as a path, left empty: deleted again, the deepest first.
  for (auto it = brought_back.rbegin(); it != brought_back.rend(); ++it) {
    BookmarkNode* f = find_by_guid(out, *it);
    // A folder that has gained children since it was brought back is kept.
    if (!f || !f->children.empty()) continue;
    BookmarkNode* parent = parent_of(out, *it);
    size_t pos = 0;
    if (parent && parent->find_child(*it, &pos)) parent->children.erase(parent->children.begin() + static_cast<std::ptrdiff_t>(pos));
  }
  ChangeList r_moves, s_moves;
  // The move lists are computed against the merged tree, after deletes and adds, so they refer to
  // nodes that are really there.
  oracle::move_list(input.theirs, out, r_moves);
  oracle::move_list(input.mine, out, s_moves);
  oracle::apply_changes(out, r_moves, 4, base, options.mended);
  if (options.kind != ClientIE) oracle::apply_changes(out, s_moves, 4, base, options.mended);
}

// Puts the tree's shared children into source's order, with no base because this runs outside a
// merge.
void adopt_order(const BookmarkNode& source, BookmarkNode& tree, bool mended) {
  ChangeList moves;
  oracle::move_list(source, tree, moves);
  oracle::apply_changes(tree, moves, 4, nullptr, mended);
}

}  // namespace oracle
