/*
 * Provides test helpers for BookmarkNode trees: a compact text form read by parse_tree and written
 * by print_tree, random trees from random_tree, and random edits of a given tree from
 * random_edits. In the text form a node is a guid, then optional ":kind", "=name" and "@url", then
 * "[children]" for folders. print_tree writes only the parts that differ from what the parser
 * would assume. Generator holds the caller's random source and a guid counter, and random_edits
 * borrows one for its pick, bookmark and folder helpers. Both random paths finish by setting every
 * index from its position.
 */
#include "tests/bookmarks/tree_gen.h"

#include <cctype>
#include <cstdio>
#include <iterator>
#include <functional>
#include <stdexcept>
#include <vector>

namespace rqtest {
namespace {

using namespace Core_Bookmarks;

// Covers the six kinds used in the text form; any other type prints as 'b', while kind_from_char
// throws invalid_argument on an unknown letter.
char kind_char(int type) {
  switch (type) {
    case TypeFolder: return 'f';
    case TypeQuery: return 'q';
    case TypeFeed: return 'e';
    case TypeSeparator: return 's';
    case TypeNote: return 'n';
    default: return 'b';
  }
}

int kind_from_char(char c) {
  switch (c) {
    case 'f': return TypeFolder;
    case 'b': return TypeBookmark;
    case 'q': return TypeQuery;
    case 'e': return TypeFeed;
    case 's': return TypeSeparator;
    case 'n': return TypeNote;
    default: throw std::invalid_argument(std::string("unknown kind ") + c);
  }
}

// Only bookmarks, queries and feeds get a default address, so folders, separators and notes
// default to an empty url.
bool has_address(int type) { return type == TypeBookmark || type == TypeQuery || type == TypeFeed; }

// The guid is widened char by char, so guid "x" gives name L"x". Separators and special roots
// default to no name, which is why "sep:s" needs no "=".
std::wstring default_name(const BookmarkNode& n) {
  if (n.type == TypeSeparator || n.is_special_root()) return std::wstring();
  return std::wstring(n.guid.begin(), n.guid.end());
}

std::string default_url(const BookmarkNode& n) { return has_address(n.type) ? "http://x/" + n.guid : std::string(); }

// Any character at 128 or above becomes '?', so such a name prints lossily and does not parse back
// to the same text.
std::string narrow(const std::wstring& w) {
  std::string s;
  for (wchar_t c : w) s += c < 128 ? static_cast<char>(c) : '?';
  return s;
}

// A recursive-descent reader over the text form. s_ is a reference, so the input must outlive the
// Parser. i_ is the read position shared by all nested node() calls.
class Parser {
public:
  explicit Parser(const std::string& text) : s_(text) {}
  BookmarkNode node() {
    skip();
    BookmarkNode n;
    n.guid = token();
    if (n.guid.empty()) throw std::invalid_argument("guid expected at " + std::to_string(i_) + " in " + s_);
    bool explicit_kind = false;
    if (peek(':')) {
      ++i_;
      // The letter after ':' picks the type, so "qq:q" is a query.
      n.type = kind_from_char(s_[i_++]);
      explicit_kind = true;
    }
    bool named = false;
    if (peek('=')) {
      ++i_;
      const std::string name = token();
      n.name.assign(name.begin(), name.end());
      named = true;
    }
    bool addressed = false;
    if (peek('@')) {
      ++i_;
      n.url = token();
      addressed = true;
    }
    const bool folder_syntax = peek('[');
    // Without an explicit kind, a following '[' or a special guid makes a folder and anything else
    // a bookmark. This must happen before the defaults below, since default_name and default_url
    // depend on the type.
    if (!explicit_kind) n.type = folder_syntax || is_special_guid(n.guid) ? TypeFolder : TypeBookmark;
    if (!named) n.name = default_name(n);
    if (!addressed) n.url = default_url(n);
    if (folder_syntax) {
      ++i_;
      // Each child is parsed recursively and its index set to its position, as a fresh read would
      // give. An unclosed '[' ends with the recursive call finding no guid and throwing. The final
      // ++i_ steps over ']'.
      for (skip(); !peek(']'); skip()) {
        BookmarkNode c = node();
        c.index = static_cast<int>(n.children.size());
        n.children.push_back(std::move(c));
      }
      ++i_;
    }
    return n;
  }

private:
  void skip() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  std::string token() {
    const size_t start = i_;
    while (i_ < s_.size() && !std::isspace(static_cast<unsigned char>(s_[i_])) && s_[i_] != '[' && s_[i_] != ']' &&
           s_[i_] != ':' && s_[i_] != '=' && s_[i_] != '@')
      ++i_;
    // Addresses keep their own colons.
    if (start > 0 && s_[start - 1] == '@') {
      while (i_ < s_.size() && !std::isspace(static_cast<unsigned char>(s_[i_])) && s_[i_] != '[' && s_[i_] != ']') ++i_;
    }
    return s_.substr(start, i_ - start);
  }
  const std::string& s_;
  size_t i_ = 0;
};

// Mirrors Parser::node. ":kind" is written only when the type differs from what the parser would
// infer, and "=name" and "@url" only when they differ from the defaults. An empty folder still
// prints "[]", and a non-folder with children prints brackets plus its kind letter.
void print_into(const BookmarkNode& n, std::string& out) {
  out += n.guid;
  const bool folder_syntax = n.type == TypeFolder || !n.children.empty();
  const int implied = folder_syntax || is_special_guid(n.guid) ? TypeFolder : TypeBookmark;
  if (n.type != implied) {
    out += ':';
    out += kind_char(n.type);
  }
  if (n.name != default_name(n)) out += "=" + narrow(n.name);
  if (n.url != default_url(n)) out += "@" + n.url;
  if (folder_syntax) {
    out += '[';
    for (size_t i = 0; i < n.children.size(); ++i) {
      if (i) out += ' ';
      print_into(n.children[i], out);
    }
    out += ']';
  }
}

// ---- random trees

const wchar_t* const kWords[] = {L"news", L"travel", L"Küche", L"recipes", L"日本語", L"work", L"music", L"a b",
                                 L"tools", L"Москва", L"docs", L"café"};

// Builds trees breadth-first. The queue stores index paths from the root rather than pointers to
// folders, and at() walks the path again for every item.
class Generator {
public:
  Generator(std::mt19937_64& rng, const TreeShape& shape) : rng_(rng), shape_(shape) {}

