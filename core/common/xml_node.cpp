#include "core/common/xml_node.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlIO.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>

#include "core/common/crash.h"
#include "core/common/file.h"
#include "core/common/text.h"

namespace Core_Common {
namespace {

// Documents come from the network and from files: never fetch an external entity or DTD.
xmlParserInputPtr refuse_external_entity(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

void init_libxml() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    xmlSetExternalEntityLoader(refuse_external_entity);
  });
}

const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

// Silences libxml2's reports on this thread while a parse runs: errors raised without a parser
// context (failed encoding conversions, input errors) otherwise go to stderr, hostile bytes
// included. The handlers are per thread in the library.
void ignore_error(void*, const char*, ...) {}
void ignore_structured_error(void*, xmlErrorPtr) {}

class quiet_errors {
public:
  quiet_errors()
      : generic_(xmlGenericError), generic_context_(xmlGenericErrorContext), structured_(xmlStructuredError),
        structured_context_(xmlStructuredErrorContext) {
    xmlSetGenericErrorFunc(nullptr, ignore_error);
    xmlSetStructuredErrorFunc(nullptr, ignore_structured_error);
  }
  ~quiet_errors() {
    xmlSetGenericErrorFunc(generic_context_, generic_);
    xmlSetStructuredErrorFunc(structured_context_, structured_);
  }
  quiet_errors(const quiet_errors&) = delete;
  quiet_errors& operator=(const quiet_errors&) = delete;

private:
  xmlGenericErrorFunc generic_;
  void* generic_context_;
  xmlStructuredErrorFunc structured_;
  void* structured_context_;
};

// Connects the parser's callbacks to an xml_events_t. The context keeps the library's own handlers
// for declarations and entities (they work on the context's small document, which never receives
// an element).
//
// Entity text arrives as events each time it is referenced. The library's own document guards
// against a small document expanding into a huge one only while it copies entity content into
// its document, so the same guard lives here: beyond 10 MB of delivered text and names, and 10
// times the document's size, the parse stops and fails.
class event_source {
public:
  event_source(xml_events_t& events, xmlParserCtxtPtr document, size_t length)
      : events_(events), document_(document), budget_(std::max<size_t>(kMinBudget, 10 * length)) {}

  bool has_root() const { return root_seen_; }
  bool stopped() const { return stopped_; }

  void start(xmlParserCtxtPtr context, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
             int attribute_count, int defaulted, const xmlChar** attributes) {
    size_t cost = 16 + std::strlen(reinterpret_cast<const char*>(localname));
    for (int i = 0; i < attribute_count; ++i) cost += 16 + static_cast<size_t>(attributes[5 * i + 4] - attributes[5 * i + 3]);
    if (!spend(context, cost)) return;
    if (depth_ == 0) {
      if (root_seen_) {  // a second document element: the parse fails anyway
        stop(context);
        return;
      }
      root_seen_ = true;
    }
    ++depth_;
    const std::string_view name = qualified(localname, prefix, uri, element_name_);
    const size_t written = static_cast<size_t>(attribute_count - defaulted);
    if (attribute_names_.size() < written) attribute_names_.resize(written);
    attributes_.clear();
    for (size_t i = 0; i < written; ++i) {
      const xmlChar** a = attributes + 5 * i;
      attributes_.push_back({qualified(a[0], a[1], a[2], attribute_names_[i]),
                             std::string_view(reinterpret_cast<const char*>(a[3]), static_cast<size_t>(a[4] - a[3]))});
    }
    if (!events_.start_element(name, attributes_.data(), attributes_.size())) stop(context);
  }

  void text(xmlParserCtxtPtr context, const xmlChar* bytes, int length) {
    if (depth_ == 0 || !spend(context, static_cast<size_t>(length))) return;
    if (!events_.text(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)))) stop(context);
  }

  void end(xmlParserCtxtPtr context) {
    if (depth_ == 0 || stopped_) return;
    --depth_;
    if (!events_.end_element()) stop(context);
  }

