#include "tray/ie/netscape_bookmarks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "core/bookmarks/url_forms.h"
#include "core/common/log.h"
#include "core/common/text.h"
#include "platform/native_path.h"
#include "tray/ie/favourites_store.h"

namespace Tray_IE {

using Core_Bookmarks::BookmarkNode;

namespace {

constexpr size_t kMaxTitleChars = 2048;
constexpr size_t kMaxAddressBytes = 8192;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Character references of HTML text: the named few the format uses and numeric ones.
std::string decode_entities(const std::string& s) {
  static const std::map<std::string, const char*> named = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xC2\xA0"}};
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    const size_t semi = s.find(';', i + 1);
    if (semi == std::string::npos || semi - i > 12) {
      out += s[i];
      continue;
    }
    const std::string name = s.substr(i + 1, semi - i - 1);
    if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string digits = name.substr(hex ? 2 : 1);
      bool ok = !digits.empty() && digits.size() <= 8;
      for (char c : digits) ok = ok && (hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c)));
      if (ok) {
        append_utf8(out, static_cast<uint32_t>(std::stoul(digits, nullptr, hex ? 16 : 10)));
        i = semi;
        continue;
      }
    } else if (auto it = named.find(lower(name)); it != named.end()) {
      out += it->second;
      i = semi;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Text of a title: references decoded, markup inside it dropped by the caller, white space and
// control characters folded into single blanks, trimmed, capped.
std::wstring clean_text(const std::string& raw) {
  std::wstring w = Platform::utf8_to_wide_lenient(decode_entities(raw));
  std::wstring out;
  bool blank = false;
  for (wchar_t c : w) {
    if (static_cast<uint32_t>(c) < 0x20 || c == 0x7F || c == L' ') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += L' ';
    blank = false;
    out += c;
    if (out.size() >= kMaxTitleChars) break;
  }
  return out;
}

bool web_scheme(const std::string& address) {
  const size_t colon = address.find(':');
  if (colon == std::string::npos) return false;
  const std::string scheme = lower(address.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "ftp" || scheme == "mailto";
}

// Seconds since 1970 from ADD_DATE / LAST_MODIFIED; some writers use milli- or microseconds.
int64_t read_date(const std::string& text) {
  if (text.empty() || text.size() > 19) return 0;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
  int64_t v = std::stoll(text);
  if (v > 100000000000000LL) v /= 1000000;
  else if (v > 100000000000LL) v /= 1000;
  return v;
}

struct tag_t {
  std::string name;  // lower case
  bool closing = false;
  bool complete = false;
  std::map<std::string, std::string> attributes;  // lower-case names, decoded values
};

// Reads the tag starting at bytes[i] == '<'; returns the position after it (the end of the text
// when the tag is cut off, which tag.complete tells).
size_t read_tag(const std::string& s, size_t i, tag_t& tag) {
  const size_t n = s.size();
  size_t p = i + 1;
  if (p < n && s[p] == '/') {
    tag.closing = true;
    ++p;
  }
  const size_t name_start = p;
  while (p < n && std::isalnum(static_cast<unsigned char>(s[p]))) ++p;
  tag.name = lower(s.substr(name_start, p - name_start));
  while (p < n && s[p] != '>') {
    if (std::isspace(static_cast<unsigned char>(s[p])) || s[p] == '/') {
      ++p;
      continue;
    }
    const size_t an = p;
    while (p < n && s[p] != '=' && s[p] != '>' && !std::isspace(static_cast<unsigned char>(s[p]))) ++p;
    std::string attr = lower(s.substr(an, p - an));
    while (p < n && std::isspace(static_cast<unsigned char>(s[p]))) ++p;
    std::string value;
    if (p < n && s[p] == '=') {
      ++p;
      while (p < n && std::isspace(static_cast<unsigned char>(s[p]))) ++p;
      if (p < n && (s[p] == '"' || s[p] == '\'')) {
        const char q = s[p++];
        const size_t end = s.find(q, p);
        const size_t stop = end == std::string::npos ? n : end;
        value = s.substr(p, stop - p);
        p = stop == n ? n : stop + 1;
      } else {
        const size_t vs = p;
        while (p < n && s[p] != '>' && !std::isspace(static_cast<unsigned char>(s[p]))) ++p;
        value = s.substr(vs, p - vs);
      }
    }
    if (!attr.empty() && tag.attributes.size() < 32 && value.size() <= kMaxAddressBytes * 2)
      tag.attributes.emplace(std::move(attr), decode_entities(value));
  }
  tag.complete = p < n;
  return p < n ? p + 1 : n;
}

class reader_t {
public:
  reader_t(netscape_read_t& out, const netscape_limits_t& limits) : out_(out), limits_(limits) {
    out_.menu = BookmarkNode(std::string(), Core_Bookmarks::TypeFolder);
    out_.toolbar = BookmarkNode(std::string(), Core_Bookmarks::TypeFolder);
  }

  void run(const std::string& s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
      const size_t lt = s.find('<', i);
      if (capture_ != none) text_.append(s, i, (lt == std::string::npos ? n : lt) - i);
      if (lt == std::string::npos) break;
      if (s.compare(lt, 4, "<!--") == 0) {
        const size_t end = s.find("-->", lt + 4);
        i = end == std::string::npos ? n : end + 3;
        continue;
      }
      if (lt + 1 < n && (s[lt + 1] == '!' || s[lt + 1] == '?')) {
        const size_t end = s.find('>', lt);
        i = end == std::string::npos ? n : end + 1;
        continue;
      }
      if (lt + 1 >= n || !(std::isalpha(static_cast<unsigned char>(s[lt + 1])) || s[lt + 1] == '/')) {
        if (capture_ != none) text_ += '<';
        i = lt + 1;
        continue;
      }
      tag_t tag;
      i = read_tag(s, lt, tag);
      if (tag.complete) on_tag(tag);
    }
    finish_capture();
    flush_pending();
    while (stack_.size() > 1) close_folder();
  }

private:
  enum capture_t { none, folder_title, bookmark_title, description };

  struct open_t {
    BookmarkNode folder;
    bool toolbar = false;
  };

  void on_tag(const tag_t& tag) {
    const std::string& t = tag.name;
    // Inside a title only its own end tag counts; other markup in it is dropped as text.
    if (capture_ == folder_title && !(t == "h3" && tag.closing) && t != "dl" && t != "dt") return;
    if (capture_ == bookmark_title && !(t == "a" && tag.closing) && t != "dl" && t != "dt" && t != "h3" && t != "a")
      return;
    if (capture_ == description && t != "dl" && t != "dt" && t != "dd" && t != "hr") return;
    finish_capture();
    if (t == "dl") {
      if (tag.closing) {
        flush_pending();
        if (lists_.empty()) return;
        const bool opened = lists_.back() != 0;
        lists_.pop_back();
        if (opened && stack_.size() > 1) close_folder();
        return;
      }
      lists_.push_back(open_folder() ? 1 : 0);
    } else if (t == "dt" || t == "hr") {
      if (!tag.closing) flush_pending();
    } else if (t == "h3" && !tag.closing) {
      flush_pending();
      pending_ = std::make_unique<open_t>();
      pending_->folder = BookmarkNode(new_guid_text(), Core_Bookmarks::TypeFolder);
      pending_->folder.created = read_date(attr(tag, "add_date"));
      pending_->folder.modified = read_date(attr(tag, "last_modified"));
      if (pending_->folder.modified == 0) pending_->folder.modified = pending_->folder.created;
      pending_->toolbar = lower(attr(tag, "personal_toolbar_folder")) == "true";
      start_capture(folder_title);
    } else if (t == "a" && !tag.closing) {
      flush_pending();
      anchor_ = tag.attributes;
      start_capture(bookmark_title);
    } else if (t == "dd" && !tag.closing) {
      start_capture(description);
    }
  }

  static std::string attr(const tag_t& tag, const char* name) {
    auto it = tag.attributes.find(name);
    return it == tag.attributes.end() ? std::string() : it->second;
  }

  void start_capture(capture_t what) {
    capture_ = what;
    text_.clear();
  }

  void finish_capture() {
    const capture_t what = capture_;
    capture_ = none;
    if (what == folder_title && pending_) {
      pending_->folder.name = clean_text(text_);
    } else if (what == bookmark_title) {
      add_bookmark();
    } else if (what == description && last_bookmark_ && !current().children.empty()) {
      current().children.back().description = clean_text(text_);
    }
    text_.clear();
  }

  bool room() {
    if (out_.bookmarks + out_.folders < limits_.max_items) return true;
    out_.truncated = true;
    return false;
  }

  void add_bookmark() {
    std::string href = anchor_.count("href") ? anchor_["href"] : std::string();
    const size_t b = href.find_first_not_of(" \t\r\n");
    href = b == std::string::npos ? std::string() : href.substr(b, href.find_last_not_of(" \t\r\n") - b + 1);
    if (href.size() > kMaxAddressBytes || !web_scheme(href)) {
      ++out_.skipped_addresses;
      return;
    }
    if (!room()) return;
    BookmarkNode mark(new_guid_text(), Core_Bookmarks::TypeBookmark);
    mark.name = clean_text(text_);
    mark.url = Core_Bookmarks::stored_url(Core_Bookmarks::display_url(href));
    if (mark.url.empty() || !web_scheme(mark.url)) {
      ++out_.skipped_addresses;
      return;
    }
    mark.created = read_date(anchor_["add_date"]);
    mark.modified = read_date(anchor_["last_modified"]);
    if (mark.modified == 0) mark.modified = mark.created;  // unchanged since it was added
    current().children.push_back(std::move(mark));
    last_bookmark_ = true;
    ++out_.bookmarks;
  }

  BookmarkNode& current() { return stack_.empty() ? out_.menu : stack_.back().folder; }

  // A folder title not followed by its list is an empty folder.
  void flush_pending() {
    if (!pending_) return;
    std::unique_ptr<open_t> p = std::move(pending_);
    if (!room()) return;
    ++out_.folders;
    if (p->toolbar && !toolbar_seen_) {
      toolbar_seen_ = true;
      return;  // its items would go to the toolbar; it has none
    }
    current().children.push_back(std::move(p->folder));
    last_bookmark_ = false;
  }

  // Whether the list opened a folder (its end closes it).
  bool open_folder() {
    last_bookmark_ = false;
    if (stack_.empty()) {  // the file's top list
      stack_.push_back(open_t());
      stack_.back().folder = BookmarkNode(std::string(), Core_Bookmarks::TypeFolder);
      pending_.reset();
      return true;
    }
    if (!pending_) return false;  // a list without a title: its items stay where they are
    std::unique_ptr<open_t> p = std::move(pending_);
    if (static_cast<int>(stack_.size()) > limits_.max_depth) {
      ++out_.flattened_folders;
      return false;
    }
    if (!room()) return false;
    ++out_.folders;
    if (p->toolbar && !toolbar_seen_) toolbar_seen_ = true;
    else p->toolbar = false;
    stack_.push_back(std::move(*p));
    return true;
  }

  void close_folder() {
    open_t done = std::move(stack_.back());
    stack_.pop_back();
    last_bookmark_ = false;
    if (done.toolbar) {
      for (auto& c : done.folder.children) out_.toolbar.children.push_back(std::move(c));
      return;
    }
    current().children.push_back(std::move(done.folder));
  }

 public:
  // The top list's items end up in the menu.
  void finish() {
    if (!stack_.empty()) {
      for (auto& c : stack_.front().folder.children) out_.menu.children.push_back(std::move(c));
      stack_.clear();
    }
  }

 private:
  netscape_read_t& out_;
  const netscape_limits_t& limits_;
  std::vector<open_t> stack_;
  std::unique_ptr<open_t> pending_;
  std::map<std::string, std::string> anchor_;
  capture_t capture_ = none;
  std::string text_;
  std::vector<char> lists_;  // per open list: whether it opened a folder
  bool last_bookmark_ = false;
  bool toolbar_seen_ = false;
};

std::string escape_html(const std::wstring& text) {
  std::string out;
  for (char c : Core_Common::wide_to_utf8(text)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) out += ' ';
        else out += c;
    }
  }
  return out;
}

