/*
 * Emulates a registry of keys and named string values on top of an INI file, by default
 * registry.ini in the configuration folder. Each key is a backslash path kept as one section,
 * whose name is the percent-escaped path; each value is a "name=value" line in that section, and
 * the empty (default) name is written as "@". Every public call loads the whole file, works on the
 * in-memory document and, when it changes something, saves the file back, so nothing but the file
 * path lives between calls. A key also exists through its descendants: any section whose unescaped
 * name starts with the key and a backslash counts.
 */
#include "platform/registry.h"

#include <algorithm>

#include "platform/config_folder.h"
#include "platform/ini_file.h"
#include "platform/native_path.h"

namespace Platform {

namespace {

// Backslash path without empty parts: "A\\B\" -> "A\B".
std::string normal_key(const std::wstring& key) {
  std::string k = wide_to_utf8_lenient(key);
  std::string out;
  size_t i = 0;
  // i runs up to k.size() inclusive so the part after the last backslash is still taken, with j
  // set to the end when no backslash is left. Example: "\A\\B\" splits into "", "A", "", "B", ""
  // and only the non-empty parts are joined, giving "A\B". A key made only of backslashes, or an
  // empty one, gives "", which every public method refuses.
  while (i <= k.size()) {
    size_t j = k.find('\\', i);
    if (j == std::string::npos) j = k.size();
    if (j > i) {
      if (!out.empty()) out += '\\';
      out += k.substr(i, j - i);
    }
    i = j + 1;
  }
  return out;
}

// Control bytes, DEL and '%' are always encoded, '%' so that unescape can invert the result. In
// names, the INI syntax characters and '@' are encoded too; '@' is kept for the default value
// name. A space is encoded only as the first or last byte, so the leading-whitespace trim in
// find_value cannot drop it.
bool needs_escape(unsigned char c, bool in_name, bool at_edge) {
  if (c < 0x20 || c == 0x7F || c == '%') return true;
  if (in_name && (c == '=' || c == ';' || c == '[' || c == ']' || c == '@')) return true;
  return at_edge && c == ' ';
}

// Escaped bytes become '%' and two upper-case hex digits, and bytes of 0x80 and above pass
// unchanged, so UTF-8 text stays readable. Example with in_name false: "a b " becomes "a b%20",
// because only the last space is at an edge, and a line feed becomes "%0A".
std::string escape(const std::string& s, bool in_name) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (needs_escape(c, in_name, i == 0 || i + 1 == s.size())) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A '%' is decoded only when two hex digits follow it; the check i + 2 < s.size() makes sure both
// exist. Otherwise the '%' is copied as is. Example: "%41x" gives "Ax", "%4" stays "%4" and "%zz"
// stays "%zz". Lower-case digits are accepted even though escape writes upper case.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Keys are escaped as names, so a '[' or ']' in a key cannot end the section header early.
std::string section_for(const std::string& key) { return escape(key, true); }

// The empty name maps to "@". A real name "@" is escaped to "%40", so it never collides with the
// default value.
std::string value_name(const std::wstring& name) { return name.empty() ? std::string("@") : escape(wide_to_utf8_lenient(name), true); }

// True only for strict descendants: the byte right after the prefix must be a backslash. So "A\B"
// is under "A", but "AB" and "A" itself are not. The prefix is compared with ini_equal_nocase.
bool is_under(const std::string& section, const std::string& key) {
  return section.size() > key.size() && section[key.size()] == '\\' && ini_equal_nocase(section.substr(0, key.size()), key);
}

// The value part of the line for that value name, when present.
bool find_value(const std::vector<std::string>& lines, const std::string& name, std::string& value) {
  // Every matching line is visited rather than stopping at the first one, so the last match
  // decides. The value is everything after the first '=', with leading spaces and tabs removed;
  // trailing ones are kept.
  bool found = false;
  for (const auto& l : lines) {
    std::string k = ini_line_key(l);
    if (!k.empty() && ini_equal_nocase(k, name)) {
      size_t eq = l.find('=');
      std::string v = l.substr(eq + 1);
      size_t b = v.find_first_not_of(" \t");
      value = b == std::string::npos ? std::string() : v.substr(b);
      found = true;  // later lines win, as in the metadata files
    }
  }
  return found;
}

// For the default file the configuration folder is created first, and a failure to create it fails
// the save before any write. The file is always saved as a private INI file.
bool save(const std::wstring& file, const ini_document_t& doc) {
  if (file == default_registry_file() && ensure_config_folder().empty()) return false;
  return save_ini_document(file, doc, ini_file_kind::private_);
}

}  // namespace

// Empty when there is no configuration folder. The registry then has no file, and every method
// returns false or an empty list.
std::wstring default_registry_file() {
  std::wstring folder = config_folder();
  if (folder.empty()) return folder;
  return from_native(to_native(folder) / "registry.ini");
}

// An empty argument selects the default file.
registry_t::registry_t(std::wstring file) : file_(file.empty() ? default_registry_file() : std::move(file)) {}

// Section names are stored escaped, so each one is unescaped before it is compared. A key matches
// its own section or any descendant, so a key that only has sub-keys still exists.
bool registry_t::key_exists(const std::wstring& key) const {
  std::string k = normal_key(key);
  ini_document_t doc;
  if (k.empty() || file_.empty() || !load_ini_document(file_, doc)) return false;
  for (const auto& s : doc.section_names()) {
    std::string plain = unescape(s);
    if (ini_equal_nocase(plain, k) || is_under(plain, k)) return true;
  }
  return false;
}

// An existing section returns true without saving the file. Otherwise an empty section is written
// and the file is saved. Only the exact key gets a section; its parents exist through it.
bool registry_t::create_key(const std::wstring& key) {
  std::string k = normal_key(key);
  ini_document_t doc;
  if (k.empty() || file_.empty() || !load_ini_document(file_, doc)) return false;
  if (doc.has_section(section_for(k))) return true;
  doc.write_section(section_for(k), {}, {});
  return save(file_, doc);
}

// Removes the key's own section and every descendant section. When nothing matched, the file is
// not rewritten and the result is false.
bool registry_t::delete_key(const std::wstring& key) {
  std::string k = normal_key(key);
  ini_document_t doc;
  if (k.empty() || file_.empty() || !load_ini_document(file_, doc)) return false;
  bool found = false;
  for (const auto& s : doc.section_names()) {
    std::string plain = unescape(s);
    if (ini_equal_nocase(plain, k) || is_under(plain, k)) {
      doc.remove_section(s);
      found = true;
    }
  }
  return found && save(file_, doc);
}

// On any failure, value is left unchanged. A stored value is unescaped first, then converted from
// UTF-8.
bool registry_t::read_string(const std::wstring& key, const std::wstring& name, std::wstring& value) const {
  std::string k = normal_key(key);
  ini_document_t doc;
  if (k.empty() || file_.empty() || !load_ini_document(file_, doc)) return false;
  std::string v;
  if (!find_value(doc.section_lines(section_for(k)), value_name(name), v)) return false;
  value = utf8_to_wide_lenient(unescape(v));
  return true;
}

// Defined through read_string, so a value counts as existing exactly when it can be read.
bool registry_t::value_exists(const std::wstring& key, const std::wstring& name) const {
  std::wstring ignored;
  return read_string(key, name, ignored);
}

// Values are escaped with in_name false: '=', ';' and brackets stay literal in the value text, and
// only control bytes, '%' and spaces at either end are encoded.
bool registry_t::write_string(const std::wstring& key, const std::wstring& name, const std::wstring& value) {
  std::string k = normal_key(key);
  ini_document_t doc;
  if (k.empty() || file_.empty() || !load_ini_document(file_, doc)) return false;
  std::string n = value_name(name);
  doc.write_section(section_for(k), {n + "=" + escape(wide_to_utf8_lenient(value), false)}, {});
  return save(file_, doc);
}

// The presence check comes first, so deleting a missing value returns false and leaves the file
// untouched. The name then goes in write_section's removal list.
bool registry_t::delete_value(const std::wstring& key, const std::wstring& name) {
  std::string k = normal_key(key);
  ini_document_t doc;
  if (k.empty() || file_.empty() || !load_ini_document(file_, doc)) return false;
  std::string section = section_for(k);
  std::string n = value_name(name);
  std::string ignored;
  if (!find_value(doc.section_lines(section), n, ignored)) return false;
  doc.write_section(section, {}, {n});
  return save(file_, doc);
}

// Each descendant section adds its first path part below the key: "A\B\C" and "A\B" both give "B"
// under "A". Duplicates are compared with ini_equal_nocase, so the first spelling met is the one
// returned. Empty parts are skipped.
std::vector<std::wstring> registry_t::sub_keys(const std::wstring& key) const {
  std::vector<std::wstring> out;
  std::string k = normal_key(key);
  ini_document_t doc;
  if (k.empty() || file_.empty() || !load_ini_document(file_, doc)) return out;
  std::vector<std::string> seen;
  for (const auto& s : doc.section_names()) {
    std::string plain = unescape(s);
    if (!is_under(plain, k)) continue;
    std::string rest = plain.substr(k.size() + 1);
    std::string first = rest.substr(0, rest.find('\\'));
    bool dup = std::any_of(seen.begin(), seen.end(), [&](const std::string& x) { return ini_equal_nocase(x, first); });
    if (!first.empty() && !dup) {
      seen.push_back(first);
      out.push_back(utf8_to_wide_lenient(first));
    }
  }
  return out;
}

// "@" is returned as the empty (default) name, and other names are unescaped. Lines for which
// ini_line_key gives nothing are skipped.
std::vector<std::wstring> registry_t::value_names(const std::wstring& key) const {
  std::vector<std::wstring> out;
  std::string k = normal_key(key);
  ini_document_t doc;
  if (k.empty() || file_.empty() || !load_ini_document(file_, doc)) return out;
  for (const auto& l : doc.section_lines(section_for(k))) {
    std::string n = ini_line_key(l);
    if (n.empty()) continue;
    out.push_back(n == "@" ? std::wstring() : utf8_to_wide_lenient(unescape(n)));
  }
  return out;
}

}  // namespace Platform