private:
  // An undeclared prefix stays part of the name.
  static std::string_view qualified(const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri, std::string& scratch) {
    if (!prefix || uri) return reinterpret_cast<const char*>(localname);
    scratch = reinterpret_cast<const char*>(prefix);
    scratch += ':';
    scratch += reinterpret_cast<const char*>(localname);
    return scratch;
  }

  bool spend(xmlParserCtxtPtr context, size_t bytes) {
    if (stopped_) return false;
    spent_ += bytes;
    if (spent_ <= budget_) return true;
    stop(context);
    return false;
  }

  void stop(xmlParserCtxtPtr context) {
    stopped_ = true;
    // No further entity is expanded, in the entity being read nor in the document around it.
    for (xmlParserCtxtPtr c : {context, document_}) {
      c->wellFormed = 0;
      c->disableSAX = 1;
    }
    xmlStopParser(context);
  }

  static constexpr size_t kMinBudget = 10000000;
  xml_events_t& events_;
  xmlParserCtxtPtr document_;
  size_t budget_;
  size_t spent_ = 0;
  bool stopped_ = false;
  bool root_seen_ = false;
  size_t depth_ = 0;
  std::string element_name_;
  std::vector<std::string> attribute_names_;
  std::vector<xml_events_t::attribute_t> attributes_;
};

event_source& source_of(void* context) {
  return *static_cast<event_source*>(static_cast<xmlParserCtxtPtr>(context)->_private);
}

void on_start(void* context, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri, int, const xmlChar**,
              int attribute_count, int defaulted, const xmlChar** attributes) {
  source_of(context).start(static_cast<xmlParserCtxtPtr>(context), localname, prefix, uri, attribute_count, defaulted,
                           attributes);
}

void on_end(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  source_of(context).end(static_cast<xmlParserCtxtPtr>(context));
}

void on_text(void* context, const xmlChar* bytes, int length) {
  source_of(context).text(static_cast<xmlParserCtxtPtr>(context), bytes, length);
}

// The element tree: what the library's document would hold, and for an element without element
// children the concatenation of its text.
class tree_builder : public xml_events_t {
public:
  explicit tree_builder(xml_node_t& root) : root_(root) {}

  bool start_element(std::string_view name, const attribute_t* attributes, size_t count) override {
    xml_node_t* node;
    if (open_.empty()) {
      node = &root_;
      node->name = wide_name(name);
    } else {
      frame& parent = open_.back();
      if (!parent.has_element_child) {
        parent.has_element_child = true;
        std::string().swap(parent.node->text);  // only leaves keep their text
      }
      parent.node->children.push_back(new xml_node_t(wide_name(name)));
      node = parent.node->children.back();
    }
    node->attributes.reserve(count);
    for (size_t i = 0; i < count; ++i)
      node->attributes.emplace_back(std::string(attributes[i].name), std::string(attributes[i].value));
    open_.push_back(frame{node, false});
    return true;
  }

  bool text(std::string_view utf8) override {
    if (!open_.empty() && !open_.back().has_element_child) open_.back().node->text.append(utf8);
    return true;
  }

  bool end_element() override {
    open_.pop_back();
    return true;
  }

private:
  struct frame {
    xml_node_t* node;
    bool has_element_child;
  };
  struct cached_name {
    std::string utf8;
    std::wstring wide;
  };

  // Names repeat: keep their wide form for the next element of the same name.
  const std::wstring& wide_name(std::string_view name) {
    const size_t hash = name.size() * 31 + static_cast<unsigned char>(name.front()) * 7 + static_cast<unsigned char>(name.back());
    cached_name& slot = names_[hash % kNameSlots];
    if (slot.utf8 != name) {
      slot.utf8 = name;
      slot.wide = utf8_to_wide(slot.utf8);
    }
    return slot.wide;
  }

  static constexpr size_t kNameSlots = 64;
  xml_node_t& root_;
  std::vector<frame> open_;
  cached_name names_[kNameSlots];
};

// Whether XML can carry the text as it is.
bool is_printable(const std::string& s) {
  bool ascii = true;
  for (unsigned char c : s) {
    if (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) return false;
    if (c >= 0x80) ascii = false;
  }
  if (ascii) return true;
  return is_valid_utf8(s) && s.find("\xEF\xBF\xBE") == std::string::npos && s.find("\xEF\xBF\xBF") == std::string::npos;
}

// Text that XML cannot carry (invalid UTF-8, control characters) would make the printed document
// unreadable; print it the way the reader would see it instead.
std::string printable(const std::string& s) {
  if (is_printable(s)) return s;
  std::wstring w = is_valid_utf8(s) ? utf8_to_wide(s) : ansi_to_wide(s);
  for (auto& c : w)
    if ((c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) || c == 0xFFFE || c == 0xFFFF) c = L'_';
  return wide_to_utf8(w);
}

