#include "core/bookmarks/bookmark_xml.h"

#include <utility>

#include "core/bookmarks/url_forms.h"
#include "core/common/text.h"
#include "core/common/xml_node.h"

namespace Core_Bookmarks {
namespace {

using Core_Common::xml_node_t;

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

// A required address: present, and non-empty once in its stored form.
bool read_address(const xml_node_t& el, const wchar_t* name, std::string& out) {
  std::wstring display;
  el.child_text_wide(name, display);
  out = stored_url(display);
  return !out.empty();
}

void read_time(const xml_node_t& el, const wchar_t* name, int64_t& out) {
  if (const xml_node_t* t = el.child(name)) out = Core_Common::parse_number_rule(t->text_utf8());
}

bool read_node(const xml_node_t& el, BookmarkNode& n) {
  el.child_text_ansi(L"guid", n.guid);
  if (n.guid.empty()) return false;
  std::string type_text;
  if (const xml_node_t* t = el.child(L"type")) type_text = t->text_utf8();
  n.type = type_from_text(type_text);
  if (n.type == TypeNone) return false;

  if (n.is_special_root()) {
    el.child_text_wide(L"name", n.name);
  } else if (n.type == TypeNote) {
    el.child_text_wide(L"name", n.name);
    std::wstring content;
    el.child_text_wide(L"content", content);
    n.description = crlf_lines(strip_trailing_space(std::move(content)));
  } else {
    if (n.type != TypeSeparator) {
      el.child_text_wide(L"name", n.name);
      if (n.name.empty()) return false;
      if (n.type != TypeFolder && !read_address(el, L"url", n.url)) return false;
      if (n.type == TypeFeed && !read_address(el, L"feedurl", n.feedurl)) return false;
    }
    el.child_text_wide(L"description", n.description);
    el.child_text_wide(L"keyword", n.keyword);
    el.child_text_wide(L"tag", n.tag);
    read_time(el, L"created", n.created);
    read_time(el, L"modified", n.modified);
  }

  const xml_node_t* list = el.child(L"children");
  if (!list) return true;
  n.children.reserve(list->children.size());
  int position = 0;
  for (const xml_node_t* c : list->children) {
    BookmarkNode child;
    if (!read_node(*c, child)) return false;
    child.index = position++;
    n.children.push_back(std::move(child));
  }
  return true;
}

}  // namespace

void to_xml_text(const BookmarkNode& node, std::string& out) {
  std::string text;
  Core_Common::xml_writer_t w(text, true);
  w.open("nodeset");
  write_node(node, w);
  w.finish();
  out = std::move(text);
}

bool from_xml_text(const std::string& text, BookmarkNode& out) {
  out = BookmarkNode();
  xml_node_t doc;
  if (!doc.parse(text)) return false;
  const xml_node_t* root = doc.child(L"node");
  if (!root) return false;
  BookmarkNode tree;
  if (!read_node(*root, tree)) return false;
  out = std::move(tree);
  return true;
}

}  // namespace Core_Bookmarks
