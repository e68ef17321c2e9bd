/*
 * Keeps settings as typed entries, each with a current value, a default fixed at first
 * registration, a description and a persistent flag, and moves them to and from an XML document.
 * Entries must be registered with the add_*_option calls before load, because load walks only the
 * registered entries and looks up one element per key; elements with other names are ignored.
 * Setters and getters never change an entry's type, and to_text writes values in a text form that
 * read_value parses back.
 */
#include "core/common/option.h"

#include <cwctype>

#include "core/common/file.h"
#include "core/common/text.h"
#include "core/common/xml_node.h"

namespace Core_Common {

namespace {

// True when the variant currently holds T; every setter and detail getter uses it to keep reads
// and writes to the entry's registered type.
template <class T>
bool same_type(const InterfaceOption::value_t& v) {
  return std::holds_alternative<T>(v);
}

// Wide strings become UTF-8, integers decimal, and booleans "true" or "false", which read_value
// accepts back on load.
std::string value_text(const InterfaceOption::value_t& v) {
  if (auto s = std::get_if<std::wstring>(&v)) return wide_to_utf8(*s);
  if (auto i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return std::get<bool>(v) ? "true" : "false";
}

// Reads an element's text into the entry's type.
InterfaceOption::value_t read_value(const InterfaceOption::value_t& like, const xml_node_t& node) {
  // The current value only picks the type to parse into; its content is discarded.
  if (same_type<std::wstring>(like)) return node.text_wide();
  if (same_type<int64_t>(like)) return parse_number_rule(node.text_utf8());
  std::string t = node.text_utf8();
  // ASCII-only lowercasing, so "TRUE" and "False" match below; any other text goes through the
  // number rule and counts as true when the result is nonzero.
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (t == "true") return true;
  if (t == "false") return false;
  return parse_number_rule(t) != 0;
}

}  // namespace

InterfaceOption::entry_t* InterfaceOption::find(const std::wstring& key) {
  for (auto& e : entries_)
    if (e.key == key) return &e;
  return nullptr;
}

const InterfaceOption::entry_t* InterfaceOption::find(const std::wstring& key) const {
  for (const auto& e : entries_)
    if (e.key == key) return &e;
  return nullptr;
}

void InterfaceOption::add_option(const std::wstring& key, value_t value, const std::wstring& description,
                                 bool persistent) {
  // Re-registering keeps the entry's position, default and persistent flag; with a different type
  // only the description changes.
  if (entry_t* e = find(key)) {
    // The type of an entry never changes once added.
    if (e->value.index() == value.index()) e->value = std::move(value);
    e->description = description;
    return;
  }
  entry_t e;
  e.key = key;
  // Copied before the move below so value and default start equal, which is what only_changed
  // compares against.
  e.value = value;
  e.default_value = std::move(value);
  e.description = description;
  e.persistent = persistent;
  entries_.push_back(std::move(e));
}

void InterfaceOption::add_string_option(const std::wstring& key, const std::wstring& value,
                                        const std::wstring& description, bool persistent) {
  add_option(key, value, description, persistent);
}
void InterfaceOption::add_int64_option(const std::wstring& key, int64_t value, const std::wstring& description,
                                       bool persistent) {
  add_option(key, value, description, persistent);
}
void InterfaceOption::add_bool_option(const std::wstring& key, bool value, const std::wstring& description,
                                      bool persistent) {
  add_option(key, value, description, persistent);
}

void InterfaceOption::set_string(const std::wstring& key, const std::wstring& value) {
  entry_t* e = find(key);
  // A missing key or a type mismatch is ignored, and the caller gets no sign that nothing changed.
  if (e && same_type<std::wstring>(e->value)) e->value = value;
}
void InterfaceOption::set_int64(const std::wstring& key, int64_t value) {
  entry_t* e = find(key);
  if (e && same_type<int64_t>(e->value)) e->value = value;
}
void InterfaceOption::set_bool(const std::wstring& key, bool value) {
  entry_t* e = find(key);
  if (e && same_type<bool>(e->value)) e->value = value;
}

std::wstring InterfaceOption::get_string(const std::wstring& key) const {
  const entry_t* e = find(key);
  if (e == nullptr) return std::wstring();
  auto s = std::get_if<std::wstring>(&e->value);
  return s ? *s : std::wstring();
}
std::string InterfaceOption::get_string_ansi(const std::wstring& key) const { return wide_to_ansi(get_string(key)); }
int64_t InterfaceOption::get_int64(const std::wstring& key) const {
  const entry_t* e = find(key);
  if (e == nullptr) return 0;
  auto i = std::get_if<int64_t>(&e->value);
  return i ? *i : 0;
}
bool InterfaceOption::get_bool(const std::wstring& key) const {
  const entry_t* e = find(key);
  if (e == nullptr) return false;
  auto b = std::get_if<bool>(&e->value);
  return b ? *b : false;
}

bool InterfaceOption::get_string_details(const std::wstring& key, std::wstring& value, std::wstring& description,
                                         std::wstring& default_value) const {
  const entry_t* e = find(key);
  // Value and default always share a type, so once the current value matches, std::get on the
  // default cannot throw.
  if (e == nullptr || !same_type<std::wstring>(e->value)) return false;
  value = std::get<std::wstring>(e->value);
  description = e->description;
  default_value = std::get<std::wstring>(e->default_value);
  return true;
}
bool InterfaceOption::get_int64_details(const std::wstring& key, int64_t& value, std::wstring& description,
                                        int64_t& default_value) const {
  const entry_t* e = find(key);
  if (e == nullptr || !same_type<int64_t>(e->value)) return false;
  value = std::get<int64_t>(e->value);
  description = e->description;
  default_value = std::get<int64_t>(e->default_value);
  return true;
}
bool InterfaceOption::get_bool_details(const std::wstring& key, bool& value, std::wstring& description,
                                       bool& default_value) const {
  const entry_t* e = find(key);
  if (e == nullptr || !same_type<bool>(e->value)) return false;
  value = std::get<bool>(e->value);
  description = e->description;
  default_value = std::get<bool>(e->default_value);
  return true;
}

bool InterfaceOption::load(const std::wstring& path) {
  xml_node_t doc;
  // A file that cannot be parsed or lacks Settings leaves every entry as it was, so defaults
  // survive a first run.
  if (!doc.load_file(path)) return false;
  const xml_node_t* settings = doc.child(L"Settings");
  if (settings == nullptr) return false;
  for (auto& e : entries_) {
    // Non-persistent entries are never read from the file or written to it.
    if (!e.persistent) continue;
    // An absent element keeps the current value rather than resetting it to the default.
    if (const xml_node_t* node = settings->child(e.key)) e.value = read_value(e.value, *node);
  }
  return true;
}

std::string InterfaceOption::to_text(const std::wstring& document_name, bool only_changed) const {
  xml_node_t doc(document_name);
  xml_node_t* settings = doc.add_child(L"Settings");
  for (const auto& e : entries_) {
    if (!e.persistent) continue;
    // Variant equality compares type and content, so an entry set back to its default value is
    // left out.
    if (only_changed && e.value == e.default_value) continue;
    xml_node_t* node = settings->add_child(e.key);
    node->set_attribute(L"description", e.description);
    node->set_text_utf8(value_text(e.value));
  }
  std::string out;
  doc.to_string(out, true);
  return out;
}

bool InterfaceOption::save(const std::wstring& path, const std::wstring& document_name, bool only_changed) const {
  const std::string text = to_text(document_name, only_changed);
  return write_file_atomic(path, text.data(), text.size());
}

}  // namespace Core_Common
