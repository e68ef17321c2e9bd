#include "core/bookmarks/work_tree.h"

#include <algorithm>
#include <utility>

#include "core/bookmarks/guid_positions.h"

namespace Core_Bookmarks {
namespace {

uint32_t hash_of(const std::string& guid) {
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
  items_.reserve(n + n / 8 + 16);
  size_t capacity = 64;
  while (capacity < 2 * n) capacity *= 2;
  table_.assign(capacity, Slot{0, kNone});
  table_used_ = 0;
  add_tree(kNone, tree, taking);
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
  if (parent != kNone) {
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
  for (size_t slot = h & mask; table_[slot].id != kNone; slot = (slot + 1) & mask)
    if (table_[slot].hash == h && fields(table_[slot].id).guid == guid) f(table_[slot].id);
}

int WorkTree::first_in_preorder(const std::string& guid) const {
  std::vector<int> stack(items_[0].kids.rbegin(), items_[0].kids.rend());
  while (!stack.empty()) {
    const int id = stack.back();
    stack.pop_back();
    const Item& item = items_[static_cast<size_t>(id)];
    if (fields(id).guid == guid) return id;
    stack.insert(stack.end(), item.kids.rbegin(), item.kids.rend());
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
  if (count <= 1) return found;
  for (int id : items_[static_cast<size_t>(parent)].kids)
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
  const std::vector<int>& kids = items_[static_cast<size_t>(parent)].kids;
  return static_cast<size_t>(std::find(kids.begin(), kids.end(), id) - kids.begin());
}

bool WorkTree::contains(int ancestor, int id) const {
  for (int cur = id; cur != kNone; cur = items_[static_cast<size_t>(cur)].parent)
    if (cur == ancestor) return true;
  return false;
}

const BookmarkNode& WorkTree::fields(int id) const {
  const Item& item = items_[static_cast<size_t>(id)];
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
  siblings.erase(std::find(siblings.begin(), siblings.end(), id));
  item.parent = kNone;
  std::vector<int> stack{id};
  while (!stack.empty()) {
    Item& cur = items_[static_cast<size_t>(stack.back())];
    stack.pop_back();
    cur.alive = false;
    stack.insert(stack.end(), cur.kids.begin(), cur.kids.end());
  }
}

void WorkTree::relocate(int id, int new_parent) {
  Item& item = items_[static_cast<size_t>(id)];
  std::vector<int>& old_siblings = items_[static_cast<size_t>(item.parent)].kids;
  old_siblings.erase(std::find(old_siblings.begin(), old_siblings.end(), id));
  item.parent = new_parent;
  items_[static_cast<size_t>(new_parent)].kids.push_back(id);
}

void WorkTree::reposition(int parent, size_t from, size_t to) {
  std::vector<int>& kids = items_[static_cast<size_t>(parent)].kids;
  const int id = kids[from];
  kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(from));
  to = std::min(to, kids.size());
  kids.insert(kids.begin() + static_cast<std::ptrdiff_t>(to), id);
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
  out.children.resize(item.kids.size());
  for (size_t i = 0; i < item.kids.size(); ++i) extract_into(item.kids[i], out.children[i]);
}

void WorkTree::extract(BookmarkNode& out) {
  BookmarkNode result;
  if (!items_.empty()) extract_into(root(), result);
  items_.clear();
  table_.clear();
  table_used_ = 0;
  original_count_ = 0;
  out = std::move(result);
}

}  // namespace Core_Bookmarks
