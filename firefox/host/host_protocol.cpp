/*
 * Turns raw input bytes into whole request texts and checks them. line_reader splits
 * newline-separated JSON, and frame_reader splits length-prefixed frames. Each keeps partial input
 * between feed calls, adds messages and refusals to the caller's read_result, and expects finish
 * once at end of input. parse_request then checks a message's shape against the fixed method
 * table, which find_method also serves to the session. Outgoing text goes through dump,
 * split_message and encode_frame, and the rest handles the host's surroundings: logging to
 * standard error, checking the browser's manifest and making a profile's private cache folder.
 */
#include "firefox/host/host_protocol.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <cstring>

namespace rq_host {

using nlohmann::json;

// --- JSON lines ------------------------------------------------------------------------------------

void line_reader::feed(const char* data, size_t size, read_result& out) {
  // Each pass handles one line break or the tail of the data; e.g. feeding "ab\r\ncd" gives the
  // message "ab" and keeps "cd" in line_ for a later feed or finish.
  while (size > 0) {
    const char* nl = static_cast<const char*>(std::memchr(data, '\n', size));
    size_t take = nl ? static_cast<size_t>(nl - data) : size;
    if (!skipping_) {
      // The limit counts the whole line across feeds, not just this piece; once it is passed, the
      // line's bytes are dropped up to its line break and only one error is reported.
      if (line_.size() + take > max_line_) {
        out.errors.push_back("line longer than " + std::to_string(max_line_) + " bytes refused");
        line_.clear();
        // Releases the capacity grown for the refused line, which may be close to max_line_ bytes.
        line_.shrink_to_fit();
        skipping_ = true;
      } else {
        line_.append(data, take);
      }
    }
    if (!nl) return;
    if (!skipping_) {
      // A CRLF line break counts like LF; an empty line, or a lone \r, yields no message.
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      if (!line_.empty()) out.messages.push_back(std::move(line_));
    }
    line_.clear();
    // A refused line ends at its line break, so the next line is read normally.
    skipping_ = false;
    data += take + 1;
    size -= take + 1;
  }
}

void line_reader::finish(read_result& out) {
  // A refused line that never got its line break is dropped here without a second error, since
  // feed already reported it.
  if (!skipping_ && !line_.empty()) {
    if (line_.back() == '\r') line_.pop_back();
    if (!line_.empty()) out.messages.push_back(std::move(line_));
  }
  line_.clear();
  skipping_ = false;
}

// --- native-messaging frames -----------------------------------------------------------------------

void frame_reader::feed(const char* data, size_t size, read_result& out) {
  // Only errors added during this call count toward stop_on_error_, so a read_result that already
  // holds errors from elsewhere does not stop the reader.
  const size_t errors_before = out.errors.size();
  while (size > 0) {
    // Catches an error left by the previous frame in this loop, such as bad UTF-8.
    if (stop_on_error_ && out.errors.size() > errors_before) {
      failed_ = true;
      return;
    }
    if (failed_) return;
    // The 4-byte header may arrive split over several feeds; header_have_ counts the bytes
    // gathered so far and stays 4 while the body is read.
    if (header_have_ < 4) {
      size_t take = std::min(size, 4 - header_have_);
      std::memcpy(header_ + header_have_, data, take);
      header_have_ += take;
      data += take;
      size -= take;
      if (header_have_ < 4) return;
      // Little-endian: the bytes 2C 01 00 00 give 0x12C = 300.
      uint64_t length = static_cast<uint64_t>(header_[0]) | static_cast<uint64_t>(header_[1]) << 8 |
                        static_cast<uint64_t>(header_[2]) << 16 | static_cast<uint64_t>(header_[3]) << 24;
      body_left_ = length;
      // A refused frame's body is still counted down, so reading resumes at the next header; its
      // bytes are never stored, and memory is reserved only for lengths within the limit.
      skipping_ = length > max_frame_;
      body_.clear();
      if (skipping_) {
        out.errors.push_back("frame of " + std::to_string(length) + " bytes refused (limit " +
                             std::to_string(max_frame_) + ")");
        if (stop_on_error_) {
          failed_ = true;
          return;
        }
      }
      else
        body_.reserve(static_cast<size_t>(length));
    }
    // A zero-length frame takes nothing and completes at once as an empty message.
    size_t take = static_cast<size_t>(std::min<uint64_t>(size, body_left_));
    if (!skipping_) body_.append(data, take);
    data += take;
    size -= take;
    body_left_ -= take;
    if (body_left_ > 0) return;
    // The frame is whole.
    header_have_ = 0;
    if (skipping_) {
      skipping_ = false;
      continue;
    }
    // An invalid frame is dropped with an error; with stop_on_error_ that error ends reading at
    // the top of the next pass or at the end of this call.
    if (!is_valid_utf8(body_))
      out.errors.push_back("frame is not UTF-8");
    else
      out.messages.push_back(std::move(body_));
    body_.clear();
  }
  // Marks failure for an error in the last frame of this call, so the next feed returns at once.
  if (stop_on_error_ && out.errors.size() > errors_before) failed_ = true;
}

void frame_reader::finish(read_result& out) {
  if (failed_) return;
  // After a failure nothing more is reported. A partial header, or a header whose body still has
  // bytes to come, means the input stopped mid-frame.
  if (header_have_ > 0 && (header_have_ < 4 || body_left_ > 0)) out.errors.push_back("input ended inside a frame");
  header_have_ = 0;
  body_left_ = 0;
  skipping_ = false;
  body_.clear();
}

// Writes the length in the same little-endian order frame_reader reads; e.g. a 300-byte text
// starts with 2C 01 00 00.
std::string encode_frame(const std::string& text) {
  std::string out;
  uint32_t n = static_cast<uint32_t>(text.size());
  out.reserve(text.size() + 4);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  out += text;
  return out;
}

bool is_valid_utf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    // The lead byte gives the count of continuation bytes: 110xxxxx one, 1110xxxx two, 11110xxx
    // three; a stray continuation byte or 11111xxx gives -1.
    int extra = (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
    // Refuses a sequence cut off by the end of the string, which also keeps p[i + k] below in
    // range.
    if (extra < 0 || n - i <= static_cast<size_t>(extra)) return false;
    // Keeps the payload bits of the lead byte: mask 0x1F, 0x0F or 0x07 for one, two or three
    // continuation bytes.
    char32_t c = b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      c = (c << 6) | (p[i + k] & 0x3F);
    }
    static const char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, code points past U+10FFFF and UTF-16 surrogates; e.g. C3 A9 gives
    // 0xE9 and passes, while C0 80 gives 0, below 0x80, and is refused.
    if (c < minimum[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += static_cast<size_t>(extra) + 1;
  }
  return true;
}

std::vector<std::string> split_message(const std::string& text, size_t max_frame) {
  // Text that fits one frame is sent as it is, without the piece envelope.
  if (text.size() <= max_frame) return {text};
  // A piece's text may grow six-fold when escaped (control characters as \u00XX); the envelope
  // needs a few dozen bytes more.
  const size_t step = std::max<size_t>((max_frame - 64) / 6, 4);
  // With the default limit of 1048576, step is (1048576 - 64) / 6 = 174752, so a 400000-byte ASCII
  // text becomes pieces of 174752, 174752 and 50496 bytes.
  std::vector<std::string> parts;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = std::min(text.size(), at + step);
    // Back up to the start of a UTF-8 character.
    while (end < text.size() && end > at && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // If the whole span is continuation bytes, the cut falls at the full step, so the loop always
    // advances.
    if (end == at) end = std::min(text.size(), at + step);
    parts.push_back(text.substr(at, end - at));
    at = end;
  }
  std::vector<std::string> frames;
  frames.reserve(parts.size());
  // Each frame is a compact JSON object; dump replaces any malformed UTF-8 rather than failing.
  for (size_t i = 0; i < parts.size(); ++i)
    frames.push_back(dump(json{{"piece", i}, {"pieces", parts.size()}, {"text", parts[i]}}));
  return frames;
}

// --- requests --------------------------------------------------------------------------------------

const std::vector<method_signature>& method_table() {
  // Built once on first use; find_method returns pointers into it, which stay valid for the
  // program's life. string_args is the exact number of string arguments a call must carry.
  static const std::vector<method_signature> table = {
      {"IRavenquillExtension", "SetUser", 2, value_kind::none},
      {"IRavenquillExtension", "SetDataFolder", 1, value_kind::none},
      {"IRavenquillExtension", "GetInfo", 0, value_kind::object},
      {"IRavenquillExtension", "GetLocalNote", 0, value_kind::object},
      {"IRavenquillExtension", "Overwrite", 1, value_kind::none},
      {"IRavenquillExtension", "Sync", 1, value_kind::none},
      {"IRavenquillExtension", "Reconcile", 1, value_kind::none},
      {"IRavenquillExtension", "MatchesSnapshot", 1, value_kind::boolean},
      {"IRavenquillExtension", "MergeLocal", 1, value_kind::none},
      {"IRavenquillExtension", "Poll", 0, value_kind::none},
      {"IRavenquillExtension", "Update", 0, value_kind::none},
      {"IRavenquillExtension", "SignOut", 0, value_kind::none},
      {"IRavenquillExtension", "DeleteLocalData", 0, value_kind::none},
      {"IRavenquillExtension", "Cancel", 0, value_kind::none},
      {"IRavenquillExtension", "AllowDeletions", 0, value_kind::none},
      {"IRavenquillExtension", "GetHeldDeletions", 0, value_kind::integer},
      {"IRavenquillExtension", "GetHeldTotal", 0, value_kind::integer},
      {"IRavenquillExtension", "MarkWriting", 0, value_kind::none},
      {"IRavenquillExtension", "MarkWritten", 0, value_kind::none},
      {"IRavenquillExtension", "SetService", 1, value_kind::none},
      {"IRavenquillInfo", "GetUserName", 0, value_kind::string},
      {"IRavenquillInfo", "GetSignedIn", 0, value_kind::boolean},
      {"IRavenquillInfo", "GetBookmarks", 0, value_kind::string},
      {"IRavenquillInfo", "GetVersion", 0, value_kind::integer},
      {"IRavenquillInfo", "GetDate", 0, value_kind::string},
      {"IRavenquillInfo", "GetStatus", 0, value_kind::string},
      {"IRavenquillLocalNote", "GetNotes", 0, value_kind::string},
      {"IRavenquillLocalNote", "SetNotes", 1, value_kind::none},
      {"IRavenquillLocalNote", "DeleteNotes", 0, value_kind::none},
  };
  return table;
}

const method_signature* find_method(const std::string& interface_name, const std::string& name) {
  // A linear search in which both the interface and the method name must match.
  for (const method_signature& m : method_table())
    if (interface_name == m.interface_name && name == m.name) return &m;
  return nullptr;
}

namespace {

// Accepts only JSON integers; a float such as 1.0 or a numeric string is refused.
bool read_int(const json& j, int64_t& out) {
  if (j.is_number_integer()) {
    out = j.get<int64_t>();
    return true;
  }
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

}  // namespace

bool parse_request(const std::string& text, request& out, std::string& error) {
  // Clearing out first keeps fields of an earlier request from leaking into this one and leaves
  // object at its default of 1.
  out = request{};
  // With exceptions off, malformed text gives a discarded value instead of throwing.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    error = "not JSON";
    return false;
  }
  if (!j.is_object()) {
    error = "a request is a JSON object";
    return false;
  }
  // The id is taken before any other check, and in any JSON type, so error replies can echo it.
  if (auto it = j.find("id"); it != j.end()) out.id = *it;
  if (auto it = j.find("object"); it != j.end()) {
    // An absent "object" leaves the target at 1; a present one must be a positive integer.
    if (!read_int(*it, out.object) || out.object <= 0) {
      error = "\"object\" must be a positive integer";
      return false;
    }
  }
  if (auto it = j.find("host"); it != j.end()) {
    if (!it->is_string()) {
      error = "\"host\" must be a string";
      return false;
    }
    out.host_command = it->get<std::string>();
    // Each host command checks just the fields it uses; "create", "release" and "quit" need
    // nothing beyond object.
    if (out.host_command == "poll_until") {
      auto t = j.find("timeout_ms");
      // timeout_ms is required for poll_until and must lie between 0 and 3600000 ms, one hour.
      if (t == j.end() || !read_int(*t, out.timeout_ms) || out.timeout_ms < 0 || out.timeout_ms > 3600000) {
        error = "\"timeout_ms\" must be 0 to 3600000";
        return false;
      }
    } else if (out.host_command == "data_folder") {
      auto k = j.find("key");
      if (k == j.end() || !k->is_string()) {
        error = "\"key\" (a string) is required";
        return false;
      }
      out.key = k->get<std::string>();
    } else if (out.host_command == "stored_sign_in" || out.host_command == "forget_password") {
      auto u = j.find("user");
      if (u == j.end() || !u->is_string() || u->get<std::string>().empty()) {
        error = "\"user\" (a non-empty string) is required";
        return false;
      }
      out.user = u->get<std::string>();
    } else if (out.host_command == "check_account") {
      auto a = j.find("args");
      if (a == j.end() || !a->is_array() || a->size() != 2 || !(*a)[0].is_string() || !(*a)[1].is_string()) {
        error = "\"args\" must be [user name, password]";
        return false;
      }
      out.args = {(*a)[0].get<std::string>(), (*a)[1].get<std::string>()};
    } else if (out.host_command != "create" && out.host_command != "release" && out.host_command != "quit") {
      error = "unknown host command";
      return false;
    }
    // A host command returns here, so "method", "interface" or "args" beside it are ignored,
    // except the args of check_account.
    return true;
  }
  auto m = j.find("method");
  if (m == j.end() || !m->is_string()) {
    error = "\"method\" (a string) or \"host\" is required";
    return false;
  }
  out.method = m->get<std::string>();
  if (auto it = j.find("interface"); it != j.end()) {
    if (!it->is_string()) {
      error = "\"interface\" must be a string";
      return false;
    }
    out.interface_name = it->get<std::string>();
  }
  if (auto it = j.find("args"); it != j.end()) {
    if (!it->is_array()) {
      error = "\"args\" must be an array";
      return false;
    }
    for (const json& a : *it) {
      if (!a.is_string()) {
        error = "every argument is a string";
        return false;
      }
      out.args.push_back(a.get<std::string>());
    }
  }
  // Without an interface the method is checked later, against the interface the target object was
  // held under.
  if (!out.interface_name.empty()) {
    const method_signature* sig = find_method(out.interface_name, out.method);
    if (!sig) {
      error = "no method " + out.method + " in " + out.interface_name;
      return false;
    }
    if (static_cast<int>(out.args.size()) != sig->string_args) {
      error = out.method + " takes " + std::to_string(sig->string_args) + " arguments";
      return false;
    }
  }
  return true;
}

// Writes straight to descriptor 2, looping over partial writes; a failed or zero-byte write ends
// the attempt silently, since there is nowhere else to report it.
void host_log(const std::string& line) {
  std::string text = "ravenquill-xpcom-host: " + line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(2, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

bool extension_allowed(const std::string& manifest_text, const std::string& self_path,
                       const std::string& extension_id, std::string& why) {
  json m = json::parse(manifest_text, nullptr, false);
  if (!m.is_object()) {
    why = "the manifest is not a JSON object";
    return false;
  }
  auto path = m.find("path");
  std::error_code ec;
  // Compares the files themselves, so a relative path or a link to this program still matches; a
  // path that does not exist sets ec and is refused.
  if (path == m.end() || !path->is_string() ||
      !std::filesystem::equivalent(path->get<std::string>(), self_path, ec) || ec) {
    why = "the manifest names another program";
    return false;
  }
  auto allowed = m.find("allowed_extensions");
  if (allowed == m.end() || !allowed->is_array()) {
    why = "the manifest allows no extension";
    return false;
  }
  // Entries that are not strings are skipped, and an empty extension id never matches.
  for (const json& id : *allowed)
    if (id.is_string() && !extension_id.empty() && id.get<std::string>() == extension_id) return true;
  why = "extension \"" + extension_id + "\" is not allowed by the manifest";
  return false;
}

bool profile_data_folder(const std::string& key, std::string& folder, std::string& error) {
  // The character check keeps the key a single path component, so "..", "/" and an empty key
  // cannot reach outside the data folder.
  if (key.empty() || key.size() > 64 ||
      !std::all_of(key.begin(), key.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; })) {
    error = "the folder key must be 1 to 64 letters, digits, '-' or '_'";
    return false;
  }
  std::filesystem::path base;
  // XDG_DATA_HOME counts only when it is absolute, as the base directory specification requires;
  // otherwise the HOME default applies.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h == '/') {
    base = std::filesystem::path(h) / ".local" / "share";
  } else {
    error = "no HOME";
    return false;
  }
  std::filesystem::path dir = base / "Ravenquill" / "firefox" / key;
  std::error_code ec;
  // create_directories also succeeds when the folder already exists. The loop below then sets mode
  // 0700 on KEY, firefox and Ravenquill in turn, stopping at the base.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    error = "cannot create " + dir.string() + ": " + ec.message();
    return false;
  }
  // The cache holds the account's bookmarks: this user only.
  for (std::filesystem::path p = dir; p != base && p.has_relative_path(); p = p.parent_path())
    std::filesystem::permissions(p, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  folder = dir.string();
  return true;
}

// Compact output with non-ASCII kept as UTF-8; the replace handler puts U+FFFD for malformed bytes
// instead of throwing.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace rq_host
