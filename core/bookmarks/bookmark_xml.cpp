#include "core/bookmarks/bookmark_xml.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bookmarks/url_forms.h"
#include "core/common/text.h"
#include "core/common/xml_node.h"

namespace Core_Bookmarks {
namespace {

// Line breaks of a note's content travel as CR LF whatever the source wrote.
std::wstring crlf_lines(const std::wstring& s) {
  std::wstring lf;
  lf.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == L'\r' && i + 1 < s.size() && s[i + 1] == L'\n') continue;
    lf += s[i];
  }
  std::wstring out;
  out.reserve(lf.size() + lf.size() / 8);
  for (wchar_t c : lf) {
    if (c == L'\n') out += L'\r';
    out += c;
  }
  return out;
}

std::wstring strip_trailing_space(std::wstring s) {
  size_t end = s.size();
  while (end > 0 && (s[end - 1] == L' ' || s[end - 1] == L'\r' || s[end - 1] == L'\n' || s[end - 1] == L'\t')) --end;
  s.resize(end);
  return s;
}

std::string number_text(int64_t v) { return std::to_string(v); }

// Written straight into the text: a tree of 100,000 nodes would otherwise be copied twice over
// (element tree, then library document) before a byte is printed.
void write_node(const BookmarkNode& n, Core_Common::xml_writer_t& w) {
  using Core_Common::wide_to_utf8;
  w.open("node");
  // The narrow code page is UTF-8 here; the writer turns what is not into what the reader sees.
  w.text_element("guid", n.guid);
  w.text_element("type", type_to_text(n.type));
  w.text_element("name", wide_to_utf8(n.name));
  if (n.type == TypeNote) {
    w.text_element("content", wide_to_utf8(crlf_lines(n.description)));
  } else {
    w.text_element("description", wide_to_utf8(n.description));
    w.text_element("keyword", wide_to_utf8(n.keyword));
    w.text_element("tag", wide_to_utf8(n.tag));
    w.text_element("url", wide_to_utf8(display_url(n.url)));
    w.text_element("feedurl", wide_to_utf8(display_url(n.feedurl)));
    w.text_element("created", number_text(n.created));
    w.text_element("modified", number_text(n.modified));
  }
  if (!n.children.empty()) {
    w.open("children");
    for (const BookmarkNode& c : n.children) write_node(c, w);
    w.close();
  }
  w.close();
}

// Reads the tree straight from the parser's events, with no element tree in between. What it
// reads is what the element tree would give: a node's field is the text of its first child element
// of that name (empty when that element holds elements); its children are the element children of
// its first "children" element, whatever their names; the tree is the first "node" element of the
// document element. Everything else is passed over. The first invalid node stops the parse.
class TreeReader : public Core_Common::xml_events_t {
public:
  // False when the document element held no "node" element.
  bool take(BookmarkNode& out) {
    if (!have_tree_) return false;
    out = std::move(tree_);
    return true;
  }

  bool start_element(std::string_view name, const attribute_t*, size_t) override {
    Open open{Role::Skip, 0, 0};
    if (open_.empty()) {
      open.role = Role::Document;
    } else {
      const Open& parent = open_.back();
      switch (parent.role) {
        case Role::Document:
          if (name == "node" && !tree_started_) {
            tree_started_ = true;
            open = begin_node(0);
          }
          break;
        case Role::Node: {
          Frame& f = frames_[parent.depth];
          const int field = field_of(name);
          if (field >= 0 && !f.present[field]) {
            f.present[field] = true;
            f.text[field].clear();
            f.holds_elements[field] = false;
            open = Open{Role::Field, parent.depth, field};
          } else if (name == "children" && !f.has_list) {
            f.has_list = true;
            open = Open{Role::List, parent.depth, 0};
          }
          break;
        }
        case Role::List:
          open = begin_node(parent.depth + 1);
          break;
        case Role::Field: {
          // A field holding elements reads as empty.
          Frame& f = frames_[parent.depth];
          f.holds_elements[parent.field] = true;
          f.text[parent.field].clear();
          break;
        }
        case Role::Skip:
          break;
      }
    }
    open_.push_back(open);
    return true;
  }

  bool text(std::string_view utf8) override {
    const Open& top = open_.back();
    if (top.role == Role::Field) {
      Frame& f = frames_[top.depth];
      if (!f.holds_elements[top.field]) f.text[top.field].append(utf8);
    }
    return true;
  }