// Every element is attached to the document as soon as it exists, so a missing name further down
// ("crash") leaves nothing behind when the document is freed.
xmlNodePtr new_element(xmlDocPtr doc, const xml_node_t& node) {
  if (node.name.empty()) crash();
  xmlNodePtr el = xmlNewDocNode(doc, nullptr, X(printable(wide_to_utf8(node.name))), nullptr);
  for (const auto& a : node.attributes) xmlNewProp(el, X(printable(a.first)), X(printable(a.second)));
  return el;
}

void add_children(xmlDocPtr doc, xmlNodePtr el, const xml_node_t& node) {
  for (const xml_node_t* c : node.children) {
    xmlNodePtr child = xmlAddChild(el, new_element(doc, *c));
    if (!c->text.empty()) xmlAddChild(child, xmlNewDocText(doc, X(printable(c->text))));
    add_children(doc, child, *c);
  }
}

// Escapes as libxml2 prints text content and attribute values into a UTF-8 document: attribute
// values also escape quotes, tabs and line feeds.
void append_escaped(std::string& out, const std::string& s, bool attribute) {
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char* escape;
    switch (s[i]) {
      case '<': escape = "&lt;"; break;
      case '>': escape = "&gt;"; break;
      case '&': escape = "&amp;"; break;
      case '\r': escape = "&#13;"; break;
      case '"': if (!attribute) continue; escape = "&quot;"; break;
      case '\t': if (!attribute) continue; escape = "&#9;"; break;
      case '\n': if (!attribute) continue; escape = "&#10;"; break;
      default: continue;
    }
    out.append(s, run, i - run);
    out += escape;
    run = i + 1;
  }
  out.append(s, run, std::string::npos);
}

// Names are printed as they are (after the same cleaning as text).
void append_printable_name(std::string& out, const char* name) {
  if (name[0] == 0) crash();
  const char* p = name;
  while (*p >= 0x20 && *p < 0x7F) ++p;
  if (*p == 0)
    out.append(name, static_cast<size_t>(p - name));
  else
    out += printable(name);
}

struct doc_deleter {
  void operator()(xmlDocPtr d) const { xmlFreeDoc(d); }
};

// The parser's input callback over a text in memory.
struct memory_reader {
  const char* next;
  size_t left;
  static int read(void* self, char* buffer, int size) {
    auto& r = *static_cast<memory_reader*>(self);
    const size_t n = std::min(r.left, static_cast<size_t>(size < 0 ? 0 : size));
    std::memcpy(buffer, r.next, n);
    r.next += n;
    r.left -= n;
    return static_cast<int>(n);
  }
};

struct context_deleter {
  void operator()(xmlParserCtxtPtr c) const {
    xmlFreeDoc(c->myDoc);
    c->myDoc = nullptr;
    xmlFreeParserCtxt(c);
  }
};

std::string print(const xml_node_t& node, bool indent) {
  init_libxml();
  std::unique_ptr<xmlDoc, doc_deleter> doc(xmlNewDoc(X("1.0")));
  doc->standalone = 1;
  // The document element's own text is not printed.
  xmlNodePtr root = new_element(doc.get(), node);
  xmlDocSetRootElement(doc.get(), root);
  add_children(doc.get(), root, node);
  xmlChar* buf = nullptr;
  int len = 0;
  xmlDocDumpFormatMemoryEnc(doc.get(), &buf, &len, "UTF-8", indent ? 1 : 0);
  std::string out(reinterpret_cast<const char*>(buf), buf ? static_cast<size_t>(len) : 0);
  xmlFree(buf);
  return out;
}

}  // namespace

xml_node_t::~xml_node_t() { clear(); }

void xml_node_t::clear() {
  for (xml_node_t* c : children) delete c;
  children.clear();
  name.clear();
  text.clear();
  attributes.clear();
}

xml_node_t* xml_node_t::add_child(const std::wstring& child_name) {
  children.push_back(new xml_node_t(child_name));
  return children.back();
}

xml_node_t* xml_node_t::child(const std::wstring& child_name) const {
  for (xml_node_t* c : children)
    if (c->name == child_name) return c;
  return nullptr;
}

xml_node_t* xml_node_t::find_path(const std::wstring& path) const {
  const xml_node_t* cur = this;
  bool any = false;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find(L'/', pos);
    if (slash == std::wstring::npos) slash = path.size();
    if (slash > pos) {
      cur = cur->child(path.substr(pos, slash - pos));
      if (!cur) return nullptr;
      any = true;
    }
    pos = slash + 1;
  }
  return any ? const_cast<xml_node_t*>(cur) : nullptr;
}

