#include "core/bookmarks/tree_merge.h"

#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/bookmarks/guid_positions.h"
#include "core/bookmarks/work_tree.h"

namespace Core_Bookmarks {
namespace {

const std::string kNoGuid;

// One change, pointing at nodes and guids that outlive it instead of holding copies.
struct Entry {
  int kind = 0;
  const BookmarkNode* node = nullptr;  // kind 1: only its fields count
  const std::string* parent = &kNoGuid;
  int index = 0;  // kind 4: target position
};
using Entries = std::vector<Entry>;

BookmarkNode fields_copy(const BookmarkNode& n) {
  BookmarkNode f(n.guid, n.type);
  f.name = n.name;
  f.description = n.description;
  f.tag = n.tag;
  f.keyword = n.keyword;
  f.url = n.url;
  f.feedurl = n.feedurl;
  f.iconfile = n.iconfile;
  f.created = n.created;
  f.modified = n.modified;
  f.index = n.index;
  return f;
}

// The fields an add-or-update entry writes over an existing node.
bool same_written_fields(const BookmarkNode& a, const BookmarkNode& b) {
  return a.name == b.name && a.type == b.type && a.description == b.description && a.tag == b.tag &&
         a.keyword == b.keyword && a.url == b.url && a.feedurl == b.feedurl && a.created == b.created &&
         a.modified == b.modified;
}

void write_fields(BookmarkNode& target, const BookmarkNode& source) {
  target.name = source.name;
  target.type = source.type;
  target.description = source.description;
  target.tag = source.tag;
  target.keyword = source.keyword;
  target.url = source.url;
  target.feedurl = source.feedurl;
  target.created = source.created;
  target.modified = source.modified;
}

GuidPositions positions_of(const BookmarkNode& n) {
  return GuidPositions(n.children.size(), [&](size_t i) { return std::string_view(n.children[i].guid); });
}

bool ie_skipped_on_delete(const BookmarkNode& c) {
  return c.type == TypeQuery || c.type == TypeFeed || c.type == TypeSeparator || c.is_special_root();
}

class Differ {
public:
  Differ(int kind, Entries& out) : kind_(kind), out_(out) {}

  void run(const BookmarkNode& new_tree, const BookmarkNode& old_tree) {
    out_.clear();
    if (!fields_equal(old_tree, new_tree, kind_)) out_.push_back({ChangeAddOrUpdate, &new_tree, &kNoGuid, 0});
    path_.assign(1, &new_tree);
    walk(new_tree, &old_tree);
  }

private:
  void walk(const BookmarkNode& n, const BookmarkNode* o) {
    // Each new child's counterpart among the old children, and which old children have one.
    std::vector<const BookmarkNode*> counterpart(n.children.size(), nullptr);
    if (o) {
      const GuidPositions in_old = positions_of(*o);
      std::vector<char> kept(o->children.size(), 0);
      for (size_t i = 0; i < n.children.size(); ++i) {
        const size_t at = in_old.find(n.children[i].guid);
        if (at == GuidPositions::npos) continue;
        counterpart[i] = &o->children[at];
        kept[at] = 1;
      }
      for (const BookmarkNode& c : o->children) {
        if (kind_ == ClientIE && ie_skipped_on_delete(c)) continue;
        // The first old child with this guid stands for all of them.
        if (!kept[in_old.find(c.guid)]) out_.push_back({ChangeDelete, &c, &o->guid, 0});
      }
    }
    for (size_t i = 0; i < n.children.size(); ++i) {
      const BookmarkNode& p = n.children[i];
      const BookmarkNode* q = counterpart[i];
      if (!q || !fields_equal(p, *q, kind_)) {
        for (size_t k = 0; k < path_.size(); ++k)
          out_.push_back({ChangeEnsureFolder, path_[k], k == 0 ? &kNoGuid : &path_[k - 1]->guid, 0});
        out_.push_back({ChangeAddOrUpdate, &p, &n.guid, 0});
      }
      path_.push_back(&p);
      walk(p, q);
      path_.pop_back();
    }
  }