std::string escape_html(const std::string& utf8) { return escape_html(Platform::utf8_to_wide_lenient(utf8)); }

std::string dates(const BookmarkNode& n) {
  std::string s;
  if (n.created) s += " ADD_DATE=\"" + std::to_string(n.created) + "\"";
  if (n.modified) s += " LAST_MODIFIED=\"" + std::to_string(n.modified) + "\"";
  return s;
}

void write_items(std::string& out, const BookmarkNode& folder, int depth) {
  const std::string indent(static_cast<size_t>(depth) * 4, ' ');
  for (const auto& c : folder.children) {
    if (c.type == Core_Bookmarks::TypeFolder) {
      out += indent + "<DT><H3" + dates(c) + ">" + escape_html(c.name) + "</H3>\n";
      out += indent + "<DL><p>\n";
      write_items(out, c, depth + 1);
      out += indent + "</DL><p>\n";
    } else if (c.type == Core_Bookmarks::TypeBookmark && !c.url.empty()) {
      out += indent + "<DT><A HREF=\"" + escape_html(c.url) + "\"" + dates(c) + ">" + escape_html(c.name) + "</A>\n";
      if (!c.description.empty()) out += indent + "<DD>" + escape_html(c.description) + "\n";
    }
  }
}

std::string to_utf8(const std::wstring& w) { return Platform::wide_to_utf8_lenient(w); }