  // Sets created to 1000 on the root and its top folders. When flat_folder is set, it adds a
  // folder of that many bookmarks to the second top folder and counts them, plus the folder
  // itself, against shape_.nodes.
  BookmarkNode run() {
    BookmarkNode root;
    root.make_default_root();
    root.created = 1000;
    for (BookmarkNode& f : root.children) f.created = 1000;
    std::vector<std::pair<std::vector<size_t>, int>> queue;  // path to folder, depth
    for (size_t i = 0; i < root.children.size(); ++i) queue.push_back({{i}, 1});
    size_t made = 0;
    if (shape_.flat_folder) {
      BookmarkNode flat = folder();
      for (size_t i = 0; i < shape_.flat_folder; ++i) flat.children.push_back(bookmark(TypeBookmark));
      made += shape_.flat_folder + 1;
      root.children[1].children.push_back(std::move(flat));
    }
    // Each queued folder receives min_items..max_items entries until made reaches shape_.nodes.
    // When the last queued folder is done and budget remains, that folder is queued again at the
    // same depth, so filling continues there even if no subfolders were made.
    for (size_t q = 0; q < queue.size() && made < shape_.nodes; ++q) {
      const std::vector<size_t> path = queue[q].first;
      const int depth = queue[q].second;
      const int items = pick(shape_.min_items, shape_.max_items);
      for (int k = 0; k < items && made < shape_.nodes; ++k) {
        BookmarkNode* f = at(root, path);
        // Folders are made only below max_depth, with a 40% chance at depth 1 and 12% deeper.
        const bool make_folder = depth < shape_.max_depth && chance(depth == 1 ? 40 : 12);
        if (make_folder) {
          f->children.push_back(folder());
          std::vector<size_t> child_path = path;
          child_path.push_back(f->children.size() - 1);
          queue.push_back({child_path, depth + 1});
        } else {
          f->children.push_back(item());
        }
        ++made;
      }
      // Keep going until the budget is used, even when the folders run out.
      if (q + 1 == queue.size() && made < shape_.nodes) queue.push_back({path, depth});
    }
    // Children were pushed without an index, so every index is set here from its position.
    renumber(root);
    return root;
  }

  // Gives "g1", "g2" and so on by default. With long_guids, the counter leads a braced hexadecimal
  // pattern filled with random bits, which keeps the guids from one Generator distinct.
  std::string new_guid() {
    ++counter_;
    if (!shape_.long_guids) return "g" + std::to_string(counter_);
    char buf[48];
    const uint64_t r = rng_();
    std::snprintf(buf, sizeof buf, "{%08X-%04X-4%03X-A%03X-%012llX}", static_cast<unsigned>(counter_),
                  static_cast<unsigned>(r & 0xFFFF), static_cast<unsigned>((r >> 16) & 0xFFF),
                  static_cast<unsigned>((r >> 28) & 0xFFF), static_cast<unsigned long long>((r >> 16) & 0xFFFFFFFFFFFFULL));
    return buf;
  }