  int kind_;
  Entries& out_;
  std::vector<const BookmarkNode*> path_;
};

void diff_entries(const BookmarkNode& new_tree, const BookmarkNode& old_tree, int kind, Entries& out) {
  Differ(kind, out).run(new_tree, old_tree);
}

// The other side of a move walk: a plain tree or a work tree.
struct PlainSide {
  using Handle = const BookmarkNode*;
  size_t count(Handle h) const { return h->children.size(); }
  std::string_view guid_at(Handle h, size_t i) const { return h->children[i].guid; }
  Handle child_at(Handle h, size_t i) const { return &h->children[i]; }
  const std::string* guid(Handle h) const { return &h->guid; }
};

struct WorkSide {
  using Handle = int;
  const WorkTree& tree;
  size_t count(Handle h) const { return tree.kids(h).size(); }
  std::string_view guid_at(Handle h, size_t i) const { return tree.fields(tree.kids(h)[i]).guid; }
  Handle child_at(Handle h, size_t i) const { return tree.kids(h)[i]; }
  const std::string* guid(Handle h) const { return &tree.fields(h).guid; }
};

template <class Side>
void move_walk(const BookmarkNode& a, typename Side::Handle b, const Side& side, Entries& out) {
  const GuidPositions in_b(side.count(b), [&](size_t i) { return side.guid_at(b, i); });
  int i = 0;
  for (const BookmarkNode& c : a.children) {
    const size_t pos = in_b.find(c.guid);
    if (pos == GuidPositions::npos) continue;
    if (static_cast<size_t>(i) != pos) out.push_back({ChangeMove, &c, side.guid(b), i});
    ++i;
    move_walk(c, side.child_at(b, pos), side, out);
  }
}

// Applies change entries to a work tree. With a base (inside a merge), a side that did not touch a
// node's fields never writes them back over the other side's edit, and a node the entry's side
// moved to another folder is moved there rather than copied.
class Applier {
public:
  // in_merge: the work tree was assigned the merge's base.
  Applier(WorkTree& tree, bool in_merge) : tree_(tree), in_merge_(in_merge) {}

  void run(const Entries& entries, int phase) {
    for (const Entry& e : entries) {
      if (phase == 2 && e.kind == ChangeEnsureFolder) ensure_folder(e);
      if (phase == 2 && e.kind == ChangeAddOrUpdate) add_or_update(e);
      if (phase == 3 && e.kind == ChangeDelete) remove(e);
      if (phase == 4 && e.kind == ChangeMove) move(e);
    }
  }

private:
  void ensure_folder(const Entry& e) {
    const int parent = tree_.find(*e.parent);
    if (parent == WorkTree::kNone || tree_.child(parent, e.node->guid) != WorkTree::kNone) return;
    // A folder that only moved elsewhere is there already: a second one would split its contents.
    if (tree_.exists(e.node->guid)) return;
    tree_.append_fields(parent, *e.node);
    if (in_merge_) brought_back_.push_back(e.node);
  }

public:
  // A deleted folder brought back only as the way to a change that then landed elsewhere (the
  // other side moved that node out) would stay behind empty: it goes again, the deepest first.
  void drop_empty_paths() {
    for (auto it = brought_back_.rbegin(); it != brought_back_.rend(); ++it) {
      const int id = tree_.find((*it)->guid);
      if (id != WorkTree::kNone && tree_.kids(id).empty()) tree_.remove(id);
    }
    brought_back_.clear();
  }

private:

  void add_or_update(const Entry& e) {
    const int parent = tree_.find(*e.parent);
    if (parent == WorkTree::kNone) return;
    const int here = tree_.child(parent, e.node->guid);
    if (here != WorkTree::kNone) {
      update(here, *e.node);
      return;
    }
    const int elsewhere = tree_.find(e.node->guid);
    if (elsewhere == WorkTree::kNone) {
      tree_.append_new_parts(parent, *e.node);
      return;
    }
    if (in_merge_ && moved_by_entry(e) && !tree_.contains(elsewhere, parent)) tree_.relocate(elsewhere, parent);
    update(elsewhere, *e.node);
  }

  bool moved_by_entry(const Entry& e) const {
    const BookmarkNode* was;
    const std::string* was_parent;
    return !tree_.original(e.node->guid, was, was_parent) || *was_parent != *e.parent;
  }

  void update(int id, const BookmarkNode& source) {
    if (in_merge_) {
      const BookmarkNode* was;
      const std::string* was_parent;
      if (tree_.original(source.guid, was, was_parent) && same_written_fields(*was, source)) return;
    }
    if (!same_written_fields(tree_.fields(id), source)) write_fields(tree_.writable_fields(id), source);
  }

  void remove(const Entry& e) {
    const int parent = tree_.find(*e.parent);
    if (parent == WorkTree::kNone) return;
    const int id = tree_.child(parent, e.node->guid);
    if (id != WorkTree::kNone) tree_.remove(id);
  }

  // The node in the tree changes place; its content (merged fields, sub-tree) stays its own.
  void move(const Entry& e) {
    const int parent = tree_.find(*e.parent);
    if (parent == WorkTree::kNone) return;
    const int id = tree_.child(parent, e.node->guid);
    if (id == WorkTree::kNone) return;
    const long pos = static_cast<long>(tree_.position(parent, id));
    const long t = e.index;
    if (pos == t + 1) return;
    const long to = t + 1 < pos ? t + 1 : t;
    tree_.reposition(parent, static_cast<size_t>(pos), static_cast<size_t>(to < 0 ? 0 : to));
    tree_.set_index(id, e.index);
  }