bool is_plain_directory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void log_failure(const std::string& text) { Core_Common::log(text, Core_Common::LOG_ERROR, Core_Common::LOG_CORE); }

size_t bookmarks_in(const BookmarkNode& n) {
  size_t count = n.type == Core_Bookmarks::TypeBookmark ? 1 : 0;
  for (const auto& c : n.children) count += bookmarks_in(c);
  return count;
}

// Adds the items of `from` to the folder `directory` (which exists).
void add_items(const std::wstring& directory, const BookmarkNode& from, netscape_import_report_t& report) {
  BookmarkNode there;
  if (!read_folder(directory, there)) there = BookmarkNode();
  for (const auto& item : from.children) {
    if (item.type == Core_Bookmarks::TypeFolder) {
      const std::wstring sub = directory + L"/" + sanitize_file_name(item.name);
      bool merge = false;
      for (const auto& c : there.children) merge = merge || (c.type == Core_Bookmarks::TypeFolder && c.name == item.name);
      if (merge && is_plain_directory(to_utf8(sub))) {
        add_items(sub, item, report);
        continue;
      }
      if (write_node(directory, item)) {
        report.added += bookmarks_in(item);
      } else {
        ++report.failed;
        log_failure("import: could not write folder " + to_utf8(item.name) + " in " + to_utf8(directory));
      }
      continue;
    }
    bool duplicate = false;
    for (const auto& c : there.children)
      duplicate = duplicate || (c.type == Core_Bookmarks::TypeBookmark && c.name == item.name && c.url == item.url);
    if (duplicate) {
      ++report.duplicates;
      continue;
    }
    if (write_node(directory, item)) {
      ++report.added;
    } else {
      ++report.failed;
      log_failure("import: could not write bookmark " + to_utf8(item.name) + " in " + to_utf8(directory));
    }
  }
}

}  // namespace

