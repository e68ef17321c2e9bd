/*
 * Reads, edits and rewrites INI text and other files without writing through symbolic links.
 * ini_document_t parses bytes into a preamble and sections of CR-stripped lines and serializes
 * them with CR LF; read_ini_section, write_ini_section and the load/save helpers go through it.
 * ini_edit_section instead works on raw lines and keeps each line's own terminator. Writers fill a
 * temporary file beside the target, set its mode, close it and rename it into place, unlinking the
 * temporary on failure. Readers open with O_NOFOLLOW and O_NONBLOCK and accept only regular files.
 */
#include "platform/ini_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>

#include "platform/native_path.h"

namespace Platform {

namespace {

const char kBom[] = "\xEF\xBB\xBF";

// CR and LF count as blank so that trim also strips line-end bytes left on a line.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// An all-blank string gives empty text: the first loop moves b up to e and the second loop never
// runs.
std::string trim(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Only A to Z fold, so bytes of multi-byte UTF-8 characters compare exactly.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A header line: first non-blank character "[", the name up to "]" (or the line end), trimmed.
bool header_name(const std::string& line, std::string& name) {
  // Only spaces and tabs may come before "[". For "  [Main] ; x" the name is "Main"; for "[Main"
  // with no "]" the rest of the line is taken.
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i >= line.size() || line[i] != '[') return false;
  size_t close = line.find(']', i + 1);
  // For "[ab]", i is 0 and close is 3, so the length close - i - 1 = 2 gives "ab"; npos takes
  // everything after "[".
  name = trim(line.substr(i + 1, close == std::string::npos ? std::string::npos : close - i - 1));
  return true;
}

// The explicit length 3 keeps the NUL in the searched set; built from the literal alone, the set
// would stop at the NUL.
bool has_line_break(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

// missing: nothing there, or a symbolic link (which a writer replaces).
bool read_file(const std::filesystem::path& path, std::string& out, bool& missing) {
  // Callers treat missing as an empty file to create; any other false means the entry must be left
  // alone.
  missing = false;
  // Never through a symbolic link, and never blocking on a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // O_NOFOLLOW on a final symbolic link gives ELOOP; counting it as missing lets the writer's
    // rename replace the link instead of merging the file it points to.
    missing = errno == ENOENT || errno == ELOOP;
    return false;
  }
  struct stat st {};
  // A folder, device or FIFO opens here but is refused with missing still false.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  out.clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// write may take fewer bytes than asked, so the loop resumes at `done`; on failure errno is left
// from the failing call.
bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Temporary file beside the target, then rename over it.
bool replace_file(const std::filesystem::path& path, const std::string& data, ini_file_kind kind) {
  // Private files get 0600 with no exception; user files start at 0644.
  mode_t mode = kind == ini_file_kind::private_ ? 0600 : 0644;
  struct stat st {};
  // lstat, so a link at the path never lends its target's mode; an existing regular file passes on
  // all its permission bits.
  if (kind == ini_file_kind::user && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  std::filesystem::path dir = path.parent_path();
  // A bare file name has an empty parent; "." keeps the temporary in the same folder, so the
  // rename stays within one file system.
  if (dir.empty()) dir = ".";
  std::string templ = (dir / ("." + path.filename().native() + ".XXXXXX")).native();
  // Keep the temporary name within NAME_MAX even for long targets.
  if (path.filename().native().size() > 200) templ = (dir / ".rq-ini.XXXXXX").native();
  // mkostemp rewrites the six X characters in its buffer, so it needs a writable, NUL-terminated
  // copy.
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // The mode is set before any data is written, so the file has its final permissions when it
  // takes the target's place.
  bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, data);
  // Only private files are flushed, and before the rename, so the name never points at data still
  // only in memory.
  if (ok && kind == ini_file_kind::private_) ok = ::fsync(fd) == 0;
  // A failing close counts as a failed write; the temporary is then removed, not renamed.
  if (::close(fd) != 0) ok = false;
  if (ok) ok = ::rename(name.data(), path.c_str()) == 0;
  if (!ok) ::unlink(name.data());
  return ok;
}

// The bytes of each line and of its terminator, as found.
struct raw_line_t {
  // eol is empty only for a final line without a terminator; otherwise it is "\n" or "\r\n" as
  // found.
  std::string text;
  std::string eol;
};

// "a\r\nb" gives {"a", "\r\n"} and {"b", ""}; a trailing newline adds no empty line, and empty
// input gives no lines.
std::vector<raw_line_t> split_raw(const std::string& bytes, size_t start) {
  std::vector<raw_line_t> out;
  while (start < bytes.size()) {
    size_t nl = bytes.find('\n', start);
    raw_line_t l;
    if (nl == std::string::npos) {
      l.text = bytes.substr(start);
      start = bytes.size();
    } else {
      size_t end = nl;
      if (end > start && bytes[end - 1] == '\r') --end;
      l.text = bytes.substr(start, end - start);
      l.eol = bytes.substr(end, nl + 1 - end);
      start = nl + 1;
    }
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace

std::string ini_edit_section(const std::string& bytes, const std::string& section,
                             const std::vector<ini_key_change_t>& changes) {
  bool bom = bytes.compare(0, 3, kBom) == 0;
  std::vector<raw_line_t> lines = split_raw(bytes, bom ? 3 : 0);
  // The ending for new lines is the first terminator found; CR LF when no line has one.
  std::string eol = "\r\n";
  for (const auto& l : lines)
    if (!l.eol.empty()) {
      eol = l.eol;
      break;
    }
  // The first section of that name: its lines are [begin, end).
  size_t begin = lines.size() + 1;
  size_t end = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string name;
    if (!header_name(lines[i].text, name)) continue;
    // Once the section is found, the next header of any name ends it, so only the first section of
    // that name is edited.
    if (begin <= lines.size()) {
      end = i;
      break;
    }
    if (ini_equal_nocase(name, section)) begin = i + 1;
  }
  // A missing section: the unterminated last line gets an ending so the new header starts its own
  // line, and the empty body goes right after the header.
  if (begin > lines.size()) {
    if (!lines.empty() && lines.back().eol.empty()) lines.back().eol = eol;
    lines.push_back(raw_line_t{"[" + section + "]", eol});
    begin = end = lines.size();
  }
  // The first change whose key matches without regard to case; lines without "=" (comments,
  // blanks) never match.
  auto change_of = [&](const std::string& text) -> const ini_key_change_t* {
    std::string k = ini_line_key(text);
    if (k.empty()) return nullptr;
    for (const auto& c : changes)
      if (ini_equal_nocase(k, c.key)) return &c;
    return nullptr;
  };
  std::vector<raw_line_t> body;
  std::vector<const ini_key_change_t*> done;
  size_t insert_at = 0;  // in body: after the last line of a changed key
  // Example: lines "a=1", "x", "a=2", "b=3" with a set to "a=9": "a=9" goes in at 0, "x" stays,
  // "a=2" is dropped, and insert_at ends at 2, so new keys go between "x" and "b=3".
  for (size_t i = begin; i < end; ++i) {
    const ini_key_change_t* c = change_of(lines[i].text);
    if (c == nullptr) {
      body.push_back(lines[i]);
      continue;
    }
    bool seen = false;
    for (const auto* d : done) seen = seen || d == c;
    if (!seen) {
      done.push_back(c);
      // The replacement keeps the terminator of the line it replaces; a removal drops that first
      // line too.
      if (!c->remove) body.push_back(raw_line_t{c->line, lines[i].eol.empty() ? eol : lines[i].eol});
    }
    insert_at = body.size();
  }
  std::vector<raw_line_t> added;
  // Changes that met no line are added in the order given, with the file's ending; removing a key
  // that is absent does nothing.
  for (const auto& c : changes) {
    bool seen = false;
    for (const auto* d : done) seen = seen || d == &c;
    if (!seen && !c.remove) added.push_back(raw_line_t{c.line, eol});
  }
  body.insert(body.begin() + static_cast<std::ptrdiff_t>(insert_at), added.begin(), added.end());
  // The header of the section lies before begin, so it is copied with the lines ahead of it.
  std::vector<raw_line_t> all(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(begin));
  all.insert(all.end(), body.begin(), body.end());
  all.insert(all.end(), lines.begin() + static_cast<std::ptrdiff_t>(end), lines.end());
  // Only the file's last line may lack its end, and only when it did before.
  bool open_end = !lines.empty() && lines.back().eol.empty() && !bytes.empty();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].eol.empty()) all[i].eol = eol;
    if (i + 1 == all.size() && open_end) all[i].eol.clear();
  }
  std::string out;
  if (bom) out += kBom;
  for (const auto& l : all) out += l.text + l.eol;
  return out;
}

// Same opening rules as read_file, but the caller gets the reason: ELOOP from O_NOFOLLOW on a
// link, EINVAL for anything not regular.
int read_regular_file(const std::filesystem::path& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return EINVAL;
  }
  out.clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      int e = errno;
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return 0;
}