std::string xml_node_t::text_ansi() const { return utf8_to_ansi(text); }
std::wstring xml_node_t::text_wide() const { return utf8_to_wide(text); }
void xml_node_t::set_text_ansi(const std::string& s) { text = ansi_to_utf8(s); }
void xml_node_t::set_text_wide(const std::wstring& s) { text = wide_to_utf8(s); }
int xml_node_t::text_int() const { return parse_number_rule32(text); }
void xml_node_t::set_text_int(long long v) { text = std::to_string(v); }

bool xml_node_t::text_bool() const {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "true") return true;
  if (lower == "false") return false;
  return parse_number_rule32(text) != 0;
}

void xml_node_t::set_text_bool(bool v) { text = v ? "true" : "false"; }

bool xml_node_t::child_text_ansi(const std::wstring& n, std::string& out) const {
  const xml_node_t* c = child(n);
  if (!c) return false;
  out = c->text_ansi();
  return true;
}

bool xml_node_t::child_text_wide(const std::wstring& n, std::wstring& out) const {
  const xml_node_t* c = child(n);
  if (!c) return false;
  out = c->text_wide();
  return true;
}

bool xml_node_t::child_text_int(const std::wstring& n, int& out) const {
  const xml_node_t* c = child(n);
  if (!c) return false;
  out = c->text_int();
  return true;
}

xml_node_t* xml_node_t::set_child_text_ansi(const std::wstring& n, const std::string& value) {
  xml_node_t* c = add_child(n);
  c->set_text_ansi(value);
  return c;
}

xml_node_t* xml_node_t::set_child_text_wide(const std::wstring& n, const std::wstring& value) {
  xml_node_t* c = add_child(n);
  c->set_text_wide(value);
  return c;
}

xml_node_t* xml_node_t::set_child_text_int(const std::wstring& n, long long value) {
  xml_node_t* c = add_child(n);
  c->set_text_int(value);
  return c;
}

void xml_node_t::set_attribute(const std::wstring& n, const std::wstring& value) {
  const std::string key = wide_to_utf8(n);
  const std::string val = wide_to_utf8(value);
  for (auto& a : attributes) {
    if (a.first == key) {
      a.second = val;
      return;
    }
  }
  attributes.emplace_back(key, val);
}

bool xml_node_t::attribute_ansi(const std::wstring& n, std::string& out) const {
  const std::string key = wide_to_utf8(n);
  for (const auto& a : attributes) {
    if (a.first == key) {
      out = utf8_to_ansi(a.second);
      return true;
    }
  }
  return false;
}

bool xml_node_t::attribute_wide(const std::wstring& n, std::wstring& out) const {
  const std::string key = wide_to_utf8(n);
  for (const auto& a : attributes) {
    if (a.first == key) {
      out = utf8_to_wide(a.second);
      return true;
    }
  }
  return false;
}

bool xml_node_t::parse(const char* bytes, size_t length) {
  clear();
  tree_builder builder(*this);
  if (parse_xml_events(bytes, length, builder)) return true;
  clear();
  return false;
}

bool parse_xml_events(const char* bytes, size_t length, xml_events_t& events) {
  if (!bytes || length == 0 || length > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  init_libxml();
  quiet_errors quiet;
  // The text is handed to the library piece by piece, as a file would be: its memory context would
  // first copy all of it (a whole bookmark tree's text, 50 MB at 100,000 favourites).
  memory_reader reader{bytes, length};
  std::unique_ptr<xmlParserCtxt, context_deleter> context(
      xmlCreateIOParserCtxt(nullptr, nullptr, &memory_reader::read, nullptr, &reader, XML_CHAR_ENCODING_NONE));
  if (!context) return false;
  // Internal entities are expanded (libxml2 refuses expansion bombs and excessive depth); external
  // ones are refused by the loader above and NONET keeps the network out.
  xmlCtxtUseOptions(context.get(), XML_PARSE_NOENT | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  xmlSAXHandler& sax = *context->sax;
  sax.startElementNs = on_start;
  sax.endElementNs = on_end;
  sax.characters = on_text;
  sax.ignorableWhitespace = on_text;
  sax.cdataBlock = on_text;
  sax.startElement = nullptr;
  sax.endElement = nullptr;
  sax.reference = nullptr;
  sax.comment = nullptr;
  sax.processingInstruction = nullptr;
  event_source source(events, context.get(), length);
  context->_private = &source;
  xmlParseDocument(context.get());
  return context->wellFormed && source.has_root() && !source.stopped();
}

bool xml_node_t::load_file(const std::wstring& path) {
  std::vector<char> bytes;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::path(wide_to_utf8(path)), ec) || !read_whole_file(path, bytes)) {
    clear();
    return false;
  }
  return parse(bytes);
}