  // Joins n words from kWords with single blanks. kWords includes non-ASCII words and "a b", so
  // names exercise wide text and inner spaces.
  std::wstring words(int n) {
    std::wstring s;
    for (int i = 0; i < n; ++i) {
      if (i) s += L' ';
      s += kWords[pick(0, static_cast<int>(std::size(kWords)) - 1)];
    }
    return s;
  }

  BookmarkNode folder() {
    BookmarkNode f(new_guid(), TypeFolder);
    f.name = words(pick(1, 2));
    f.created = 1200000000 + pick(0, 1000000);
    return f;
  }

  BookmarkNode bookmark(int type) {
    BookmarkNode b(new_guid(), type);
    b.name = words(pick(1, 3));
    b.url = "http://host" + std::to_string(pick(0, 999)) + ".example.com/p/" + std::to_string(counter_);
    if (chance(20)) b.url += "/%E4%B8%AD?q=1";
    if (type == TypeFeed) b.feedurl = "http://feeds.example.com/" + std::to_string(counter_);
    if (chance(30)) b.description = words(2);
    if (chance(20)) b.tag = L"t1";
    b.created = 1200000000 + pick(0, 1000000);
    b.modified = b.created + pick(0, 1000);
    return b;
  }

  // With special_kinds, 5% of items are separators, 3% queries and 2% feeds; otherwise every item
  // is a plain bookmark.
  BookmarkNode item() {
    if (shape_.special_kinds) {
      const int r = pick(0, 99);
      if (r < 5) return BookmarkNode(new_guid(), TypeSeparator);
      if (r < 8) return bookmark(TypeQuery);
      if (r < 10) return bookmark(TypeFeed);
    }
    return bookmark(TypeBookmark);
  }

  // Both bounds are inclusive, so chance(40) is true for the 40 values 0..39.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return pick(0, 99) < percent; }

  // Follows child indexes from the root. Every path stays valid in run(), because children there
  // are only appended.
  static BookmarkNode* at(BookmarkNode& root, const std::vector<size_t>& path) {
    BookmarkNode* n = &root;
    for (size_t i : path) n = &n->children[i];
    return n;
  }

  static void renumber(BookmarkNode& n) {
    for (size_t i = 0; i < n.children.size(); ++i) {
      n.children[i].index = static_cast<int>(i);
      renumber(n.children[i]);
    }
  }