int write_user_file(const std::filesystem::path& path, const std::string& bytes, bool create_only,
                    const std::function<bool()>& still_ours) {
  mode_t mode = 0644;
  struct stat st {};
  // lstat sees a symbolic link or any other entry, so create_only gives EEXIST for it; only a
  // regular file passes on its mode.
  if (::lstat(path.c_str(), &st) == 0) {
    if (create_only) return EEXIST;
    if (S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  }
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string templ = (dir / ("." + path.filename().native() + ".XXXXXX")).native();
  if (path.filename().native().size() > 200) templ = (dir / ".rq-ini.XXXXXX").native();
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  int err = 0;
  // A nonzero error is guaranteed, EIO when errno was left at 0.
  if (::fchmod(fd, mode) != 0 || !write_all(fd, bytes)) err = errno != 0 ? errno : EIO;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0) {
    if (create_only) {
      // link() never replaces: something made there meanwhile stays. File systems without hard
      // links take a rename that does not replace either.
      if (::link(name.data(), path.c_str()) != 0) {
        err = errno;
        if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK) {
          // This rename consumes the temporary name on success, so the function returns before the
          // unlink below.
          err = ::renameat2(AT_FDCWD, name.data(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
          if (err == 0) return 0;
        }
      }
    } else if (still_ours && !still_ours()) {
      err = EAGAIN;
    } else if (::rename(name.data(), path.c_str()) != 0) {
      err = errno;
    }
  }
  // After link() the target holds its own link to the data, so the temporary name is removed on
  // success as well.
  if (err != 0 || create_only) ::unlink(name.data());
  return err;
}

namespace {

bool same_file(const struct statx& a, const struct statx& b) {
  // The change time moves on any write or metadata change, so even a chmod since the read makes
  // the file count as different.
  return a.stx_ino == b.stx_ino && a.stx_dev_major == b.stx_dev_major && a.stx_dev_minor == b.stx_dev_minor &&
         a.stx_size == b.stx_size && a.stx_mtime.tv_sec == b.stx_mtime.tv_sec &&
         a.stx_mtime.tv_nsec == b.stx_mtime.tv_nsec && a.stx_ctime.tv_sec == b.stx_ctime.tv_sec &&
         a.stx_ctime.tv_nsec == b.stx_ctime.tv_nsec;
}

// A new file beside `name` in dirfd, named as write_user_file names its temporary files.
int create_beside(int dirfd, const std::string& name, std::string& temp) {
  // Creates the file itself with O_EXCL and O_NOFOLLOW, mode 0600, relative to dirfd; stems follow
  // write_user_file, ".rq-ini." for names over 200 bytes.
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<uint64_t> counter{0};
  const std::string stem = name.size() > 200 ? std::string(".rq-ini.") : "." + name + ".";
  // The seed mixes the process id and the clock; the shared counter makes calls in one process
  // draw different sequences.
  uint64_t v = (static_cast<uint64_t>(::getpid()) << 40) ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < 100; ++attempt) {
    v = v * 6364136223846793005ULL + 1442695040888963407ULL + counter.fetch_add(1, std::memory_order_relaxed);
    temp = stem;
    uint64_t r = v >> 16;
    // Six characters of the 62-letter alphabet are taken from the high bits of v.
    for (int i = 0; i < 6; ++i, r /= 62) temp += kChars[r % 62];
    const int fd = ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Any success or any error other than EEXIST ends the search; 100 name clashes give -1 with
    // errno EEXIST.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

int replace_seen_file_at(int dirfd, const std::string& name, const std::string& bytes, const struct statx& seen,
                         const struct timespec* modified, struct statx* written) {
  // A seen state that is not a regular file gives EINVAL before anything is created.
  if (!S_ISREG(seen.stx_mode)) return EINVAL;
  std::string temp;
  const int fd = create_beside(dirfd, name, temp);
  if (fd < 0) return errno;
  int err = 0;
  if (::fchmod(fd, seen.stx_mode & 07777) != 0 || !write_all(fd, bytes)) err = errno != 0 ? errno : EIO;
  if (err == 0 && modified != nullptr) {
    // Access time stays as it is; the modification time is set on the new file before it takes the
    // old one's place.
    const struct timespec times[2] = {{0, UTIME_OMIT}, *modified};
    if (::futimens(fd, times) != 0) err = errno;
  }
  // AT_EMPTY_PATH with "" reports the open file itself, after the mode, data and time are set.
  if (err == 0 && written != nullptr &&
      ::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, written) != 0)
    err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0) {
    // Right before the new file takes the old one's place: still the one that was read?
    struct statx now {};
    // AT_SYMLINK_NOFOLLOW: a link now at the name is not regular and gives EAGAIN; a vanished file
    // fails statx and also gives EAGAIN.
    if (::statx(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &now) != 0 || !S_ISREG(now.stx_mode) ||
        !same_file(now, seen))
      err = EAGAIN;
    else if (::renameat(dirfd, temp.c_str(), dirfd, name.c_str()) != 0)
      err = errno;
  }
  if (err != 0) ::unlinkat(dirfd, temp.c_str(), 0);
  return err;
}

bool ini_equal_nocase(const std::string& a, const std::string& b) {
  // ASCII folding keeps lengths, so different sizes can never match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

// "  Name = x=y" gives "Name"; "=v" gives an empty key, which callers treat as a line without a
// key.
std::string ini_line_key(const std::string& line) {
  size_t eq = line.find('=');
  if (eq == std::string::npos) return std::string();
  return trim(line.substr(0, eq));
}

// Lines before the first header go to the preamble; each header starts a new section, even a
// repeated name, which stays a separate section that find never reaches.
void ini_document_t::parse(const std::string& bytes) {
  preamble_.clear();
  sections_.clear();
  size_t start = 0;
  // The mark is kept as a flag so serialize writes it back.
  byte_order_mark = bytes.compare(0, 3, kBom) == 0;
  if (byte_order_mark) start = 3;
  std::vector<std::string>* target = &preamble_;
  while (start < bytes.size()) {
    size_t nl = bytes.find('\n', start);
    size_t end = nl == std::string::npos ? bytes.size() : nl;
    std::string line = bytes.substr(start, end - start);
    // Only a CR right before LF (or at the very end) is removed; LF-only files read the same way.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    start = nl == std::string::npos ? bytes.size() : nl + 1;
    std::string name;
    if (header_name(line, name)) {
      sections_.push_back(section_t{line, name, {}});
      target = &sections_.back().lines;
    } else {
      target->push_back(std::move(line));
    }
  }
}

// Every line, the last included, ends with CR LF, so an unterminated final line gains one.
std::string ini_document_t::serialize() const {
  std::string out;
  if (byte_order_mark) out += kBom;
  for (const auto& l : preamble_) out += l + "\r\n";
  for (const auto& s : sections_) {
    out += s.header + "\r\n";
    for (const auto& l : s.lines) out += l + "\r\n";
  }
  return out;
}

ini_document_t::section_t* ini_document_t::find(const std::string& name) {
  for (auto& s : sections_)
    if (ini_equal_nocase(s.name, name)) return &s;
  return nullptr;
}

const ini_document_t::section_t* ini_document_t::find(const std::string& name) const {
  for (const auto& s : sections_)
    if (ini_equal_nocase(s.name, name)) return &s;
  return nullptr;
}

bool ini_document_t::has_section(const std::string& name) const { return find(name) != nullptr; }

// A repeated section name appears once per section, in file order.
std::vector<std::string> ini_document_t::section_names() const {
  std::vector<std::string> out;
  for (const auto& s : sections_) out.push_back(s.name);
  return out;
}

std::vector<std::string> ini_document_t::section_lines(const std::string& name) const {
  std::vector<std::string> out;
  const section_t* s = find(name);
  if (s == nullptr) return out;
  for (const auto& l : s->lines) {
    std::string t = trim(l);
    // The ";" test runs after trimming, so indented comments are skipped too; lines without "="
    // are kept.
    if (t.empty() || t[0] == ';') continue;
    out.push_back(std::move(t));
  }
  return out;
}

void ini_document_t::write_section(const std::string& name, const std::vector<std::string>& lines,
                                   const std::vector<std::string>& owned_keys) {
  section_t* s = find(name);
  if (s == nullptr) {
    sections_.push_back(section_t{"[" + name + "]", name, {}});
    s = &sections_.back();
  }
  // Example: "a=1", "; note", "c=3" with new line "a=2" and owned key "c" gives "a=2", "; note".
  // Lines without a key are never dropped.
  std::vector<std::string> dropped = owned_keys;
  for (const auto& l : lines) {
    std::string k = ini_line_key(l);
    if (!k.empty()) dropped.push_back(k);
  }
  std::vector<std::string> kept;
  for (const auto& l : s->lines) {
    std::string k = ini_line_key(l);
    bool drop = false;
    for (const auto& d : dropped)
      if (!k.empty() && ini_equal_nocase(k, d)) drop = true;
    if (!drop) kept.push_back(l);
  }
  std::vector<std::string> result = lines;
  result.insert(result.end(), kept.begin(), kept.end());
  s->lines = std::move(result);
}

// Comments and blank lines go as well, unlike write_section.
void ini_document_t::replace_section(const std::string& name, const std::vector<std::string>& lines) {
  section_t* s = find(name);
  if (s == nullptr) {
    sections_.push_back(section_t{"[" + name + "]", name, {}});
    s = &sections_.back();
  }
  s->lines = lines;
}

// Only the first section of that name goes; a later one of the same name stays.
void ini_document_t::remove_section(const std::string& name) {
  for (auto it = sections_.begin(); it != sections_.end(); ++it) {
    if (ini_equal_nocase(it->name, name)) {
      sections_.erase(it);
      return;
    }
  }
}

// A missing file or a symbolic link gives an empty document and true; a non-regular entry or read
// error gives false.
bool load_ini_document(const std::wstring& file, ini_document_t& doc) {
  std::string bytes;
  bool missing = false;
  if (!read_file(to_native(file), bytes, missing)) {
    if (!missing) return false;
    bytes.clear();
  }
  doc.parse(bytes);
  return true;
}

bool save_ini_document(const std::wstring& file, const ini_document_t& doc, ini_file_kind kind) {
  return replace_file(to_native(file), doc.serialize(), kind);
}

bool read_ini_section(const std::wstring& file, const std::wstring& section, std::vector<std::wstring>& lines,
                      size_t max_chars) {
  lines.clear();
  std::string bytes;
  bool missing = false;
  if (!read_file(to_native(file), bytes, missing)) return false;
  ini_document_t doc;
  doc.parse(bytes);
  // Example with max_chars 10: "abc" takes used from 1 to 5, then "defgh" would need 11, so only
  // "abc" is returned. Sizes are wide characters.
  size_t used = 1;  // the list's final terminator
  for (const auto& l : doc.section_lines(wide_to_utf8_lenient(section))) {
    std::wstring w = utf8_to_wide_lenient(l);
    if (used + w.size() + 1 > max_chars) break;
    used += w.size() + 1;
    lines.push_back(std::move(w));
  }
  // A missing file, a missing section and a section of only comments and blanks all give false.
  return !lines.empty();
}

bool write_ini_section(const std::wstring& file, const std::wstring& section, const std::vector<std::wstring>& lines,
                       const std::vector<std::wstring>& owned_keys, ini_file_kind kind) {
  std::vector<std::string> narrow;
  for (const auto& l : lines) {
    std::string n = wide_to_utf8_lenient(l);
    // Every line is checked before the file is read, so one bad line leaves the file untouched.
    if (has_line_break(n)) return false;
    narrow.push_back(std::move(n));
  }
  std::string name = wide_to_utf8_lenient(section);
  // A "]" would end the name early when header_name reads it back, so such names are refused.
  if (name.empty() || has_line_break(name) || name.find(']') != std::string::npos) return false;
  std::vector<std::string> owned;
  for (const auto& k : owned_keys) owned.push_back(wide_to_utf8_lenient(k));
  std::filesystem::path path = to_native(file);
  std::string bytes;
  bool missing = false;
  if (!read_file(path, bytes, missing)) {
    // Something that is not a readable regular file (a folder, a device): leave it alone.
    if (!missing) return false;
    bytes.clear();
  }
  ini_document_t doc;
  doc.parse(bytes);
  doc.write_section(name, narrow, owned);
  // A link at the path was read as missing, so its target's content is not merged; the rename
  // replaces the link itself.
  return replace_file(path, doc.serialize(), kind);
}

}  // namespace Platform
