/*
 * Builds the byte payloads the service tests send, reads the replies, and runs the service and
 * helper programs as child processes. A request is assembled as XML, passed through build_envelope
 * and seal_payload, and wrapped by make_frame. A reply goes the other way: reply_payload strips
 * the frame, then read_reply opens, splits and parses it. service_process starts the program with
 * its standard output sent to a file, polls that file for the listening line to learn the port,
 * and stop() ends it with SIGTERM and then SIGKILL. run_user_command and sqlite_query use the same
 * spawn helper with pipes, and tcp_exchange sends raw bytes to a port.
 */
#include "tests/service/service_harness.h"

#include <boost/asio.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/common/xml_node.h"
#include "core/wire_format/envelope.h"
#include "core/wire_format/frame.h"

extern char** environ;

namespace rq_test {

namespace fs = std::filesystem;

temp_dir::temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "rq-test-XXXXXX").string();
  // mkdtemp overwrites the trailing XXXXXX inside the string's own buffer and creates the folder,
  // so pattern holds the final name afterwards.
  if (!::mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

temp_dir::~temp_dir() {
  // The error_code overload keeps the destructor from throwing; a folder that cannot be removed is
  // left behind silently.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::vector<char> make_request(const request_fields& f) {
  Core_Common::xml_node_t doc(L"Ravenquill");
  // Any op other than "Update" yields a Commit element, so a misspelt op silently becomes a
  // Commit.
  Core_Common::xml_node_t* op = doc.add_child(L"Ravenquill")->add_child(L"Request")->add_child(
      f.op == "Update" ? L"Update" : L"Commit");
  op->add_child(L"Username")->set_text_utf8(f.username);
  op->add_child(L"Password")->set_text_utf8(f.password);
  op->add_child(L"ClientVersion")->set_text_utf8(f.client_version);
  // OverWrite and ClientType are written only for Commit, and OverWrite only when it is true.
  if (f.op != "Update") {
    if (f.overwrite) op->add_child(L"OverWrite")->set_text_utf8("true");
    op->add_child(L"ClientType")->set_text_utf8(f.client_type);
  }
  op->add_child(L"BookmarkVersionBaseline")->set_text_int(f.baseline);
  std::string xml;
  doc.to_string(xml, false);
  // f.tree travels in the envelope beside the XML; it stays empty for the default Update request.
  return Core_RavenquillClient::seal_payload(Core_RavenquillClient::build_envelope(xml, f.tree));
}

std::vector<char> make_frame(const std::vector<char>& payload) { return Core_WireFormat::build_request_frame(payload); }

// Each early return leaves readable false and every other field at its default, so callers check
// readable or status before trusting the rest.
reply_fields read_reply(std::vector<char> payload) {
  reply_fields r;
  if (!Core_RavenquillClient::open_payload(payload)) return r;
  std::vector<char> message;
  Core_RavenquillClient::envelope_status_t status;
  if (!Core_RavenquillClient::split_envelope(payload, message, status)) return r;
  Core_Common::xml_node_t doc;
  if (!doc.parse(message)) return r;
  const Core_Common::xml_node_t* response = doc.find_path(L"Ravenquill/Response");
  if (!response) return r;
  r.readable = true;
  response->attribute_ansi(L"result", r.status);
  // r.tree takes whatever split_envelope left in payload after moving the XML part into message.
  r.tree.assign(payload.begin(), payload.end());
  // When both elements are present, Commit is read second and its values overwrite Update's;
  // version stays -1 if the matching element has no number.
  for (const wchar_t* name : {L"Update", L"Commit"}) {
    const Core_Common::xml_node_t* e = response->child(name);
    if (!e) continue;
    r.element = name == std::wstring(L"Update") ? "Update" : "Commit";
    e->attribute_ansi(L"result", r.commit_result);
    const Core_Common::xml_node_t* v = e->child(r.element == "Update" ? L"BookmarkVersion" : L"BookmarkVersionBaseline");
    if (v) r.version = Core_Common::parse_number_rule(v->text_utf8());
    e->child_text_ansi(L"BookmarkDate", r.date);
    e->child_text_ansi(L"SubmitClientType", r.submit_client_type);
  }
  return r;
}

namespace {

void add_bookmark(Core_Common::xml_node_t* children, const std::string& title, const std::string& url) {
  Core_Common::xml_node_t* node = children->add_child(L"node");
  char guid[48];
  // The guid depends only on title and url, so equal pairs give equal guids within one run;
  // std::hash output is implementation-defined, so guids can differ between platforms. The longest
  // result, braces plus 16 hex digits, a dash and four characters, fits in 48 bytes.
  std::snprintf(guid, sizeof guid, "{%016zx-%s}", std::hash<std::string>()(title + url), "0000");
  node->add_child(L"guid")->set_text_utf8(guid);
  node->add_child(L"type")->set_text_utf8("bookmark");
  node->add_child(L"name")->set_text_utf8(title);
  node->add_child(L"description");
  node->add_child(L"keyword");
  node->add_child(L"tag");
  node->add_child(L"url")->set_text_utf8(url);
  node->add_child(L"feedurl");
  node->add_child(L"created")->set_text_utf8("1700000000");
  node->add_child(L"modified")->set_text_utf8("1700000000");
}

// fill receives the children element of the BOOKMARK_MENU folder, which sits under the ROOT
// folder.
std::string tree_text(const std::function<void(Core_Common::xml_node_t*)>& fill) {
  Core_Common::xml_node_t doc(L"nodeset");
  Core_Common::xml_node_t* root = doc.add_child(L"node");
  root->add_child(L"guid")->set_text_utf8("ROOT");
  root->add_child(L"type")->set_text_utf8("folder");
  root->add_child(L"name");
  Core_Common::xml_node_t* menu = root->add_child(L"children")->add_child(L"node");
  menu->add_child(L"guid")->set_text_utf8("BOOKMARK_MENU");
  menu->add_child(L"type")->set_text_utf8("folder");
  menu->add_child(L"name")->set_text_utf8("Bookmarks Menu");
  fill(menu->add_child(L"children"));
  std::string out;
  doc.to_string(out, true);
  return out;
}

}  // namespace

std::string make_tree(const std::vector<std::string>& titles) {
  return tree_text([&](Core_Common::xml_node_t* children) {
    for (const auto& t : titles) add_bookmark(children, t, "http://example.com/" + t);
  });
}

std::string make_large_tree(size_t bytes, const std::string& salt) {
  return tree_text([&](Core_Common::xml_node_t* children) {
    // Each bookmark element prints to roughly 400 bytes.
    for (size_t i = 0; i * 400 < bytes; ++i) {
      // The salt goes into titles and urls, so trees built with different salts get different
      // guids and content.
      const std::string title = salt + "-" + std::to_string(i);
      add_bookmark(children, title, "http://example.com/" + salt + "/page/" + std::to_string(i) + "?q=" + title);
    }
  });
}

std::string service_program() { return RQ_SERVICE_PROGRAM; }

namespace {

pid_t spawn(const std::vector<std::string>& args, int stdin_fd, int stdout_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A negative descriptor leaves the child's standard input or output as the parent's. The dup2
  // copy at 0 or 1 does not carry O_CLOEXEC, so it survives exec while the original closes.
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so args[0] must be a path to the program. A failure returns
  // -1, not the error code.
  const int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened gives an empty string.
  s << in.rdbuf();
  return s.str();
}

}  // namespace

service_process::service_process(const std::string& db_path, const std::vector<std::string>& extra_args) {
  // The test process id and the object's address keep two services on the same database from
  // sharing one output file.
  out_path_ = db_path + ".out." + std::to_string(::getpid()) + "." + std::to_string(reinterpret_cast<uintptr_t>(this));
  const int out_fd = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Port 0 lets the system pick a free port, which the loop below reads back from the output.
  std::vector<std::string> args{service_program(), "--db", db_path, "--port", "0", "--address", "127.0.0.1"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  pid_ = spawn(args, -1, out_fd);
  ::close(out_fd);
  // A failed spawn leaves running() false and port() 0.
  if (pid_ <= 0) return;
  // The program prints "listening on 127.0.0.1:<port>" once it accepts connections.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string out = read_file(out_path_);
    const auto at = out.find("listening on 127.0.0.1:");
    // Waiting for the newline makes sure every digit of the port has been written before it is
    // parsed.
    if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
      port_ = static_cast<uint16_t>(std::stoi(out.substr(at + 23)));
      return;
    }
    int status = 0;
    // A child that exits before listening is reaped here, so running() reports false.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // After 20 seconds without the line, the process is stopped and the port stays 0.
  stop();
}

service_process::~service_process() {
  stop();
  std::error_code ec;
  fs::remove(out_path_, ec);
}

std::string service_process::output() const { return read_file(out_path_); }

int service_process::stop() {
  // Returning -1 when nothing runs makes a second stop(), and the one in the destructor, harmless.
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // 500 tries of 10 ms give about five seconds of grace before SIGKILL. The value returned is the
  // raw wait status, to be decoded with the W macros.
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

int run_user_command(const std::string& db_path, const std::string& action, const std::string& name,
                     const std::string& password, const std::vector<std::string>& extra_args) {
  ::signal(SIGPIPE, SIG_IGN);  // the program may exit without reading its standard input
  int fds[2];
  // The read end becomes the child's standard input; it is closed in the parent right after the
  // spawn.
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> args{service_program(), "user", action, name, "--db", db_path};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  const pid_t pid = spawn(args, fds[0], -1);
  ::close(fds[0]);
  const std::string line = password + "\n";
  if (pid > 0 && ::write(fds[1], line.data(), line.size()) < 0) {
    // The program may have exited without reading (for example for "remove").
  }
  ::close(fds[1]);
  if (pid <= 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Returns the exit code, or -1 when the program was ended by a signal or could not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<char> tcp_exchange(uint16_t port, const std::vector<char>& bytes, std::chrono::milliseconds timeout,
                               bool& closed) {
  namespace asio = boost::asio;
  closed = false;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  std::vector<char> received;
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  // A refused connection returns no bytes with closed still false.
  if (ec) return received;
  asio::write(socket, asio::buffer(bytes), ec);
  std::vector<char> chunk(65536);
  // Each completion appends its n bytes and re-arms the read, until the first error, end of file
  // included, sets closed.
  std::function<void()> read_more = [&] {
    socket.async_read_some(asio::buffer(chunk), [&](const boost::system::error_code& rec, size_t n) {
      received.insert(received.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      if (rec) {
        closed = true;
        return;
      }
      read_more();
    });
  };
  read_more();
  // If the peer keeps the connection open, run_for returns at the time-out with closed false and
  // whatever has arrived so far.
  io.run_for(timeout);
  return received;
}

std::string sqlite_query(const std::string& db_path, const std::string& sql) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "";
  // Standard input comes from /dev/null, so sqlite3 never waits for input.
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = spawn({"/usr/bin/sqlite3", db_path, sql}, null_in, fds[1]);
  ::close(null_in);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // Trailing line breaks are removed, so "3\n" returns "3"; a pipe failure returns "".
  return out;
}

std::vector<char> reply_payload(const std::vector<char>& frame) {
  size_t m = 0;
  // SIZE_MAX turns off the size limit, so only completeness matters here.
  const auto state = Core_WireFormat::parse_reply_frame(frame.data(), frame.size(), SIZE_MAX, m);
  // The bytes must be exactly one frame: {0,0,0,7,0,0,0,2,'h','i'} gives m = 2 and 10 = 8 + 2
  // bytes, so the result is "hi"; any extra or missing byte gives an empty result.
  if (state != Core_WireFormat::frame_state::complete || frame.size() != Core_WireFormat::reply_header_size + m)
    return {};
  return std::vector<char>(frame.begin() + Core_WireFormat::reply_header_size, frame.end());
}

}  // namespace rq_test
