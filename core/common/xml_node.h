#pragma once
// A small in-memory element tree. libxml2's parser events build it directly; printing goes through
// a library document built fresh from this tree (xml_writer_t prints the same bytes without one).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Core_Common {

class xml_node_t {
public:
  xml_node_t() = default;
  explicit xml_node_t(std::wstring name) : name(std::move(name)) {}
  virtual ~xml_node_t();
  xml_node_t(const xml_node_t&) = delete;
  xml_node_t& operator=(const xml_node_t&) = delete;

  void clear();
  xml_node_t* add_child(const std::wstring& name);
  xml_node_t* child(const std::wstring& name) const;
  xml_node_t* find_path(const std::wstring& path) const;

  // This node's text.
  const std::string& text_utf8() const { return text; }
  std::string text_ansi() const;
  std::wstring text_wide() const;
  void set_text_utf8(const std::string& s) { text = s; }
  void set_text_ansi(const std::string& s);
  void set_text_wide(const std::wstring& s);
  int text_int() const;  // number rule, 32-bit
  void set_text_int(long long v);
  bool text_bool() const;
  void set_text_bool(bool v);

  // Child-text shortcuts: false when the child is missing (out value unchanged).
  bool child_text_ansi(const std::wstring& name, std::string& out) const;
  bool child_text_wide(const std::wstring& name, std::wstring& out) const;
  bool child_text_int(const std::wstring& name, int& out) const;
  xml_node_t* set_child_text_ansi(const std::wstring& name, const std::string& value);
  xml_node_t* set_child_text_wide(const std::wstring& name, const std::wstring& value);
  xml_node_t* set_child_text_int(const std::wstring& name, long long value);

  void set_attribute(const std::wstring& name, const std::wstring& value);
  bool attribute_ansi(const std::wstring& name, std::string& out) const;
  bool attribute_wide(const std::wstring& name, std::wstring& out) const;

  // Parsing never loads external entities or the network, and refuses entity expansion bombs.
  bool parse(const char* bytes, size_t length);
  bool parse(const std::string& s) { return parse(s.data(), s.size()); }
  bool parse(const std::vector<char>& v) { return parse(v.data(), v.size()); }
  bool load_file(const std::wstring& path);

  // Printing a node with an empty name is a programming error ("crash").
  void to_string(std::string& out, bool indent) const;
  void to_bytes(std::vector<char>& out) const;
  bool save_file(const std::wstring& path) const;

  std::wstring name;
  std::string text;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<xml_node_t*> children;
};

// A document's elements as the parser meets them, for readers that build their own structure
// instead of an xml_node_t tree. The rules are those of xml_node_t::parse: a name keeps its
// namespace prefix only when the prefix is undeclared, the attributes are those written (not a
// DTD's defaults), and text arrives in pieces (text, CDATA and entity text alike, wherever it
// stands). A handler returning false stops the parse, which then fails.
class xml_events_t {
public:
  struct attribute_t {
    std::string_view name;
    std::string_view value;
  };
  virtual ~xml_events_t() = default;
  virtual bool start_element(std::string_view name, const attribute_t* attributes, size_t count) = 0;
  virtual bool text(std::string_view utf8) = 0;
  virtual bool end_element() = 0;
};

// Parses under the safety rules of xml_node_t::parse. True when the document is well-formed, has
// a document element and no handler stopped it.
bool parse_xml_events(const char* bytes, size_t length, xml_events_t& events);

// Writes a document straight into text, element by element, in exactly the bytes
// xml_node_t::to_string gives for the same elements, without building the tree first: for large
// documents made from other data. An element holds either text (text_element) or child elements.
class xml_writer_t {
public:
  // Writes the XML declaration into out (replacing what it held).
  xml_writer_t(std::string& out, bool indent);
  xml_writer_t(const xml_writer_t&) = delete;
  xml_writer_t& operator=(const xml_writer_t&) = delete;

  // Names are UTF-8. Starts an element inside the one open (the first is the document element).
  void open(const char* name);
  // An attribute of the element just opened, before anything is written into it.
  void attribute(const char* name, const std::string& value_utf8);
  // A child element holding only this text ("<name/>" when empty).
  void text_element(const char* name, const std::string& text_utf8);
  // A child element whose text fill appends to the output itself: for a large text that needs no
  // escaping (Base64), written in place instead of copied. Nothing appended gives "<name/>".
  void plain_text_element(const char* name, const std::function<void(std::string& out)>& fill);
  void close();
  // Closes whatever is still open.
  void finish();

private:
  void begin_child();
  void write_indent(size_t level);

  std::string& out_;
  bool indent_;
  std::vector<std::string> open_;
  bool start_tag_open_ = false;  // the innermost start tag still lacks its ">"
};

// A text as the writer prints it into XML (what XML cannot carry made printable).
std::string xml_printable(const std::string& s);
// The number rule: from the first character that is one of "-0123456789.", take the longest run of
// digits and "."; that run read as a decimal 64-bit integer, or 0 when it is not one ("12.5", "-",
// overflow) or when there is no such character.
int64_t parse_number_rule(const std::string& s);
// The same, for 32-bit fields: values outside 32 bits read as 0.
int32_t parse_number_rule32(const std::string& s);

}  // namespace Core_Common