  WorkTree& tree_;
  bool in_merge_;
  std::vector<const BookmarkNode*> brought_back_;  // folders ensure_folder appended, in order
};

Entries entries_of(const ChangeList& changes) {
  Entries out;
  out.reserve(changes.size());
  for (const TreeChange& c : changes) out.push_back({c.kind, &c.node, &c.parent_guid, c.node.index});
  return out;
}

void to_change_list(const Entries& entries, ChangeList& out) {
  out.clear();
  out.reserve(entries.size());
  for (const Entry& e : entries) {
    TreeChange c;
    c.kind = e.kind;
    c.node = e.kind == ChangeAddOrUpdate ? *e.node : fields_copy(*e.node);
    if (e.kind == ChangeMove) c.node.index = e.index;
    c.parent_guid = *e.parent;
    out.push_back(std::move(c));
  }
}

// cross_edition_merge, step 2: what the browser keeps of its own tree, copied alone (the rest of
// the browser's tree is not copied only to be dropped).
void keep_browser_queries(const std::vector<BookmarkNode>& children, std::vector<BookmarkNode>& kept,
                          std::unordered_set<std::string>& query_urls) {
  for (const BookmarkNode& c : children) {
    if (c.guid == kGuidMenu) {
      kept.push_back(fields_copy(c));
      keep_browser_queries(c.children, kept.back().children, query_urls);
    } else if (c.is_special_root()) {
      kept.push_back(fields_copy(c));
    } else if (c.type == TypeQuery) {
      query_urls.insert(c.url);
      kept.push_back(c);
    }
  }
}

// Step 3: the snapshot without the queries the browser keeps.
void drop_kept_queries(std::vector<BookmarkNode>& children, const std::unordered_set<std::string>& query_urls) {
  size_t kept = 0;
  for (size_t i = 0; i < children.size(); ++i) {
    BookmarkNode& c = children[i];
    if (c.guid == kGuidMenu)
      drop_kept_queries(c.children, query_urls);
    else if (c.type == TypeQuery && query_urls.count(c.url))
      continue;
    if (kept != i) children[kept] = std::move(c);
    ++kept;
  }
  children.resize(kept);
}

}  // namespace

void diff(const BookmarkNode& new_tree, const BookmarkNode& old_tree, ChangeList& out, int kind) {
  Entries entries;
  diff_entries(new_tree, old_tree, kind, entries);
  to_change_list(entries, out);
}

void move_list(const BookmarkNode& ordered, const BookmarkNode& other, ChangeList& out) {
  Entries entries;
  move_walk(ordered, &other, PlainSide(), entries);
  to_change_list(entries, out);
}

void apply_changes(BookmarkNode& tree, const ChangeList& changes, int phase) {
  const Entries entries = entries_of(changes);
  WorkTree work;
  work.assign_taking(tree);
  Applier(work, false).run(entries, phase);
  work.extract(tree);
}

void merge(const BookmarkNode& theirs, const BookmarkNode& base, const BookmarkNode& mine, bool union_only,
           BookmarkNode& out, int kind) {
  WorkTree work;
  work.assign(base);
  Entries mine_changes, their_changes;
  diff_entries(mine, base, kind, mine_changes);
  diff_entries(theirs, base, kind, their_changes);

  Applier apply(work, true);
  if (!union_only) {
    apply.run(their_changes, 3);
    apply.run(mine_changes, 3);
  }
  apply.run(their_changes, 2);
  apply.run(mine_changes, 2);
  apply.drop_empty_paths();

  Entries their_moves, my_moves;
  const WorkSide side{work};
  move_walk(theirs, WorkTree::root(), side, their_moves);
  move_walk(mine, WorkTree::root(), side, my_moves);
  apply.run(their_moves, 4);
  // The favourites folder keeps no order of its own: only the Firefox edition's order counts.
  if (kind != ClientIE) apply.run(my_moves, 4);

  work.extract(out);
}

void merge(const MergeInput& input, BookmarkNode& out, int kind) {
  merge(input.theirs, input.base, input.mine, input.union_only, out, kind);
}

void adopt_order(const BookmarkNode& source, BookmarkNode& tree) {
  WorkTree work;
  work.assign_taking(tree);
  Entries moves;
  move_walk(source, WorkTree::root(), WorkSide{work}, moves);
  Applier(work, false).run(moves, 4);
  work.extract(tree);
}

void cross_edition_merge(const BookmarkNode& browser, const BookmarkNode& snapshot, BookmarkNode& out, int kind) {
  BookmarkNode kept = fields_copy(browser);
  std::unordered_set<std::string> query_urls;
  keep_browser_queries(browser.children, kept.children, query_urls);

  BookmarkNode q = snapshot;
  drop_kept_queries(q.children, query_urls);

  Entries changes;
  diff_entries(q, kept, kind, changes);
  // Only additions and updates are applied; the rest point into the tree about to move.
  Entries additions;
  for (const Entry& e : changes)
    if (e.kind == ChangeEnsureFolder || e.kind == ChangeAddOrUpdate) additions.push_back(e);

  WorkTree work;
  work.assign_taking(kept);
  Applier(work, false).run(additions, 2);
  work.extract(out);
  collapse_separators(out);
}

}  // namespace Core_Bookmarks
