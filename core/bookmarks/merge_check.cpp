#include "core/bookmarks/merge_check.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "core/bookmarks/tree_compare.h"
#include "core/common/text.h"

namespace Core_Bookmarks {
namespace {

// Occurrences of each guid in a tree, the root included; views into the tree's strings.
using counts_t = std::unordered_map<std::string_view, int>;

void count_into(const BookmarkNode& n, counts_t& out) {
  ++out[std::string_view(n.guid)];
  for (const auto& c : n.children) count_into(c, out);
}

size_t nodes_in(const BookmarkNode& n) {
  size_t total = 1;
  for (const auto& c : n.children) total += nodes_in(c);
  return total;
}

counts_t counts_of(const BookmarkNode& tree) {
  counts_t out;
  if (tree.empty()) return out;
  out.reserve(nodes_in(tree));  // grown step by step, a whole account is rehashed many times over
  count_into(tree, out);
  return out;
}

// Each node of a tree with the guid of its folder; the first of a guid held twice.
struct placed_t {
  const BookmarkNode* node;
  std::string_view parent;
};
using places_t = std::unordered_map<std::string_view, placed_t>;

void place_into(const BookmarkNode& n, places_t& out) {
  for (const auto& c : n.children) {
    out.emplace(std::string_view(c.guid), placed_t{&c, std::string_view(n.guid)});
    place_into(c, out);
  }
}

int count_in(const counts_t& counts, std::string_view guid) {
  auto it = counts.find(guid);
  return it == counts.end() ? 0 : it->second;
}

std::string describe(const BookmarkNode& n) {
  std::string kind = n.type == TypeFolder ? "folder" : n.type == TypeBookmark ? "bookmark" : "node";
  return kind + " \"" + Core_Common::wide_to_utf8(n.name) + "\" (" + n.guid + ")";
}

class checker_t {
public:
  checker_t(const BookmarkNode& theirs, const BookmarkNode& base, const BookmarkNode& mine, bool union_only,
            const BookmarkNode& merged, int kind)
      : theirs_(counts_of(theirs)), mine_(counts_of(mine)), merged_(counts_of(merged)), union_only_(union_only),
        kind_(kind) {
    // A sync whose base is the service's tree itself (nothing new there) counts it once.
    if (&base != &theirs) own_base_ = counts_of(base);
    base_ = &base == &theirs ? &theirs_ : &own_base_;
    base_places_.reserve(base_->size());
    place_into(base, base_places_);
  }

  checker_t(const checker_t&) = delete;  // base_ may point into it
  checker_t& operator=(const checker_t&) = delete;

  // A node of one side is in the merge, or was deleted by the other side, which saw it, while
  // this side left it as it was (a node a side changed or moved comes back with its changes).
  const BookmarkNode* lost(const BookmarkNode& n, std::string_view parent, const counts_t& other) const {
    if (count_in(merged_, n.guid) == 0 && !(deleted_by_other(n, other) && !changed(n, parent))) return &n;
    for (const auto& c : n.children)
      if (const BookmarkNode* l = lost(c, n.guid, other)) return l;
    return nullptr;
  }

  const BookmarkNode* doubled(const BookmarkNode& n) const {
    const int most = std::max({1, count_in(theirs_, n.guid), count_in(mine_, n.guid)});
    if (count_in(merged_, n.guid) > most) return &n;
    for (const auto& c : n.children)
      if (const BookmarkNode* d = doubled(c)) return d;
    return nullptr;
  }

  const counts_t& theirs() const { return theirs_; }
  const counts_t& mine() const { return mine_; }

private:
  bool deleted_by_other(const BookmarkNode& n, const counts_t& other) const {
    return !union_only_ && count_in(*base_, n.guid) > 0 && count_in(other, n.guid) == 0;
  }
  bool changed(const BookmarkNode& n, std::string_view parent) const {
    auto was = base_places_.find(std::string_view(n.guid));
    if (was == base_places_.end()) return n.guid != kGuidRoot;
    return was->second.parent != parent || !fields_equal(n, *was->second.node, kind_);
  }

  counts_t theirs_, mine_, merged_, own_base_;
  const counts_t* base_;
  places_t base_places_;
  bool union_only_;
  int kind_;
};

}  // namespace

std::string merge_fault(const BookmarkNode& theirs, const BookmarkNode& base, const BookmarkNode& mine,
                        bool union_only, const BookmarkNode& merged, int kind) {
  if (merged.empty()) return "the merged tree is empty";
  const checker_t check(theirs, base, mine, union_only, merged, kind);
  if (const BookmarkNode* d = check.doubled(merged)) return describe(*d) + " is twice in the merged tree";
  if (const BookmarkNode* l = check.lost(mine, std::string_view(), check.theirs())) return describe(*l) + " of this computer was lost in the merge";
  if (const BookmarkNode* l = check.lost(theirs, std::string_view(), check.mine())) return describe(*l) + " of the service was lost in the merge";
  return std::string();
}

}  // namespace Core_Bookmarks
