#pragma once
// INI files with the observable format of the Windows profile functions: "[Section]" headers,
// key=value lines, CR LF line ends. Reading also takes a UTF-8 byte-order mark and LF-only lines.
// Rewriting one section keeps every other section, every line before the first section and the
// lines of the section whose keys the writer does not own, byte for byte (line ends become CR LF).
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace Platform {

// The whole file as lines, kept for a faithful rewrite. Texts are UTF-8 bytes; section names and
// keys compare without regard to ASCII letter case.
class ini_document_t {
public:
  void parse(const std::string& bytes);
  std::string serialize() const;

  bool has_section(const std::string& name) const;
  std::vector<std::string> section_names() const;
  // The section's lines, trimmed, without blank lines and ";" comments. Empty when missing.
  std::vector<std::string> section_lines(const std::string& name) const;
  // Drops from the first section of that name every line whose key is among the keys of the new
  // lines or in owned_keys, then puts the new lines first, in order, before the lines that stay.
  // A missing section is added at the end.
  void write_section(const std::string& name, const std::vector<std::string>& lines,
                     const std::vector<std::string>& owned_keys);
  // Replaces the whole section (every line) with the given lines; adds it when missing.
  void replace_section(const std::string& name, const std::vector<std::string>& lines);
  void remove_section(const std::string& name);

  bool byte_order_mark = false;

private:
  struct section_t {
    std::string header;  // the header line as found
    std::string name;
    std::vector<std::string> lines;
  };
  section_t* find(const std::string& name);
  const section_t* find(const std::string& name) const;

  std::vector<std::string> preamble_;
  std::vector<section_t> sections_;
};

// The key of a "key=value" line (text before the first "=", trimmed); empty when there is no "=".
std::string ini_line_key(const std::string& line);
bool ini_equal_nocase(const std::string& a, const std::string& b);

// Reads one section of a file: its lines as in section_lines, converted to wide text, at most
// max_chars characters counted as the Windows section reader does (each line and its terminator,
// plus the final terminator); a line that does not fit whole ends the list. False when the file is
// not a regular file or cannot be read, when the section is missing, or when it has no lines.
bool read_ini_section(const std::wstring& file, const std::wstring& section, std::vector<std::wstring>& lines,
                      size_t max_chars = 10240);

enum class ini_file_kind {
  user,     // a file in the user's folders: mode kept (new files 0644), no fsync
  private_  // a file the program owns: mode 0600, flushed to disk before it replaces the old one
};

// Writes one section (see ini_document_t::write_section) into a file, creating the file when
// missing. The file is replaced as a whole (temporary file, then rename), so a reader never sees
// half a file and a symbolic link at that path is replaced, never written through. A line holding
// CR, LF or NUL cannot be written: the call fails and the file is left as it was.
bool write_ini_section(const std::wstring& file, const std::wstring& section, const std::vector<std::wstring>& lines,
                       const std::vector<std::wstring>& owned_keys, ini_file_kind kind = ini_file_kind::user);

// One key of a section to change in place: its first line becomes `line` (or goes when remove is
// set) and later lines of that key go; a key the section lacks is added after the last line of
// any changed key already there (or at the start of the section).
struct ini_key_change_t {
  std::string key;
  std::string line;
  bool remove = false;
};

// Applies the changes to one section of an INI text and returns the new text. Every other byte
// stays as it was: other keys and sections, their order, comments, the byte-order mark and the
// line ends (new lines take the ending of the file's first line; CR LF in a new file). A missing
// section is added at the end.
std::string ini_edit_section(const std::string& bytes, const std::string& section,
                             const std::vector<ini_key_change_t>& changes);

// Reads a regular file without following a symbolic link at its end. 0 or the errno value
// (ELOOP for a link, EINVAL for something that is not a regular file).
int read_regular_file(const std::filesystem::path& path, std::string& out);

// Writes a file of the user's folders whole (temporary file beside it, then into place), keeping
// the mode of the file it replaces (0644 for a new one). With create_only an existing entry of
// that name is never replaced (EEXIST). still_ours, when given, is asked right before the new
// file takes the old one's place; false leaves the old file (EAGAIN). 0 or the errno value.
int write_user_file(const std::filesystem::path& path, const std::string& bytes, bool create_only,
                    const std::function<bool()>& still_ours = nullptr);

// Replaces the regular file `name` of the folder dirfd with bytes, as write_user_file does (a new
// file beside it takes the old one's place whole), for a caller that has just read the file and
// holds what it saw in `seen`: the file is not read again, and it is replaced only while it is
// still that file unchanged (same inode, size, modification and change times). Anything else (a
// file changed, removed or made something else since) is left as it is: EAGAIN. The new file takes
// the old one's permission bits and, when `modified` is given, that modification time; `written`
// (when given) receives its state. 0 or the errno value.
int replace_seen_file_at(int dirfd, const std::string& name, const std::string& bytes, const struct statx& seen,
                         const struct timespec* modified = nullptr, struct statx* written = nullptr);

// Whole-document helpers for files handled as one document (the registry file).
bool load_ini_document(const std::wstring& file, ini_document_t& doc);  // false when unreadable
bool save_ini_document(const std::wstring& file, const ini_document_t& doc, ini_file_kind kind);

}  // namespace Platform
