#include "core/bookmarks/work_tree.h"

#include <algorithm>
#include <utility>

namespace Core_Bookmarks {
namespace {

BookmarkNode fields_of(const BookmarkNode& n) {
  BookmarkNode f;
  f.guid = n.guid;
  f.type = n.type;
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

}  // namespace

int WorkTree::add_item(int parent, BookmarkNode&& fields) {
  const int id = static_cast<int>(items_.size());
  items_.emplace_back();
  Item& item = items_.back();
  item.node = std::move(fields);
  item.node.children.clear();
  item.parent = parent;
  if (parent != kNone) {
    items_[static_cast<size_t>(parent)].kids.push_back(id);
    index_add(id);
  }
  return id;
}

void WorkTree::copy_in(int parent, const BookmarkNode& n) {
  const int id = add_item(parent, fields_of(n));
  items_[static_cast<size_t>(id)].kids.reserve(n.children.size());
  for (const BookmarkNode& c : n.children) copy_in(id, c);
}

void WorkTree::move_in(int parent, BookmarkNode& n) {
  std::vector<BookmarkNode> children = std::move(n.children);
  const int id = add_item(parent, std::move(n));
  items_[static_cast<size_t>(id)].kids.reserve(children.size());
  for (BookmarkNode& c : children) move_in(id, c);
}

void WorkTree::assign_copy(const BookmarkNode& tree) {
  by_guid_.clear();
  items_.clear();
  copy_in(kNone, tree);
}

void WorkTree::assign_move(BookmarkNode&& tree) {
  by_guid_.clear();
  items_.clear();
  move_in(kNone, tree);
  tree = BookmarkNode();
}

void WorkTree::extract_into(int id, BookmarkNode& out) {
  Item& item = items_[static_cast<size_t>(id)];
  out = std::move(item.node);
  out.children.resize(item.kids.size());
  for (size_t i = 0; i < item.kids.size(); ++i) extract_into(item.kids[i], out.children[i]);
}

void WorkTree::extract(BookmarkNode& out) {
  // The index keys on the guids about to move out.
  by_guid_.clear();
  BookmarkNode result;
  if (!items_.empty()) extract_into(root(), result);
  items_.clear();
  out = std::move(result);
}

void WorkTree::index_add(int id) {
  Slot& s = by_guid_[std::string_view(items_[static_cast<size_t>(id)].node.guid)];
  if (s.first == kNone)
    s.first = id;
  else
    s.more.push_back(id);
}

void WorkTree::index_remove(int id) {
  const auto it = by_guid_.find(std::string_view(items_[static_cast<size_t>(id)].node.guid));
  if (it == by_guid_.end()) return;
  Slot& s = it->second;
  if (s.first == id) {
    if (s.more.empty()) {
      by_guid_.erase(it);
      return;
    }
    s.first = s.more.back();
    s.more.pop_back();
    return;
  }
  const auto m = std::find(s.more.begin(), s.more.end(), id);
  if (m != s.more.end()) s.more.erase(m);
}

const WorkTree::Slot* WorkTree::slot(const std::string& guid) const {
  const auto it = by_guid_.find(std::string_view(guid));
  return it == by_guid_.end() ? nullptr : &it->second;
}

int WorkTree::first_in_preorder(const std::string& guid) const {
  std::vector<int> stack(items_[0].kids.rbegin(), items_[0].kids.rend());
  while (!stack.empty()) {
    const int id = stack.back();
    stack.pop_back();
    const Item& item = items_[static_cast<size_t>(id)];
    if (item.node.guid == guid) return id;
    stack.insert(stack.end(), item.kids.rbegin(), item.kids.rend());
  }
  return kNone;
}

int WorkTree::find(const std::string& guid) const {
  if (items_.empty()) return kNone;
  if (guid == kGuidRoot) return root();
  const Slot* s = slot(guid);
  if (!s) return kNone;
  if (s->more.empty()) return s->first;
  return first_in_preorder(guid);
}

bool WorkTree::exists(const std::string& guid) const { return find(guid) != kNone; }

int WorkTree::child(int parent, const std::string& guid) const {
  const Slot* s = slot(guid);
  if (!s) return kNone;
  int found = kNone;
  size_t count = 0;
  auto consider = [&](int id) {
    if (items_[static_cast<size_t>(id)].parent == parent) {
      found = id;
      ++count;
    }
  };
  consider(s->first);
  for (int id : s->more) consider(id);
  if (count <= 1) return found;
  for (int id : items_[static_cast<size_t>(parent)].kids)
    if (items_[static_cast<size_t>(id)].node.guid == guid) return id;
  return kNone;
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

int WorkTree::append_fields(int parent, const BookmarkNode& fields) { return add_item(parent, fields_of(fields)); }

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
    const int cur = stack.back();
    stack.pop_back();
    index_remove(cur);
    const Item& c = items_[static_cast<size_t>(cur)];
    stack.insert(stack.end(), c.kids.begin(), c.kids.end());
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

}  // namespace Core_Bookmarks
