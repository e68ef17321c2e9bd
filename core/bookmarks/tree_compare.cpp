/*
 * Compares bookmark trees the way a given client kind sees them, and holds the helpers for that: a
 * canonical address form, field equality, lookup by guid, and two tree rewrites. trees_equal picks
 * one of two comparisons. Most clients get an ordered, index-checked walk; ClientIE gets an
 * order-free walk that skips queries, feeds and separators and pairs children by guid through
 * KeptChildren. prune_ie_kinds and collapse_separators rewrite a tree in place, keeping the order
 * of what stays.
 */
#include "core/bookmarks/tree_compare.h"


#include "core/bookmarks/guid_positions.h"
#include "core/bookmarks/url_forms.h"

namespace Core_Bookmarks {

// Starts at ClientNone; as a std::atomic it can be read and set from different threads without a
// lock.
std::atomic<int> client_kind{ClientNone};

namespace {

// Only ASCII capitals change; bytes of UTF-8 sequences above 0x7F pass unchanged.
std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool urls_equal(const std::string& a, const std::string& b) {
  // The canonical form is a function of the text: equal texts need no parsing.
  return a == b || canonical_url(a) == canonical_url(b);
}

// Kinds that the IE comparison ignores and prune_ie_kinds removes.
bool ie_pruned_kind(int type) { return type == TypeQuery || type == TypeFeed || type == TypeSeparator; }

// The children an order-free comparison looks at, with a lookup of the first one per guid.
class KeptChildren {
public:
  // Holds pointers into n.children and views into those nodes' guids, so n must outlive this
  // object and stay unchanged. When a guid occurs twice, find returns the first.
  explicit KeptChildren(const BookmarkNode& n) {
    list_.reserve(n.children.size());
    for (const BookmarkNode& c : n.children)
      if (!ie_pruned_kind(c.type)) list_.push_back(&c);
    positions_ = GuidPositions(list_.size(), [&](size_t i) { return std::string_view(list_[i]->guid); });
  }
  const std::vector<const BookmarkNode*>& list() const { return list_; }
  const BookmarkNode* find(const std::string& guid) const {
    const size_t at = positions_.find(guid);
    return at == GuidPositions::npos ? nullptr : list_[at];
  }

private:
  std::vector<const BookmarkNode*> list_;
  GuidPositions positions_;
};

// Depth-first, first match wins; the root itself is never checked, which is why callers test
// kGuidRoot first.
template <class Node>
Node* find_in(Node& tree, const std::string& guid) {
  for (auto& c : tree.children) {
    if (c.guid == guid) return &c;
    if (Node* found = find_in(c, guid)) return found;
  }
  return nullptr;
}

}  // namespace

std::string canonical_url(const std::string& url) {
  UrlParts p;
  parse_url(url, p);
  if (p.scheme.empty()) return display_url_narrow(url);
  p.scheme = ascii_lower(p.scheme);
  if (p.scheme == "http" || p.scheme == "https" || p.scheme == "ftp") {
    p.host = ascii_lower(p.host);
    if (p.path.empty()) p.path = "/";
  }
  p.fragment.clear();
  for (auto& c : p.path)
    if (c == '\\') c = '/';
  while (!p.path.empty() && (p.path.back() == ' ' || p.path.back() == '\t')) p.path.pop_back();
  return display_url_narrow(print_url(p));
}

bool fields_equal(const BookmarkNode& a, const BookmarkNode& b, int kind) {
  // Only b's special-root status is looked at, so the order of the arguments matters.
  if (b.is_special_root()) return a.guid == b.guid;
  if (a.guid != b.guid || a.type != b.type || a.name != b.name || a.description != b.description ||
      a.keyword != b.keyword)
    return false;
  // The favourites folder keeps neither tags nor feed addresses.
  if (kind == ClientFirefox && (a.feedurl != b.feedurl || a.tag != b.tag)) return false;
  return urls_equal(a.url, b.url);
}

bool strict_trees_equal(const BookmarkNode& a, const BookmarkNode& b, int kind) {
  // Children are compared pairwise by position, and indexes must match, so a reordering makes two
  // trees unequal.
  if (a.index != b.index || !fields_equal(b, a, kind) || a.children.size() != b.children.size()) return false;
  for (size_t i = 0; i < a.children.size(); ++i)
    if (!strict_trees_equal(a.children[i], b.children[i], kind)) return false;
  return true;
}

// Kept child counts must match. The first loop finds a same-guid, equal-field partner in a for
// each kept child of b; the second does the reverse and recurses. For example, [X, separator, Y]
// equals [Y, X].
bool ie_trees_equal(const BookmarkNode& a, const BookmarkNode& b, int kind) {
  const KeptChildren ka(a), kb(b);
  if (ka.list().size() != kb.list().size()) return false;
  for (const BookmarkNode* x : kb.list()) {
    const BookmarkNode* y = ka.find(x->guid);
    if (!y || !fields_equal(*x, *y, kind)) return false;
  }
  for (const BookmarkNode* x : ka.list()) {
    const BookmarkNode* y = kb.find(x->guid);
    if (!y || !fields_equal(*x, *y, kind) || !ie_trees_equal(*x, *y, kind)) return false;
  }
  return true;
}

bool trees_equal(const BookmarkNode& a, const BookmarkNode& b, int kind) {
  // ie_trees_equal compares children only, so the roots' own fields are checked here.
  if (kind == ClientIE) return fields_equal(a, b, kind) && ie_trees_equal(b, a, kind);
  return strict_trees_equal(b, a, kind);
}

const BookmarkNode* find_by_guid(const BookmarkNode& tree, const std::string& guid) {
  // kGuidRoot names the tree passed in, whatever its own guid is.
  if (guid == kGuidRoot) return &tree;
  return find_in(tree, guid);
}

BookmarkNode* find_by_guid(BookmarkNode& tree, const std::string& guid) {
  if (guid == kGuidRoot) return &tree;
  return find_in(tree, guid);
}

// Compacts in place and keeps order; it descends only into folders.
void prune_ie_kinds(std::vector<BookmarkNode>& children) {
  size_t kept = 0;
  for (size_t i = 0; i < children.size(); ++i) {
    if (ie_pruned_kind(children[i].type)) continue;
    if (kept != i) children[kept] = std::move(children[i]);
    ++kept;
  }
  children.resize(kept);
  for (BookmarkNode& c : children)
    if (c.type == TypeFolder) prune_ie_kinds(c.children);
}

// A run of separators keeps its first, and a trailing one is dropped. For example, [S, S, A, S, S]
// becomes [S, A, S] in the loop, then [S, A]. A leading separator stays. Recursion enters folders
// only.
void collapse_separators(BookmarkNode& tree) {
  std::vector<BookmarkNode>& kids = tree.children;
  bool after_separator = false;
  size_t kept = 0;
  for (size_t i = 0; i < kids.size(); ++i) {
    if (kids[i].type == TypeSeparator) {
      if (after_separator) continue;
      after_separator = true;
    } else {
      after_separator = false;
      if (kids[i].type == TypeFolder) collapse_separators(kids[i]);
    }
    if (kept != i) kids[kept] = std::move(kids[i]);
    ++kept;
  }
  kids.resize(kept);
  if (!kids.empty() && kids.back().type == TypeSeparator) kids.pop_back();
}

}  // namespace Core_Bookmarks