  std::mt19937_64& rng_;
  TreeShape shape_;
  uint64_t counter_ = 0;
};

// ---- random edits

struct Slot {
  // Both pointers lead into the tree being edited and are valid only until a children vector
  // changes; parent is null for the root.
  BookmarkNode* node;
  BookmarkNode* parent;
};

void collect(BookmarkNode& n, BookmarkNode* parent, std::vector<Slot>& out) {
  out.push_back({&n, parent});
  for (BookmarkNode& c : n.children) collect(c, &n, out);
}

// True when inner is outer itself or lies anywhere below it; used so a node is never moved into
// itself or its own subtree.
bool within(const BookmarkNode& outer, const BookmarkNode* inner) {
  if (&outer == inner) return true;
  for (const BookmarkNode& c : outer.children)
    if (within(c, inner)) return true;
  return false;
}

// Finds the child's index by pointer arithmetic, so child must be an element of parent.children.
size_t position_in(const BookmarkNode& parent, const BookmarkNode* child) {
  return static_cast<size_t>(child - parent.children.data());
}

}  // namespace

// Reads the first node only; any text after it is ignored.
BookmarkNode parse_tree(const std::string& text) { return Parser(text).node(); }

std::string print_tree(const BookmarkNode& tree) {
  std::string out;
  print_into(tree, out);
  return out;
}

// Draws from the caller's rng, so the same seed and shape give the same tree on one build.
BookmarkNode random_tree(std::mt19937_64& rng, const TreeShape& shape) { return Generator(rng, shape).run(); }

// Works on a copy of base. Each attempt collects every node again and picks one node and an edit
// kind from 0..6, where 6 falls to the delete branch. A kind that does not fit the node continues
// without counting. At most count*20 attempts run, so fewer than count edits can happen. New guids
// are prefix plus a running serial, so runs with different prefixes add distinct guids.
BookmarkNode random_edits(const BookmarkNode& base, std::mt19937_64& rng, int count, const std::string& prefix) {
  BookmarkNode tree = base;
  TreeShape shape;
  Generator gen(rng, shape);
  int serial = 0;
  auto fresh = [&] { return prefix + std::to_string(++serial); };
  std::vector<Slot> slots;
  for (int done = 0, attempts = 0; done < count && attempts < count * 20; ++attempts) {
    slots.clear();
    collect(tree, nullptr, slots);
    const Slot s = slots[static_cast<size_t>(gen.pick(0, static_cast<int>(slots.size()) - 1))];
    BookmarkNode& n = *s.node;
    // The root and the special top folders are never renamed, edited, reordered, moved or deleted.
    // Any folder other than the root can still receive new items.
    const bool special = n.is_special_root() || !s.parent;
    switch (gen.pick(0, 6)) {
      case 0: {  // add a bookmark into a folder
        if (n.type != TypeFolder || !s.parent) continue;
        BookmarkNode b = gen.bookmark(TypeBookmark);
        b.guid = fresh();
        const size_t at = static_cast<size_t>(gen.pick(0, static_cast<int>(n.children.size())));
        n.children.insert(n.children.begin() + static_cast<std::ptrdiff_t>(at), b);
        break;
      }
      case 1: {  // add a folder holding a few bookmarks
        if (n.type != TypeFolder || !s.parent) continue;
        BookmarkNode f = gen.folder();
        f.guid = fresh();
        for (int k = gen.pick(0, 2); k > 0; --k) {
          BookmarkNode b = gen.bookmark(TypeBookmark);
          b.guid = fresh();
          f.children.push_back(b);
        }
        n.children.push_back(f);
        break;
      }
      case 2:  // rename
        if (special || n.type == TypeSeparator) continue;
        // Appends a blank, the prefix and the next serial, so prefix "a" at serial 3 turns "Paper"
        // into "Paper a3".
        n.name += L" " + std::wstring(prefix.begin(), prefix.end()) + std::to_wstring(++serial);
        break;
      case 3:  // edit the address or the description
        if (special || n.type == TypeSeparator) continue;
        // Folders have no address, so their description changes instead.
        if (n.type == TypeFolder)
          n.description = L"about " + std::to_wstring(++serial);
        else
          n.url = "http://edited.example.com/" + fresh();
        break;
      case 4: {  // reorder within the folder
        if (special || s.parent->children.size() < 2) continue;
        BookmarkNode& parent = *s.parent;
        // from is taken before the erase. to is drawn afterwards over 0..size, so the node may
        // land anywhere, including the end.
        const size_t from = position_in(parent, s.node);
        BookmarkNode moved = std::move(n);
        parent.children.erase(parent.children.begin() + static_cast<std::ptrdiff_t>(from));
        const size_t to = static_cast<size_t>(gen.pick(0, static_cast<int>(parent.children.size())));
        parent.children.insert(parent.children.begin() + static_cast<std::ptrdiff_t>(to), std::move(moved));
        break;
      }
      case 5: {  // move into another folder
        if (special) continue;
        // The target must be a folder other than the root, not the folder the node already sits
        // in, and not inside the moved node.
        const Slot t = slots[static_cast<size_t>(gen.pick(0, static_cast<int>(slots.size()) - 1))];
        if (t.node->type != TypeFolder || !t.parent || t.node == s.parent || within(n, t.node)) continue;
        // Copy the target's position before the source leaves (its address may shift).
        const std::string target_guid = t.node->guid;
        BookmarkNode moved = std::move(n);
        s.parent->children.erase(s.parent->children.begin() + static_cast<std::ptrdiff_t>(position_in(*s.parent, s.node)));
        slots.clear();
        collect(tree, nullptr, slots);
        // The tree was collected again after the erase, so the target is found by its guid; the
        // first match in pre-order receives the moved node.
        for (const Slot& u : slots) {
          if (u.node->guid == target_guid) {
            const size_t at = static_cast<size_t>(gen.pick(0, static_cast<int>(u.node->children.size())));
            u.node->children.insert(u.node->children.begin() + static_cast<std::ptrdiff_t>(at), std::move(moved));
            break;
          }
        }
        break;
      }
      default:  // delete
        if (special) continue;
        // Removes the node together with its whole subtree.
        s.parent->children.erase(s.parent->children.begin() + static_cast<std::ptrdiff_t>(position_in(*s.parent, s.node)));
        break;
    }
    ++done;
  }
  // Positions as a fresh read of the edited tree would give them.
  Generator::renumber(tree);
  return tree;
}

}  // namespace rqtest