bool read_netscape_bookmarks(const std::string& bytes, netscape_read_t& out, std::string& error,
                             const netscape_limits_t& limits) {
  out = netscape_read_t();
  if (bytes.size() > limits.max_bytes) {
    error = "the file is larger than " + std::to_string(limits.max_bytes >> 20) + " MB";
    return false;
  }
  const std::string head = lower(bytes.substr(0, 4096));
  if (head.find("netscape-bookmark-file-1") == std::string::npos && head.find("<dl") == std::string::npos) {
    error = "not a bookmark file";
    return false;
  }
  reader_t reader(out, limits);
  reader.run(bytes);
  reader.finish();
  return true;
}

std::string write_netscape_bookmarks(const BookmarkNode& tree, const std::wstring& toolbar_name) {
  std::string out =
      "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n"
      "<!-- This is an automatically generated file.\n"
      "     It will be read and overwritten.\n"
      "     DO NOT EDIT! -->\n"
      "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=UTF-8\">\n"
      "<TITLE>Bookmarks</TITLE>\n"
      "<H1>Bookmarks</H1>\n"
      "<DL><p>\n";
  if (const BookmarkNode* toolbar = tree.find_child(Core_Bookmarks::kGuidToolbar)) {
    out += "    <DT><H3" + dates(*toolbar) + " PERSONAL_TOOLBAR_FOLDER=\"true\">" + escape_html(toolbar_name) + "</H3>\n";
    out += "    <DL><p>\n";
    write_items(out, *toolbar, 2);
    out += "    </DL><p>\n";
  }
  if (const BookmarkNode* menu = tree.find_child(Core_Bookmarks::kGuidMenu)) write_items(out, *menu, 1);
  out += "</DL><p>\n";
  return out;
}

