/*
 * Keeps a bookmark tree editable by guid without rebuilding it: build numbers every node of the
 * assigned tree in pre-order into items_, links each folder to its child ids, and files every
 * non-root node in an open-addressing hash table of guid hashes. Lookups probe that table and fall
 * back to a tree walk only when a guid has several live holders. Edits change parent links and
 * kids lists, and a node's fields are copied only on the first write. A long sibling list that is
 * being reordered lives in a treap (order_) until order_settle writes it back, which every other
 * reader or writer of kids calls first. extract rebuilds a BookmarkNode tree and empties
 * everything.
 */
#include "core/bookmarks/work_tree.h"

#include <algorithm>
#include <utility>

#include "core/bookmarks/guid_positions.h"

namespace Core_Bookmarks {
namespace {

uint32_t hash_of(const std::string& guid) {
  // Folds the 64-bit hash into 32 bits by xoring its halves, so both halves affect the probe slot.
  const uint64_t h = guid_hash(guid);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

size_t count_nodes(const BookmarkNode& n) {
  size_t total = 1;
  for (const BookmarkNode& c : n.children) total += count_nodes(c);
  return total;
}

void copy_fields(const BookmarkNode& from, BookmarkNode& to) {
  to.guid = from.guid;
  to.type = from.type;
  to.name = from.name;
  to.description = from.description;
  to.tag = from.tag;
  to.keyword = from.keyword;
  to.url = from.url;
  to.feedurl = from.feedurl;
  to.iconfile = from.iconfile;
  to.created = from.created;
  to.modified = from.modified;
}

void move_fields(BookmarkNode& from, BookmarkNode& to) {
  to.guid = std::move(from.guid);
  to.type = from.type;
  to.name = std::move(from.name);
  to.description = std::move(from.description);
  to.tag = std::move(from.tag);
  to.keyword = std::move(from.keyword);
  to.url = std::move(from.url);
  to.feedurl = std::move(from.feedurl);
  to.iconfile = std::move(from.iconfile);
  to.created = from.created;
  to.modified = from.modified;
}

}  // namespace

void WorkTree::build(const BookmarkNode& tree, bool taking) {
  items_.clear();
  const size_t n = count_nodes(tree);
  // Leaves room for appended nodes so the vector seldom has to reallocate while items are added.
  items_.reserve(n + n / 8 + 16);
  size_t capacity = 64;
  while (capacity < 2 * n) capacity *= 2;
  table_.assign(capacity, Slot{0, kNone});
  table_used_ = 0;
  order_.clear();
  add_tree(kNone, tree, taking);
  // Ids below this count are the assigned tree's nodes, which original() relies on.
  original_count_ = items_.size();
}

void WorkTree::assign(const BookmarkNode& tree) { build(tree, false); }
void WorkTree::assign_taking(BookmarkNode& tree) { build(tree, true); }

int WorkTree::add_item(int parent, const BookmarkNode& source, bool taking) {
  const int id = static_cast<int>(items_.size());
  items_.emplace_back();
  Item& item = items_.back();
  item.source = &source;
  item.take_source = taking;
  item.parent = parent;
  item.original_parent = parent;
  item.index = source.index;
  item.hash = hash_of(source.guid);
  // The root has no parent and is never put in the table; find and original answer "ROOT"
  // directly.
  if (parent != kNone) {
    // The parent's list must be the live order before a child is appended to it.
    order_settle(parent);
    items_[static_cast<size_t>(parent)].kids.push_back(id);
    table_insert(id);
  }
  return id;
}

void WorkTree::add_tree(int parent, const BookmarkNode& n, bool taking) {
  const int id = add_item(parent, n, taking);
  items_[static_cast<size_t>(id)].kids.reserve(n.children.size());
  for (const BookmarkNode& c : n.children) add_tree(id, c, taking);
}

void WorkTree::table_insert(int id) {
  if (2 * (table_used_ + 1) > table_.size()) table_grow();
  const uint32_t h = items_[static_cast<size_t>(id)].hash;
  const size_t mask = table_.size() - 1;
  size_t slot = h & mask;
  while (table_[slot].id != kNone) slot = (slot + 1) & mask;
  table_[slot] = Slot{h, id};
  ++table_used_;
}

void WorkTree::table_grow() {
  std::vector<Slot> old = std::move(table_);
  // Doubling keeps the size a power of two; every entry is reinserted because its slot depends on
  // the mask.
  table_.assign(old.size() * 2, Slot{0, kNone});
  const size_t mask = table_.size() - 1;
  for (const Slot& s : old) {
    if (s.id == kNone) continue;
    size_t slot = s.hash & mask;
    while (table_[slot].id != kNone) slot = (slot + 1) & mask;
    table_[slot] = s;
  }
}

// Every node ever added with that guid, removed ones included, in no particular order.
template <class F>
void WorkTree::for_each_holder(const std::string& guid, F f) const {
  if (table_.empty()) return;
  const uint32_t h = hash_of(guid);
  const size_t mask = table_.size() - 1;
  // Probing stops at the first empty slot, which works because no entry is ever deleted from the
  // table.
  for (size_t slot = h & mask; table_[slot].id != kNone; slot = (slot + 1) & mask)
    if (table_[slot].hash == h && fields(table_[slot].id).guid == guid) f(table_[slot].id);
}

int WorkTree::first_in_preorder(const std::string& guid) const {
  const std::vector<int>& top = settled_kids(root());
  // Children are pushed in reverse so the first child is popped first, which gives pre-order.
  std::vector<int> stack(top.rbegin(), top.rend());
  while (!stack.empty()) {
    const int id = stack.back();
    stack.pop_back();
    if (fields(id).guid == guid) return id;
    const std::vector<int>& kids = settled_kids(id);
    stack.insert(stack.end(), kids.rbegin(), kids.rend());
  }
  return kNone;
}

int WorkTree::find(const std::string& guid) const {
  if (items_.empty()) return kNone;
  if (guid == kGuidRoot) return root();
  int found = kNone;
  size_t count = 0;
  for_each_holder(guid, [&](int id) {
    if (!items_[static_cast<size_t>(id)].alive) return;
    found = id;
    ++count;
  });
  // With zero or one live holder the table's answer is final; only duplicates need the walk to
  // find the one a plain tree would return.
  return count <= 1 ? found : first_in_preorder(guid);
}

int WorkTree::child(int parent, const std::string& guid) const {
  int found = kNone;
  size_t count = 0;
  for_each_holder(guid, [&](int id) {
    const Item& item = items_[static_cast<size_t>(id)];
    if (!item.alive || item.parent != parent) return;
    found = id;
    ++count;
  });
  // Several live children of parent share the guid, so the first one in the settled order wins.
  if (count <= 1) return found;
  for (int id : settled_kids(parent))
    if (fields(id).guid == guid) return id;
  return kNone;
}

bool WorkTree::original(const std::string& guid, const BookmarkNode*& node, const std::string*& parent_guid) const {
  static const std::string no_parent;
  if (items_.empty()) return false;
  int first = kNone;
  if (guid == kGuidRoot) {
    first = root();
  } else {
    // Nodes of the assigned tree were numbered in pre-order: the first holder has the lowest id.
    for_each_holder(guid, [&](int id) {
      // The id check leaves out appended nodes, which are numbered after the assigned tree.
      if (static_cast<size_t>(id) < original_count_ && (first == kNone || id < first)) first = id;
    });
  }
  if (first == kNone) return false;
  const Item& item = items_[static_cast<size_t>(first)];
  node = item.source;
  parent_guid = item.original_parent == kNone ? &no_parent : &items_[static_cast<size_t>(item.original_parent)].source->guid;
  return true;
}

size_t WorkTree::position(int parent, int id) const {
  const Item& item = items_[static_cast<size_t>(parent)];
  if (item.order_root == kNone) {
    if (item.kids.size() <= kOrderTreeMin)
      return static_cast<size_t>(std::find(item.kids.begin(), item.kids.end(), id) - item.kids.begin());
    // A long list is loaded into the treap once and stays there for later position and reposition
    // calls.
    order_load(parent);
  }
  return order_position(id);
}

bool WorkTree::contains(int ancestor, int id) const {
  // Walks parent links upward, so a node counts as its own ancestor.
  for (int cur = id; cur != kNone; cur = items_[static_cast<size_t>(cur)].parent)
    if (cur == ancestor) return true;
  return false;
}

const BookmarkNode& WorkTree::fields(int id) const {
  const Item& item = items_[static_cast<size_t>(id)];
  // own exists only after writable_fields, so reads see edits without copying untouched nodes.
  return item.own ? *item.own : *item.source;
}

BookmarkNode& WorkTree::writable_fields(int id) {
  Item& item = items_[static_cast<size_t>(id)];
  if (!item.own) {
    item.own = std::make_unique<BookmarkNode>();
    copy_fields(*item.source, *item.own);
  }
  return *item.own;
}

int WorkTree::append_fields(int parent, const BookmarkNode& source) {
  const int id = add_item(parent, source, false);
  // An appended node was not in the assigned tree, so it has no original parent.
  items_[static_cast<size_t>(id)].original_parent = kNone;
  return id;
}

void WorkTree::append_new_parts(int parent, const BookmarkNode& tree) {
  const int id = append_fields(parent, tree);
  for (const BookmarkNode& c : tree.children)
    if (!exists(c.guid)) append_new_parts(id, c);
}

void WorkTree::remove(int id) {
  Item& item = items_[static_cast<size_t>(id)];
  std::vector<int>& siblings = items_[static_cast<size_t>(item.parent)].kids;
  // The sibling list must be in live order before an element is erased from it.
  order_settle(item.parent);
  siblings.erase(std::find(siblings.begin(), siblings.end(), id));
  item.parent = kNone;
  std::vector<int> stack{id};
  while (!stack.empty()) {
    Item& cur = items_[static_cast<size_t>(stack.back())];
    stack.pop_back();
    // Descendants keep their parent links and table entries; lookups skip them because alive is
    // false.
    cur.alive = false;
    // Every descendant goes, whatever the order.
    stack.insert(stack.end(), cur.kids.begin(), cur.kids.end());
  }
}

void WorkTree::relocate(int id, int new_parent) {
  Item& item = items_[static_cast<size_t>(id)];
  // Both lists are settled, because either may be held in the treap.
  order_settle(item.parent);
  order_settle(new_parent);
  std::vector<int>& old_siblings = items_[static_cast<size_t>(item.parent)].kids;
  old_siblings.erase(std::find(old_siblings.begin(), old_siblings.end(), id));
  item.parent = new_parent;
  items_[static_cast<size_t>(new_parent)].kids.push_back(id);
}

void WorkTree::reposition(int parent, size_t from, size_t to) {
  Item& item = items_[static_cast<size_t>(parent)];
  if (item.order_root == kNone) {
    if (item.kids.size() <= kOrderTreeMin) {
      std::vector<int>& kids = item.kids;
      const int id = kids[from];
      kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(from));
      // to is clamped to the shortened list, so an index past the end appends.
      to = std::min(to, kids.size());
      kids.insert(kids.begin() + static_cast<std::ptrdiff_t>(to), id);
      return;
    }
    order_load(parent);
  }
  // Cuts the treap into three parts and joins them again: with kids [a,b,c,d], from 2 and to 0,
  // the splits give [a,b], [c] and [d], the join gives [a,b,d], the split at 0 gives [] and
  // [a,b,d], and the final join gives [c,a,b,d].
  int before = kNone, rest = kNone, moved = kNone, after = kNone;
  order_split(item.order_root, from, before, rest);
  order_split(rest, 1, moved, after);
  int root = order_join(before, after);
  to = std::min(to, static_cast<size_t>(order_size(root)));
  order_split(root, to, before, after);
  root = order_join(order_join(before, moved), after);
  // order_pull sets the up links of children only, so the new root's link is cleared here for
  // order_position.
  order_[static_cast<size_t>(root)].up = kNone;
  item.order_root = root;
}

// ---- the order tree: a treap keyed by position (random priorities keep it balanced)

const std::vector<int>& WorkTree::settled_kids(int id) const {
  order_settle(id);
  return items_[static_cast<size_t>(id)].kids;
}

void WorkTree::order_load(int parent) const {
  const Item& item = items_[static_cast<size_t>(parent)];
  // Order nodes are indexed by item id, so the vector must cover every id, appended ones included.
  if (order_.size() < items_.size()) order_.resize(items_.size());
  // A Cartesian tree over the list, built left to right holding its right spine.
  std::vector<int> spine;
  for (int id : item.kids) {
    // A 64-bit xorshift step; its high 32 bits become the heap priority.
    order_seed_ ^= order_seed_ << 13;
    order_seed_ ^= order_seed_ >> 7;
    order_seed_ ^= order_seed_ << 17;
    OrderNode& n = order_[static_cast<size_t>(id)];
    n = OrderNode();
    n.priority = static_cast<uint32_t>(order_seed_ >> 32);
    int last = kNone;
    // Nodes of lower priority are popped from the right spine; the last one popped becomes the new
    // node's left sub-tree, which keeps a max-heap on priority and the list order in-order, at
    // linear cost.
    while (!spine.empty() && order_[static_cast<size_t>(spine.back())].priority < n.priority) {
      last = spine.back();
      spine.pop_back();
    }
    n.left = last;
    if (!spine.empty()) order_[static_cast<size_t>(spine.back())].right = id;
    spine.push_back(id);
  }
  // The bottom of the spine has the highest priority and is the root.
  item.order_root = spine.empty() ? kNone : spine.front();
  order_fix(item.order_root, kNone);
}

// Sizes and up links of a freshly built sub-tree.
void WorkTree::order_fix(int node, int up) const {
  if (node == kNone) return;
  OrderNode& n = order_[static_cast<size_t>(node)];
  n.up = up;
  order_fix(n.left, node);
  order_fix(n.right, node);
  // Sizes are summed after both children are fixed.
  n.size = 1 + order_size(n.left) + order_size(n.right);
}

void WorkTree::order_settle(int parent) const {
  const Item& item = items_[static_cast<size_t>(parent)];
  if (item.order_root == kNone) return;
  item.kids.clear();
  std::vector<int> stack;
  // An in-order walk rebuilds kids in the live order; clearing order_root afterwards makes kids
  // authoritative again.
  for (int cur = item.order_root; cur != kNone || !stack.empty();) {
    while (cur != kNone) {
      stack.push_back(cur);
      cur = order_[static_cast<size_t>(cur)].left;
    }
    cur = stack.back();
    stack.pop_back();
    item.kids.push_back(cur);
    cur = order_[static_cast<size_t>(cur)].right;
  }
  item.order_root = kNone;
}

void WorkTree::order_pull(int node) {
  OrderNode& n = order_[static_cast<size_t>(node)];
  // Recomputes size and re-points the children's up links after a split or join has changed them.
  n.size = 1 + order_size(n.left) + order_size(n.right);
  if (n.left != kNone) order_[static_cast<size_t>(n.left)].up = node;
  if (n.right != kNone) order_[static_cast<size_t>(n.right)].up = node;
}

// first: the first count nodes of node's sub-tree; rest: the others.
void WorkTree::order_split(int node, size_t count, int& first, int& rest) {
  if (node == kNone) {
    first = rest = kNone;
    return;
  }
  const size_t left_size = order_size(order_[static_cast<size_t>(node)].left);
  // The node and its whole left sub-tree fall within the first count nodes, so the split continues
  // in the right sub-tree with count reduced by left_size + 1.
  if (left_size < count) {
    int a = kNone, b = kNone;
    order_split(order_[static_cast<size_t>(node)].right, count - left_size - 1, a, b);
    order_[static_cast<size_t>(node)].right = a;
    order_pull(node);
    first = node;
    rest = b;
  } else {
    int a = kNone, b = kNone;
    order_split(order_[static_cast<size_t>(node)].left, count, a, b);
    order_[static_cast<size_t>(node)].left = b;
    order_pull(node);
    first = a;
    rest = node;
  }
}

int WorkTree::order_join(int first, int rest) {
  if (first == kNone) return rest;
  if (rest == kNone) return first;
  // The higher priority becomes the root, which keeps the heap order used by order_load.
  if (order_[static_cast<size_t>(first)].priority > order_[static_cast<size_t>(rest)].priority) {
    const int right = order_join(order_[static_cast<size_t>(first)].right, rest);
    order_[static_cast<size_t>(first)].right = right;
    order_pull(first);
    return first;
  }
  const int left = order_join(first, order_[static_cast<size_t>(rest)].left);
  order_[static_cast<size_t>(rest)].left = left;
  order_pull(rest);
  return rest;
}

size_t WorkTree::order_position(int id) const {
  // The position is the count of nodes before id in-order: its left sub-tree, plus each ancestor's
  // left sub-tree and the ancestor itself wherever the path comes up from a right child.
  size_t position = order_size(order_[static_cast<size_t>(id)].left);
  for (int cur = id, up = order_[static_cast<size_t>(id)].up; up != kNone; cur = up, up = order_[static_cast<size_t>(up)].up)
    if (order_[static_cast<size_t>(up)].right == cur) position += order_size(order_[static_cast<size_t>(up)].left) + 1;
  return position;
}

void WorkTree::extract_into(int id, BookmarkNode& out) {
  Item& item = items_[static_cast<size_t>(id)];
  if (item.own)
    move_fields(*item.own, out);
  else if (item.take_source)
    move_fields(const_cast<BookmarkNode&>(*item.source), out);
  else
    copy_fields(*item.source, out);
  out.index = item.index;
  // Only the kids lists are walked, so removed nodes, which are no longer in any live list, are
  // left out.
  const std::vector<int>& kids = settled_kids(id);
  out.children.resize(kids.size());
  for (size_t i = 0; i < kids.size(); ++i) extract_into(kids[i], out.children[i]);
}

void WorkTree::extract(BookmarkNode& out) {
  BookmarkNode result;
  if (!items_.empty()) extract_into(root(), result);
  // Everything is reset, so a later find or original returns nothing until the next assign.
  items_.clear();
  table_.clear();
  table_used_ = 0;
  original_count_ = 0;
  order_.clear();
  out = std::move(result);
}

}  // namespace Core_Bookmarks