  bool end_element() override {
    const Open top = open_.back();
    open_.pop_back();
    if (top.role != Role::Node) return true;
    BookmarkNode n;
    if (!read_node(frames_[top.depth], n)) return false;
    if (top.depth == 0) {
      tree_ = std::move(n);
      have_tree_ = true;
    } else {
      std::vector<BookmarkNode>& siblings = frames_[top.depth - 1].children;
      n.index = static_cast<int>(siblings.size());
      siblings.push_back(std::move(n));
    }
    return true;
  }

private:
  enum class Role { Document, Node, Field, List, Skip };
  enum Field { Guid, Type, Name, Content, Description, Keyword, Tag, Url, Feedurl, Created, Modified, FieldCount };
  struct Open {
    Role role;
    size_t depth;  // of the node the element belongs to
    int field;
  };
  // A node being read; kept per depth so its texts' storage serves the next node there.
  struct Frame {
    bool present[FieldCount];
    bool holds_elements[FieldCount];
    std::string text[FieldCount];
    bool has_list;
    std::vector<BookmarkNode> children;
  };

  static int field_of(std::string_view name) {
    static const char* const names[FieldCount] = {"guid", "type", "name", "content", "description", "keyword",
                                                  "tag", "url", "feedurl", "created", "modified"};
    for (int i = 0; i < FieldCount; ++i)
      if (name == names[i]) return i;
    return -1;
  }

  Open begin_node(size_t depth) {
    if (frames_.size() <= depth) frames_.resize(depth + 1);
    Frame& f = frames_[depth];
    std::fill(std::begin(f.present), std::end(f.present), false);
    f.has_list = false;
    f.children.clear();
    return Open{Role::Node, depth, 0};
  }

  static std::wstring wide(const Frame& f, Field field) {
    return f.present[field] ? Core_Common::utf8_to_wide(f.text[field]) : std::wstring();
  }

  // A required address: present, and non-empty once in its stored form.
  static bool read_address(const Frame& f, Field field, std::string& out) {
    out = stored_url(wide(f, field));
    return !out.empty();
  }

  static void read_time(const Frame& f, Field field, int64_t& out) {
    if (f.present[field]) out = Core_Common::parse_number_rule(f.text[field]);
  }

  static bool read_node(Frame& f, BookmarkNode& n) {
    if (f.present[Guid]) n.guid = Core_Common::utf8_to_ansi(f.text[Guid]);
    if (n.guid.empty()) return false;
    n.type = type_from_text(f.present[Type] ? f.text[Type] : std::string());
    if (n.type == TypeNone) return false;

    if (n.is_special_root()) {
      n.name = wide(f, Name);
    } else if (n.type == TypeNote) {
      n.name = wide(f, Name);
      n.description = crlf_lines(strip_trailing_space(wide(f, Content)));
    } else {
      if (n.type != TypeSeparator) {
        n.name = wide(f, Name);
        if (n.name.empty()) return false;
        if (n.type != TypeFolder && !read_address(f, Url, n.url)) return false;
        if (n.type == TypeFeed && !read_address(f, Feedurl, n.feedurl)) return false;
      }
      n.description = wide(f, Description);
      n.keyword = wide(f, Keyword);
      n.tag = wide(f, Tag);
      read_time(f, Created, n.created);
      read_time(f, Modified, n.modified);
    }
    n.children.reserve(f.children.size());
    for (BookmarkNode& c : f.children) n.children.push_back(std::move(c));
    f.children.clear();
    return true;
  }

  std::vector<Open> open_;
  std::vector<Frame> frames_;
  bool tree_started_ = false;
  bool have_tree_ = false;
  BookmarkNode tree_;
};

// A text as it comes back from the XML form: printed as the writer prints it, decoded as the
// reader decodes it.
std::wstring text_as_read(const std::wstring& s) {
  bool plain = true;
  for (wchar_t c : s)
    if (c < 0x20 || c >= 0xD800) {
      plain = false;
      break;
    }
  if (plain) return s;
  return Core_Common::utf8_to_wide(Core_Common::xml_printable(Core_Common::wide_to_utf8(s)));
}

std::string address_as_read(const std::string& stored) {
  return stored_url(text_as_read(display_url(stored)));
}