void xml_node_t::to_string(std::string& out, bool indent) const { out = print(*this, indent); }

void xml_node_t::to_bytes(std::vector<char>& out) const {
  const std::string s = print(*this, false);
  out.assign(s.begin(), s.end());
}

bool xml_node_t::save_file(const std::wstring& path) const {
  const std::string s = print(*this, true);
  return write_whole_file(path, s.data(), s.size(), false);
}

// libxml2 indents two spaces per level, up to 60.
constexpr size_t kIndentLevels = 30;

xml_writer_t::xml_writer_t(std::string& out, bool indent) : out_(out), indent_(indent) {
  out_.assign("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n");
}

void xml_writer_t::write_indent(size_t level) {
  if (indent_) out_.append(2 * std::min(level, kIndentLevels), ' ');
}

void xml_writer_t::begin_child() {
  if (start_tag_open_) {
    out_ += '>';
    if (indent_) out_ += '\n';
    start_tag_open_ = false;
  }
  write_indent(open_.size());
}

void xml_writer_t::open(const char* name) {
  begin_child();
  out_ += '<';
  append_printable_name(out_, name);
  open_.push_back(name);
  start_tag_open_ = true;
}

void xml_writer_t::attribute(const char* name, const std::string& value) {
  if (!start_tag_open_) crash();
  out_ += ' ';
  append_printable_name(out_, name);
  out_ += "=\"";
  if (is_printable(value))
    append_escaped(out_, value, true);
  else
    append_escaped(out_, printable(value), true);
  out_ += '"';
}

void xml_writer_t::text_element(const char* name, const std::string& text) {
  if (open_.empty()) crash();
  begin_child();
  out_ += '<';
  append_printable_name(out_, name);
  if (text.empty()) {
    out_ += "/>";
  } else {
    out_ += '>';
    if (is_printable(text))
      append_escaped(out_, text, false);
    else
      append_escaped(out_, printable(text), false);
    out_ += "</";
    append_printable_name(out_, name);
    out_ += '>';
  }
  if (indent_) out_ += '\n';
}

void xml_writer_t::plain_text_element(const char* name, const std::function<void(std::string& out)>& fill) {
  if (open_.empty()) crash();
  begin_child();
  out_ += '<';
  append_printable_name(out_, name);
  out_ += '>';
  const size_t at = out_.size();
  fill(out_);
  if (out_.size() == at) {
    out_.resize(at - 1);
    out_ += "/>";
  } else {
    out_ += "</";
    append_printable_name(out_, name);
    out_ += '>';
  }
  if (indent_) out_ += '\n';
}

void xml_writer_t::close() {
  if (open_.empty()) crash();
  if (start_tag_open_) {
    out_ += "/>";
    start_tag_open_ = false;
  } else {
    write_indent(open_.size() - 1);
    out_ += "</";
    append_printable_name(out_, open_.back().c_str());
    out_ += '>';
  }
  open_.pop_back();
  // Every element ends its line; the document element's line break ends the document.
  if (indent_ || open_.empty()) out_ += '\n';
}

void xml_writer_t::finish() {
  while (!open_.empty()) close();
}

std::string xml_printable(const std::string& s) { return printable(s); }

int64_t parse_number_rule(const std::string& s) {
  const size_t start = s.find_first_of("-0123456789.");
  if (start == std::string::npos) return 0;
  size_t end = start + 1;
  while (end < s.size() && (std::isdigit(static_cast<unsigned char>(s[end])) || s[end] == '.')) ++end;
  const std::string run = s.substr(start, end - start);
  size_t i = 0;
  bool negative = false;
  if (run[0] == '-') {
    negative = true;
    i = 1;
  }
  if (i >= run.size()) return 0;
  uint64_t value = 0;
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  for (; i < run.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(run[i]))) return 0;
    const uint64_t digit = static_cast<uint64_t>(run[i] - '0');
    if (value > (limit - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  if (negative) return value == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

int32_t parse_number_rule32(const std::string& s) {
  const int64_t v = parse_number_rule(s);
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return 0;
  return static_cast<int32_t>(v);
}

}  // namespace Core_Common
