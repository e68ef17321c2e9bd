#pragma once
// What the host reads and writes: JSON lines on standard input and output, or the browser's
// native-messaging frames (a 4-byte little-endian length, then that many bytes of UTF-8 JSON).
// The readers take bytes in any pieces and never trust a length or a text they are given.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace rq_host {

// The browser may send up to 4 GB; a whole bookmark tree of a large profile fits well under this,
// and larger frames are refused.
constexpr size_t MAX_BROWSER_FRAME = 64 * 1024 * 1024;
// The browser accepts no larger message from the host.
constexpr size_t MAX_HOST_FRAME = 1024 * 1024;
// A JSON line (a script, not the browser) may carry large bookmark trees.
constexpr size_t MAX_LINE = 64 * 1024 * 1024;

// What a reader found: whole messages and, for refused input, a line for the log.
struct read_result {
  std::vector<std::string> messages;
  std::vector<std::string> errors;
};

class line_reader {
public:
  explicit line_reader(size_t max_line = MAX_LINE) : max_line_(max_line) {}
  void feed(const char* data, size_t size, read_result& out);
  // End of input: a last line without its line break still counts.
  void finish(read_result& out);

private:
  size_t max_line_;
  std::string line_;
  bool skipping_ = false;  // inside a line that was too long, until its line break
};

class frame_reader {
public:
  // stop_on_error: after the first refused frame nothing more is read (the browser's connection
  // ends there); otherwise a refused frame is skipped and reading goes on.
  explicit frame_reader(size_t max_frame = MAX_BROWSER_FRAME, bool stop_on_error = false)
      : max_frame_(max_frame), stop_on_error_(stop_on_error) {}
  void feed(const char* data, size_t size, read_result& out);
  // End of input: a frame cut short is reported.
  void finish(read_result& out);
  bool failed() const { return failed_; }

private:
  size_t max_frame_;
  bool stop_on_error_;
  bool failed_ = false;
  unsigned char header_[4] = {0, 0, 0, 0};
  size_t header_have_ = 0;
  uint64_t body_left_ = 0;  // bytes of the current frame still to come
  bool skipping_ = false;   // the current frame was refused
  std::string body_;
};

// A 4-byte little-endian length and the text.
std::string encode_frame(const std::string& text);

bool is_valid_utf8(const std::string& s);

// A message text for the browser in frames of at most max_frame bytes each: the text itself when it
// fits, else pieces {"piece":i,"pieces":n,"text":"..."} whose texts, joined in order, give it back.
// Pieces are cut between UTF-8 characters.
std::vector<std::string> split_message(const std::string& text, size_t max_frame = MAX_HOST_FRAME);

// --- requests --------------------------------------------------------------------------------------

enum class value_kind { none, string, boolean, integer, object };

// One method of the three interfaces as a script calls it.
struct method_signature {
  const char* interface_name;
  const char* name;
  int string_args;      // every argument is a string
  value_kind result;    // the out value, if any
};

const std::vector<method_signature>& method_table();
const method_signature* find_method(const std::string& interface_name, const std::string& name);

struct request {
  nlohmann::json id;              // echoed in the reply; null when absent
  // "create", "release", "poll_until", "data_folder", "check_account", "stored_sign_in",
  // "forget_password", "quit"; empty for a method call
  std::string host_command;
  int64_t object = 1;             // the object the call goes to (1: the start-up service)
  std::string interface_name;     // empty: the object's own interface
  std::string method;
  std::vector<std::string> args;
  int64_t timeout_ms = 0;         // poll_until
  std::string key;                // data_folder: the profile's own name for its folder
  std::string user;               // stored_sign_in, forget_password: the account's user name
};

// Checks the shape (and, when the interface is named, the method and its arguments). On failure
// error says why and out.id holds the id if one could be read.
bool parse_request(const std::string& text, request& out, std::string& error);

// Whether the browser's native-messaging manifest (its text) lets this extension start the host at
// self_path. The browser passes the manifest's path and the extension's id as the host's arguments.
bool extension_allowed(const std::string& manifest_text, const std::string& self_path,
                       const std::string& extension_id, std::string& why);

// The folder of one browser profile's cache files: $XDG_DATA_HOME/Ravenquill/firefox/KEY (default
// ~/.local/share). KEY is letters, digits, '-' and '_' only, so it cannot leave that folder.
bool profile_data_folder(const std::string& key, std::string& folder, std::string& error);

// One line on standard error (the browser shows a native host's standard error in its console).
void host_log(const std::string& line);

// JSON text that is always valid UTF-8 (malformed bytes are replaced).
std::string dump(const nlohmann::json& value);

}  // namespace rq_host