// The reader's rules of read_node, applied to a node in memory.
bool normalize_node(BookmarkNode& n, int index) {
  n.index = index;
  n.iconfile.clear();
  if (n.guid.empty()) return false;
  for (unsigned char c : n.guid)
    if (c < 0x21 || c > 0x7E) {
      n.guid = Core_Common::utf8_to_ansi(Core_Common::xml_printable(n.guid));
      if (n.guid.empty()) return false;
      break;
    }
  if (type_from_text(type_to_text(n.type)) != n.type || n.type == TypeNone) return false;
  if (n.is_special_root()) {
    n.name = text_as_read(n.name);
    n.description.clear();
    n.keyword.clear();
    n.tag.clear();
    n.url.clear();
    n.feedurl.clear();
    n.created = n.modified = 0;
  } else if (n.type == TypeNote) {
    n.name = text_as_read(n.name);
    n.description = crlf_lines(strip_trailing_space(text_as_read(crlf_lines(n.description))));
    n.keyword.clear();
    n.tag.clear();
    n.url.clear();
    n.feedurl.clear();
    n.created = n.modified = 0;
  } else {
    if (n.type == TypeSeparator) {
      n.name.clear();
      n.url.clear();
      n.feedurl.clear();
    } else {
      n.name = text_as_read(n.name);
      if (n.name.empty()) return false;
      if (n.type == TypeFolder) {
        n.url.clear();
      } else {
        n.url = address_as_read(n.url);
        if (n.url.empty()) return false;
      }
      if (n.type == TypeFeed) {
        n.feedurl = address_as_read(n.feedurl);
        if (n.feedurl.empty()) return false;
      } else {
        n.feedurl.clear();
      }
    }
    n.description = text_as_read(n.description);
    n.keyword = text_as_read(n.keyword);
    n.tag = text_as_read(n.tag);
  }
  for (size_t i = 0; i < n.children.size(); ++i)
    if (!normalize_node(n.children[i], static_cast<int>(i))) return false;
  return true;
}

}  // namespace

bool normalize_as_read(BookmarkNode& tree) {
  if (normalize_node(tree, 0)) return true;
  tree = BookmarkNode();
  return false;
}

namespace {

bool normalize_unready(BookmarkNode& n, int index, const std::function<bool(const BookmarkNode&)>& ready) {
  if (ready(n)) {
    n.index = index;
    for (size_t i = 0; i < n.children.size(); ++i)
      if (!normalize_unready(n.children[i], static_cast<int>(i), ready)) return false;
    return true;
  }
  std::vector<BookmarkNode> children = std::move(n.children);
  n.children.clear();
  const bool ok = normalize_node(n, index);
  n.children = std::move(children);
  if (!ok) return false;
  for (size_t i = 0; i < n.children.size(); ++i)
    if (!normalize_unready(n.children[i], static_cast<int>(i), ready)) return false;
  return true;
}

}  // namespace

bool normalize_as_read(BookmarkNode& tree, const std::function<bool(const BookmarkNode&)>& ready) {
  if (normalize_unready(tree, 0, ready)) return true;
  tree = BookmarkNode();
  return false;
}

namespace {

// At least the printed size unless escapes lengthen it: a whole tree's text is reserved once
// instead of grown by doubling (which holds the old and the new buffer at once, 100 MB at 100,000
// favourites). Pages reserved and never written cost no memory.
size_t printed_size_bound(const BookmarkNode& n, size_t depth) {
  constexpr size_t kElements = 640;  // tags, their indentation and the numbers of one node
  size_t size = kElements + 28 * depth + n.guid.size() + n.url.size() + n.feedurl.size() +
                3 * (n.name.size() + n.description.size() + n.keyword.size() + n.tag.size());
  for (const BookmarkNode& c : n.children) size += printed_size_bound(c, depth + 1);
  return size;
}

}  // namespace

void to_xml_text(const BookmarkNode& node, std::string& out) {
  std::string text;
  text.reserve(printed_size_bound(node, 0));
  Core_Common::xml_writer_t w(text, true);
  w.open("nodeset");
  write_node(node, w);
  w.finish();
  out = std::move(text);
}

bool from_xml_text(const std::string& text, BookmarkNode& out) {
  out = BookmarkNode();
  TreeReader reader;
  if (!Core_Common::parse_xml_events(text.data(), text.size(), reader)) return false;
  return reader.take(out);
}

}  // namespace Core_Bookmarks
