// The metadata keys of the store's files: parsed, decoded, fingerprinted, and the lines a write
// puts in their place.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "core/bookmarks/bookmark_xml.h"
#include "core/bookmarks/tree_compare.h"
#include "core/bookmarks/url_forms.h"
#include "core/common/log.h"
#include "core/common/text.h"
#include "platform/favorites_location.h"
#include "platform/file_attributes.h"
#include "platform/file_times.h"
#include "platform/guid.h"
#include "platform/native_path.h"
#include "platform/os_version.h"
#include "platform/registry.h"
#include "tray/ie/favourites_internal.h"

namespace Tray_IE {
namespace detail {

using Platform::from_native;
using Platform::to_native;

// ---- metadata keys -------------------------------------------------------------------------

const char* const kKeyText[kKeyCount] = {"URL",     "GUID", "OriginalName", "FileName", "Description",
                                         "Keyword", "Tag",  "Created",      "Modified", "IconFile"};


// Strips spaces, tabs, CR and LF from both ends, so "  URL \r" becomes "URL". An empty or
// all-blank string gives an empty string, since find_first_not_of returns npos.
std::string trim_n(const std::string& s) {
  const char* blanks = " \t\r\n";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// Resets m, then reads only the lines of the given section. A line's trimmed key is compared
// case-insensitively against each entry of kKeyText, and on a match the trimmed value is stored
// and the key's bit is set. If a key repeats, the later line wins. Lines without '=' and unknown
// keys are skipped, but they still make the result true, because it reports whether the section
// had any line at all.
bool parse_meta(const std::string& bytes, const std::wstring& section, meta_t& m) {
  m = meta_t();
  Platform::ini_document_t doc;
  doc.parse(bytes);
  std::vector<std::string> lines = doc.section_lines(Platform::wide_to_utf8_lenient(section));
  m.any_line = !lines.empty();
  for (const auto& line : lines) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim_n(line.substr(0, eq));
    for (int k = 0; k < kKeyCount; ++k) {
      if (Platform::ini_equal_nocase(key, kKeyText[k])) {
        m.value[k] = trim_n(line.substr(eq + 1));
        // The bit sits at the key's position in kKeyText: OriginalName, the third entry, sets 1 <<
        // 2 = 4. This lets a present key with an empty value be told apart from an absent key.
        m.present = static_cast<uint16_t>(m.present | (1u << k));
      }
    }
  }
  return m.any_line;
}

// Percent escapes are decoded on the byte string first, so escaped bytes join into multi-byte
// UTF-8 characters before the wide conversion.
std::wstring unescaped_n(const std::string& value) {
  return Core_Common::utf8_to_wide(Core_Bookmarks::percent_decode(value));
}

std::string url_of(const std::string& value) {
  return Core_Bookmarks::stored_url(xml_clean(Platform::utf8_to_wide_lenient(value)));
}

std::string guid_of(const std::string& value) {
  return Platform::wide_to_utf8_lenient(xml_clean(Platform::utf8_to_wide_lenient(value)));
}


// A value that does not parse as a FILETIME, or that parses to zero, gives false and leaves out
// untouched. Otherwise the seconds are cut to 32 bits.
bool key_seconds(const std::string& value, uint32_t& out) {
  uint64_t ft = 0;
  if (!parse_filetime(Platform::utf8_to_wide_lenient(value), ft) || ft == 0) return false;
  out = static_cast<uint32_t>(filetime_to_seconds(ft));
  return true;
}

// Only keys whose bit is set are decoded; the others keep their defaults (empty text, zero,
// false). The bit mask is copied so later steps can still tell absent from empty.
decoded_t decode_meta(const meta_t& m) {
  decoded_t d;
  d.present = m.present;
  if (m.has(kUrl)) d.url = url_of(m.value[kUrl]);
  if (m.has(kGuid)) d.guid = guid_of(m.value[kGuid]);
  if (m.has(kIconFile)) d.iconfile = Core_Bookmarks::stored_url(Platform::utf8_to_wide_lenient(m.value[kIconFile]));
  if (m.has(kOriginalName)) d.original_name = unescaped_n(m.value[kOriginalName]);
  // FileName takes the lenient UTF-8 conversion, unlike the other names, before it is compared
  // with the name on disk.
  if (m.has(kFileName)) d.file_name = Platform::utf8_to_wide_lenient(Core_Bookmarks::percent_decode(m.value[kFileName]));
  if (m.has(kDescription)) d.description = unescaped_n(m.value[kDescription]);
  if (m.has(kKeyword)) d.keyword = unescaped_n(m.value[kKeyword]);
  if (m.has(kTag)) d.tag = unescaped_n(m.value[kTag]);
  if (m.has(kCreated)) d.created_ok = key_seconds(m.value[kCreated], d.created);
  if (m.has(kModified)) d.modified_ok = key_seconds(m.value[kModified], d.modified);
  return d;
}


// Values are compared through these hashes, so equal text always matches. Two different texts with
// the same hash would also count as equal.
uint64_t hs(const std::string& s) { return std::hash<std::string>{}(s); }
uint64_t hw(const std::wstring& s) { return std::hash<std::wstring>{}(s); }

// Every text key is hashed, including absent ones (which hash the empty string), so a comparison
// must also check the present bit. Times are copied as they are, not hashed.
meta_hash_t hash_meta(const decoded_t& d) {
  meta_hash_t m;
  m.present = d.present;
  m.h[kUrl] = hs(d.url);
  m.h[kGuid] = hs(d.guid);
  m.h[kIconFile] = hs(d.iconfile);
  m.h[kOriginalName] = hw(d.original_name);
  m.h[kFileName] = hw(d.file_name);
  m.h[kDescription] = hw(d.description);
  m.h[kKeyword] = hw(d.keyword);
  m.h[kTag] = hw(d.tag);
  m.created_ok = d.created_ok;
  m.modified_ok = d.modified_ok;
  m.created = d.created;
  m.modified = d.modified;
  return m;
}

// Fills node from the metadata; `current` is the item's name on disk. False for a bookmark
// without an address that has a scheme (not a favourite the store manages).
bool node_from_meta(const decoded_t& d, BookmarkNode& node, const std::wstring& current, bool& changed) {
  // The address is checked before anything else. A bookmark without a scheme returns false with
  // only url cleared, leaving the node's other fields as they were. Folders skip this check.
  node.url = d.url;
  if (node.type == Core_Bookmarks::TypeBookmark && !has_scheme(node.url)) {
    node.url.clear();
    return false;
  }
  node.name = d.original_name;
  // changed is also true when FileName is absent and the disk name is not empty. Then the disk
  // name replaces OriginalName, so a rename done on disk wins.
  changed = d.file_name != current;
  if (node.name.empty() || changed) node.name = xml_clean(current);
  node.guid = d.guid;
  // An identity made here lives only in the node until something writes it.
  if (node.guid.empty()) node.guid = new_guid_text();
  node.keyword = d.keyword;
  node.tag = d.tag;
  node.description = d.description;
  node.iconfile = d.iconfile;
  return true;
}



// Whether the file's line for key k already says what writing node would say, or reading the
// item already gives what node holds.
bool key_matches(int k, const meta_hash_t& d, const BookmarkNode& n, const std::wstring& on_disk, const read_times_t& t) {
  // For each text key, an empty node field wants the line absent, and a filled one wants it
  // present with an equal hash. FileName is gated on the node's name but compared with on_disk.
  bool has = d.has(k);
  switch (k) {
    case kUrl: return n.url.empty() ? !has : has && d.h[k] == hs(n.url);
    case kGuid: return n.guid.empty() ? !has : has && d.h[k] == hs(n.guid);
    case kOriginalName: return n.name.empty() ? !has : has && d.h[k] == hw(n.name);
    case kFileName: return n.name.empty() ? !has : has && d.h[k] == hw(on_disk);
    case kDescription: return n.description.empty() ? !has : has && d.h[k] == hw(n.description);
    case kKeyword: return n.keyword.empty() ? !has : has && d.h[k] == hw(n.keyword);
    case kTag: return n.tag.empty() ? !has : has && d.h[k] == hw(n.tag);
    case kCreated:
      // With no Created line, the file-system time can stand in for it. If n.created is 5000 and
      // t.created is 5000, the key matches and no line is written.
      if (n.created == 0) return !has;
      return has ? d.created_ok && d.created == static_cast<uint32_t>(n.created)
                 : t.known && static_cast<uint32_t>(t.created) == static_cast<uint32_t>(n.created);
    case kModified:
      if (n.modified == 0) return !has;
      return has ? d.modified_ok && d.modified == static_cast<uint32_t>(n.modified)
                 : t.known && static_cast<uint32_t>(t.modified) == static_cast<uint32_t>(n.modified);
    // The shell's own key: a tree without an icon (the service does not carry it) leaves it alone.
    case kIconFile: return n.iconfile.empty() || (has && d.h[k] == hs(n.iconfile));
    // Any other k matches, so it never yields a change.
    default: return true;
  }
}

// Builds "Key=value". The address, identity and icon have their control characters escaped, and
// the text fields go through escaped. Times are written as decimal FILETIME, the form that
// key_seconds reads back.
std::wstring key_line(int k, const BookmarkNode& n, const std::wstring& on_disk) {
  std::wstring key = Core_Common::utf8_to_wide(kKeyText[k]) + L"=";
  switch (k) {
    case kUrl: return key + escape_controls(Core_Bookmarks::display_url(n.url));
    case kGuid: return key + escape_controls(Platform::utf8_to_wide_lenient(n.guid));
    case kOriginalName: return key + escaped(n.name);
    case kFileName: return key + escaped(on_disk);
    case kDescription: return key + escaped(n.description);
    case kKeyword: return key + escaped(n.keyword);
    case kTag: return key + escaped(n.tag);
    case kCreated: return key + std::to_wstring(seconds_to_filetime(n.created));
    case kModified: return key + std::to_wstring(seconds_to_filetime(n.modified));
    case kIconFile: return key + escape_controls(Core_Bookmarks::display_url(n.iconfile));
    default: return std::wstring();
  }
}

// The key changes that make the file say what node says; empty when it already does.
std::vector<Platform::ini_key_change_t> meta_changes(const meta_hash_t& m, const BookmarkNode& n, const std::wstring& on_disk,
                                                     const read_times_t& t) {
  // Each key that does not match becomes one change: a new line when the node has a value,
  // otherwise a removal. The wanted tests repeat the emptiness tests in key_matches. An empty
  // iconfile always matches there, so IconFile is only ever rewritten, never removed.
  std::vector<Platform::ini_key_change_t> out;
  for (int k = 0; k < kKeyCount; ++k) {
    if (key_matches(k, m, n, on_disk, t)) continue;
    Platform::ini_key_change_t c;
    c.key = kKeyText[k];
    bool wanted = k == kUrl ? !n.url.empty() : k == kGuid ? !n.guid.empty() : (k == kOriginalName || k == kFileName) ? !n.name.empty()
                  : k == kDescription ? !n.description.empty() : k == kKeyword ? !n.keyword.empty() : k == kTag ? !n.tag.empty()
                  : k == kCreated ? n.created != 0 : k == kModified ? n.modified != 0 : !n.iconfile.empty();
    if (wanted) c.line = Platform::wide_to_utf8_lenient(key_line(k, n, on_disk));
    else c.remove = true;
    out.push_back(std::move(c));
  }
  return out;
}

// The separator string is built with an explicit length of 3 so that it includes NUL. A removal
// carries an empty line and never counts.
bool has_line_break(const std::vector<Platform::ini_key_change_t>& changes) {
  for (const auto& c : changes)
    if (c.line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return true;
  return false;
}

// Predicts the file's hashes after the changes without reading it again. The changed lines are
// parsed as a new meta_t, decoded and hashed, and only the changed keys are copied over before.
meta_hash_t meta_after(const meta_hash_t& before, const std::vector<Platform::ini_key_change_t>& changes) {
  // The edit leaves one line per changed key (or none) and every other line as it was.
  meta_t written;
  std::array<bool, kKeyCount> changed{};
  for (const auto& c : changes) {
    for (int k = 0; k < kKeyCount; ++k) {
      if (!Platform::ini_equal_nocase(c.key, kKeyText[k])) continue;
      changed[static_cast<size_t>(k)] = true;
      // A removal marks the key as changed but leaves its bit clear and its value empty. Merged
      // below, this clears the key's bit in out and stores the hash of the empty string.
      if (c.remove) break;
      const size_t eq = c.line.find('=');
      // The value is trimmed the way parse_meta trims it, so the prediction equals what a later
      // read of the same line gives. A line without '=' counts as present with an empty value.
      written.value[static_cast<size_t>(k)] = trim_n(eq == std::string::npos ? std::string() : c.line.substr(eq + 1));
      written.present = static_cast<uint16_t>(written.present | (1u << k));
      break;
    }
  }
  const meta_hash_t fresh = hash_meta(decode_meta(written));
  meta_hash_t out = before;
  for (int k = 0; k < kKeyCount; ++k) {
    if (!changed[static_cast<size_t>(k)]) continue;
    const uint16_t bit = static_cast<uint16_t>(1u << k);
    // If before has bit 2 set and OriginalName is removed, (present & ~4) | 0 clears it. Bits of
    // unchanged keys stay as they were.
    out.present = static_cast<uint16_t>((out.present & ~bit) | (fresh.present & bit));
    out.h[static_cast<size_t>(k)] = fresh.h[static_cast<size_t>(k)];
    // The times are kept as raw fields rather than hashes, so they are copied separately from h.
    if (k == kCreated) {
      out.created_ok = fresh.created_ok;
      out.created = fresh.created;
    } else if (k == kModified) {
      out.modified_ok = fresh.modified_ok;
      out.modified = fresh.modified;
    }
  }
  return out;
}

}  // namespace detail
}  // namespace Tray_IE
