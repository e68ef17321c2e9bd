#pragma once
// A bookmark tree laid out for editing by guid. Nodes live at stable ids and point at the records
// they were made from (a node's own copy of its fields is made only when they change); each folder
// holds the ids of its children; one flat hash table maps guids to ids. The lookups that a plain
// tree answers with a walk of the whole tree (the node with a guid, a folder's child with a guid)
// cost a hash probe here, and moving or removing a node does not shift the others in memory.
// When one guid is held by more than one node the answers stay those of the plain tree (first in
// depth-first pre-order, first among siblings), through a walk.
// A long list of siblings that is being reordered (position, reposition) is held meanwhile as a
// balanced tree ordered by position, so each move costs O(log n) rather than a search and a shift
// of the whole list; the list is written back when anything else reads or changes it.
//
// The records a work tree points at (the assigned tree, the nodes handed to append_*) must outlive
// it, unchanged, until extract. Internal to the bookmark model.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/bookmarks/bookmark_node.h"

namespace Core_Bookmarks {

class WorkTree {
public:
  static constexpr int kNone = -1;

  // Builds on tree's nodes; extract copies them.
  void assign(const BookmarkNode& tree);
  // Builds on tree's nodes; extract moves their texts out (tree is left in pieces, to be
  // overwritten by the result).
  void assign_taking(BookmarkNode& tree);
  // The edited tree. The work tree is empty afterwards.
  void extract(BookmarkNode& out);

  static constexpr int root() { return 0; }
  // "ROOT" is the root; otherwise the first node below the root (pre-order) with that guid.
  int find(const std::string& guid) const;
  bool exists(const std::string& guid) const { return find(guid) != kNone; }
  // The first direct child of parent with that guid.
  int child(int parent, const std::string& guid) const;
  size_t position(int parent, int id) const;
  // True when ancestor is id or one of its ancestors.
  bool contains(int ancestor, int id) const;
  // Where guid was in the tree as assigned (first holder, pre-order; "ROOT" is the root, whose
  // parent guid is ""). False when it was not there.
  bool original(const std::string& guid, const BookmarkNode*& fields, const std::string*& parent_guid) const;

  // The node's fields; its children are the ids of kids(), never the record's own children.
  const BookmarkNode& fields(int id) const;
  BookmarkNode& writable_fields(int id);
  void set_index(int id, int index) { items_[static_cast<size_t>(id)].index = index; }
  const std::vector<int>& kids(int id) const { return settled_kids(id); }

  // Appends a node with the fields of `fields` (not its children) as the last child of parent.
  int append_fields(int parent, const BookmarkNode& fields);
  // Appends the sub-tree, leaving out every part whose guid the tree already holds.
  void append_new_parts(int parent, const BookmarkNode& tree);
  void remove(int id);
  // Makes id the last child of new_parent.
  void relocate(int id, int new_parent);
  // Takes the child at position from and inserts it at position to (counted after the removal).
  void reposition(int parent, size_t from, size_t to);
  // Folders with more children than this reorder through the balanced tree.
  static constexpr size_t kOrderTreeMin = 1024;

private:
  struct Item {
    const BookmarkNode* source = nullptr;  // fields, until own is made
    std::unique_ptr<BookmarkNode> own;
    bool take_source = false;  // the source belongs to the work tree (assign_taking)
    bool alive = true;
    int parent = kNone;
    int original_parent = kNone;  // parent in the tree as assigned
    int index = 0;
    uint32_t hash = 0;
    // While order_root is set the live order is in the order tree and kids holds the same ids in
    // an older order.
    mutable std::vector<int> kids;
    mutable int order_root = kNone;
  };
  // A node of the order tree, indexed by item id: left and right are ids, size counts the sub-tree.
  struct OrderNode {
    int left = kNone;
    int right = kNone;
    int up = kNone;
    uint32_t size = 1;
    uint32_t priority = 0;
  };
  struct Slot {
    uint32_t hash;
    int32_t id;  // kNone: empty
  };

  void build(const BookmarkNode& tree, bool taking);
  int add_item(int parent, const BookmarkNode& source, bool taking);
  void add_tree(int parent, const BookmarkNode& n, bool taking);
  void table_insert(int id);
  void table_grow();
  template <class F>
  void for_each_holder(const std::string& guid, F f) const;
  int first_in_preorder(const std::string& guid) const;
  void extract_into(int id, BookmarkNode& out);

  const std::vector<int>& settled_kids(int id) const;
  void order_load(int parent) const;
  void order_settle(int parent) const;
  void order_fix(int node, int up) const;
  uint32_t order_size(int node) const { return node == kNone ? 0 : order_[static_cast<size_t>(node)].size; }
  void order_pull(int node);
  void order_split(int node, size_t count, int& first, int& rest);
  int order_join(int first, int rest);
  size_t order_position(int id) const;

  std::vector<Item> items_;
  size_t original_count_ = 0;
  std::vector<Slot> table_;
  size_t table_used_ = 0;
  // Written back from const readers: the order tree is a cache of the kids lists.
  mutable std::vector<OrderNode> order_;
  mutable uint64_t order_seed_ = 0x2545F4914F6CDD1DULL;
};

}  // namespace Core_Bookmarks