bool import_netscape_file(const std::string& path, netscape_import_report_t& report, const netscape_limits_t& limits) {
  report = netscape_import_report_t();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    report.error = "cannot read " + path;
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > limits.max_bytes) {
    report.error = "the file is larger than " + std::to_string(limits.max_bytes >> 20) + " MB";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  if (!in.good() && !in.eof()) {
    report.error = "cannot read " + path;
    return false;
  }
  if (!read_netscape_bookmarks(buf.str(), report.read, report.error, limits)) return false;

  const std::wstring favourites = favourites_folder();
  if (favourites.empty() || !is_plain_directory(to_utf8(favourites))) {
    report.error = "no favourites folder";
    return false;
  }
  add_items(favourites, report.read.menu, report);
  if (!report.read.toolbar.children.empty()) {
    const std::wstring links = links_folder();
    if (!links.empty() && !is_plain_directory(to_utf8(links))) ::mkdir(to_utf8(links).c_str(), 0777);
    if (links.empty() || !is_plain_directory(to_utf8(links))) {
      report.failed += report.read.toolbar.children.size();
      log_failure("import: no Links folder");
    } else {
      add_items(links, report.read.toolbar, report);
    }
  }
  return report.failed == 0;
}

bool export_netscape_file(const std::string& path, size_t* count, std::string& error) {
  BookmarkNode tree;
  if (!read_favourites(tree)) {
    error = "the favourites folder could not be read";
    return false;
  }
  const std::wstring links = links_folder();
  const size_t slash = links.find_last_of(L'/');
  const std::wstring toolbar_name = slash == std::wstring::npos ? links : links.substr(slash + 1);
  const std::string text = write_netscape_bookmarks(tree, toolbar_name.empty() ? L"Links" : toolbar_name);
  if (count) {
    *count = 0;
    std::vector<const BookmarkNode*> todo{&tree};
    while (!todo.empty()) {
      const BookmarkNode* n = todo.back();
      todo.pop_back();
      if (n->type == Core_Bookmarks::TypeBookmark && !n->url.empty()) ++*count;
      for (const auto& c : n->children) todo.push_back(&c);
    }
  }
  const std::string temp = path + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot write " + temp + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool written = done == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace Tray_IE
