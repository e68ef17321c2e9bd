#pragma once
// A bookmark tree laid out for editing by guid: nodes live at stable ids, each folder holds the ids
// of its children, and an index maps every guid to the nodes holding it. Lookups that the plain
// tree answers with a walk of the whole tree (the node with a guid, a folder's child with a guid)
// cost a hash lookup here, and moving or removing a node does not shift the others in memory.
// When one guid is held by more than one node the answers stay those of the plain tree (first
// in depth-first pre-order, first among siblings), through a walk.
// Internal to the bookmark model.
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/bookmarks/bookmark_node.h"

namespace Core_Bookmarks {

class WorkTree {
public:
  static constexpr int kNone = -1;

  void assign_copy(const BookmarkNode& tree);
  void assign_move(BookmarkNode&& tree);
  // Moves the tree out; the work tree is empty afterwards.
  void extract(BookmarkNode& out);

  static constexpr int root() { return 0; }
  // "ROOT" is the root; otherwise the first node below the root (pre-order) with that guid.
  int find(const std::string& guid) const;
  bool exists(const std::string& guid) const;
  // The first direct child of parent with that guid.
  int child(int parent, const std::string& guid) const;
  size_t position(int parent, int id) const;
  // True when id is ancestor or ancestor-or-self.
  bool contains(int ancestor, int id) const;

  BookmarkNode& node(int id) { return items_[static_cast<size_t>(id)].node; }
  const BookmarkNode& node(int id) const { return items_[static_cast<size_t>(id)].node; }
  const std::vector<int>& kids(int id) const { return items_[static_cast<size_t>(id)].kids; }

  // Appends the node's fields (not its children) as the last child of parent.
  int append_fields(int parent, const BookmarkNode& fields);
  // Appends a copy of the sub-tree, leaving out every part whose guid the tree already holds.
  void append_new_parts(int parent, const BookmarkNode& tree);
  void remove(int id);
  // Makes id the last child of new_parent.
  void relocate(int id, int new_parent);
  // Takes the child at position from and inserts it at position to (counted after the removal).
  void reposition(int parent, size_t from, size_t to);

private:
  struct Item {
    BookmarkNode node;  // children unused
    int parent = kNone;
    std::vector<int> kids;
  };
  // The ids holding a guid; first is kNone when none is left.
  struct Slot {
    int first = kNone;
    std::vector<int> more;
  };

  int add_item(int parent, BookmarkNode&& fields);
  void copy_in(int parent, const BookmarkNode& n);
  void move_in(int parent, BookmarkNode& n);
  void index_add(int id);
  void index_remove(int id);
  const Slot* slot(const std::string& guid) const;
  int first_in_preorder(const std::string& guid) const;
  void extract_into(int id, BookmarkNode& out);

  // A deque keeps every node at its address, so the index can key on views of their guids.
  std::deque<Item> items_;
  std::unordered_map<std::string_view, Slot> by_guid_;
};

}  // namespace Core_Bookmarks
