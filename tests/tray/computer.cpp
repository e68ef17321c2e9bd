/*
 * Helpers for end-to-end tray tests that drive the program as a separate process. run_program
 * spawns a binary with a merged environment and a given standard input, capturing stdout and
 * stderr through temporary files. A computer owns a favourites folder and a config folder under
 * root/name, builds the program's command line and environment from them, and reads the resulting
 * ".url" files back as bookmarks, folders and titles. Free functions edit or dump files on disk
 * and ask a loopback service for an account's current tree over a raw wire request.
 */
#include "tests/tray/computer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/bookmarks/bookmark_node.h"
#include "core/bookmarks/bookmark_xml.h"
#include "core/common/text.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_requests.h"

// The parent's environment, copied into the child's so that only the variables a test names are
// changed.
extern char** environ;

namespace rq_tray_test {

namespace fs = std::filesystem;

namespace {

// Reads until end of file or a read error; on an error it returns whatever was read up to then.
std::string slurp_fd(int fd) {
  std::string out;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace

// r.code stays -1 when the temporary files, the pipe or the spawn fail; out and err then hold
// whatever the temporary files contain.
run_result run_program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                       const std::string& input) {
  run_result r;
  // Outputs go to files, so a large output never blocks the child while we write its input.
  char out_name[] = "/tmp/rq-run-out-XXXXXX";
  char err_name[] = "/tmp/rq-run-err-XXXXXX";
  const int out_fd = ::mkstemp(out_name);
  const int err_fd = ::mkstemp(err_name);
  int in_pipe[2];
  if (out_fd < 0 || err_fd < 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) return r;

  // The parent's variables come first and the caller's overwrite them, so passing {"LANG","C"}
  // replaces an inherited LANG while every other variable passes through; the map also leaves one
  // value per name.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& kv : env) merged[kv.first] = kv.second;
  std::vector<std::string> env_strings;
  for (const auto& kv : merged) env_strings.push_back(kv.first + "=" + kv.second);
  std::vector<char*> envp, argv;
  // envp and argv point into env_strings and args, which must stay alive until posix_spawn has
  // returned.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // posix_spawn takes char* const[] but does not write through it, so casting away const here is
  // only for the signature.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe was made O_CLOEXEC, so the child keeps no copy of the write end; dup2 onto 0 clears
  // that flag for stdin only, which lets the child see end of file once the parent closes its end.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  pid_t pid = -1;
  // posix_spawn does no PATH search, so args[0] must be a path to the program.
  const int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  if (rc == 0) {
    size_t off = 0;
    while (off < input.size()) {
      const ssize_t n = ::write(in_pipe[1], input.data() + off, input.size() - off);
      // A failed or zero write, as when the child has already exited, stops feeding input instead
      // of looping.
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  ::close(in_pipe[1]);
  if (rc == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A normal exit gives its status; death by signal gives 128 plus the signal, so SIGKILL (9)
    // reads as 137.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ::lseek(out_fd, 0, SEEK_SET);
  ::lseek(err_fd, 0, SEEK_SET);
  r.out = slurp_fd(out_fd);
  r.err = slurp_fd(err_fd);
  ::close(out_fd);
  ::close(err_fd);
  ::unlink(out_name);
  ::unlink(err_name);
  return r;
}

// For root "/tmp/r" and name "a" the folders are "/tmp/r/a/Favorites" and "/tmp/r/a/config"; both
// are created at once so later reads find them.
computer::computer(const std::string& root, const std::string& name)
    : favourites_(root + "/" + name + "/Favorites"), config_(root + "/" + name + "/config") {
  fs::create_directories(favourites_);
  fs::create_directories(config_);
}

run_result computer::run(const std::vector<std::string>& args, uint16_t port, const std::string& input,
                         const std::map<std::string, std::string>& env) const {
  // RQ_TEST_RAVENQUILL_PROGRAM names another build of it (a long run keeps its own copy).
  const char* other = std::getenv("RQ_TEST_RAVENQUILL_PROGRAM");
  // A set but empty RQ_TEST_RAVENQUILL_PROGRAM is ignored and the build's RQ_RAVENQUILL_PROGRAM is
  // used.
  std::vector<std::string> all{other && *other ? other : RQ_RAVENQUILL_PROGRAM};
  all.insert(all.end(), args.begin(), args.end());
  // The service and favourites options follow the caller's arguments, so every command is aimed at
  // this computer's folder and the given loopback port.
  all.insert(all.end(), {"--service", "127.0.0.1:" + std::to_string(port), "--favourites", favourites_});
  // XDG_CONFIG_HOME and XDG_STATE_HOME point into this computer's config folder, keeping settings
  // and state of two computers apart; the caller's env entries override these.
  std::map<std::string, std::string> vars{
      {"XDG_CONFIG_HOME", config_}, {"XDG_STATE_HOME", config_ + "/state"}, {"LANG", "C"}, {"LANGUAGE", ""}};
  for (const auto& kv : env) vars[kv.first] = kv.second;
  return run_program(all, vars, input);
}

run_result computer::sign_in(const std::string& user, const std::string& password, uint16_t port,
                             const std::vector<std::string>& extra) const {
  std::vector<std::string> args{"sign-in", user};
  args.insert(args.end(), extra.begin(), extra.end());
  // The password reaches the program as one line on standard input rather than as an argument.
  return run(args, port, password + "\n");
}

run_result computer::sync(uint16_t port, const std::vector<std::string>& extra,
                          const std::map<std::string, std::string>& env) const {
  std::vector<std::string> args{"sync"};
  args.insert(args.end(), extra.begin(), extra.end());
  return run(args, port, std::string(), env);
}

void computer::add(const std::string& relative_path, const std::string& url) const {
  // add("Keep/Inner/x", url) writes Favorites/Keep/Inner/x.url, creating Keep and Keep/Inner
  // first.
  const fs::path file = fs::path(favourites_) / (relative_path + ".url");
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << "[InternetShortcut]\r\nURL=" << url << "\r\n";
}

std::set<bookmark_t> computer::bookmarks() const {
  std::set<bookmark_t> out;
  // A missing favourites folder gives an empty set instead of an iterator error.
  if (!fs::is_directory(favourites_)) return out;
  for (const auto& e : fs::recursive_directory_iterator(favourites_)) {
    if (e.path().extension() != ".url") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string line, url;
    // Only the first line starting with "URL=" counts, after its trailing CR is stripped; a file
    // without one is listed with an empty url.
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("URL=", 0) == 0) {
        url = line.substr(4);
        break;
      }
    }
    std::string rel = fs::relative(e.path(), favourites_).string();
    // Drops the four characters of ".url", which the extension check above guarantees are there.
    rel.resize(rel.size() - 4);
    out.insert({rel, url});
  }
  return out;
}

std::set<std::string> computer::folders() const {
  std::set<std::string> out;
  // recursive_directory_iterator throws when the favourites folder no longer exists; the
  // constructor creates it.
  for (const auto& e : fs::recursive_directory_iterator(favourites_))
    if (e.is_directory()) out.insert(fs::relative(e.path(), favourites_).string());
  return out;
}

std::multiset<std::string> computer::titles() const {
  std::multiset<std::string> out;
  // A multiset, because bookmarks in different folders can share a file name and each must be
  // counted.
  for (const bookmark_t& b : bookmarks()) out.insert(fs::path(b.path).filename().string());
  return out;
}

void rewrite_url(const std::string& file, const std::string& url) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream out;
  std::string line;
  // getline strips only the "\n", so untouched lines keep their "\r" and the file stays CRLF; the
  // replaced line gets its "\r" back by hand. Every "URL=" line is replaced.
  while (std::getline(in, line)) {
    if (line.rfind("URL=", 0) == 0) line = "URL=" + url + "\r";
    out << line << "\n";
  }
  // The whole file is read and the input closed before it is truncated and written again.
  in.close();
  std::ofstream(file, std::ios::binary | std::ios::trunc) << out.str();
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::map<std::string, std::string> folder_bytes(const std::string& folder) {
  std::map<std::string, std::string> out;
  if (!fs::is_directory(folder)) return out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string rel = fs::relative(e.path(), folder).string();
    // Folders are recorded as "<dir>", so an empty folder still shows up in a comparison of two
    // trees.
    out[rel] = e.is_regular_file() ? file_bytes(e.path().string()) : std::string("<dir>");
  }
  return out;
}

std::multiset<std::string> titles_of_tree_text(const std::string& text) {
  Core_Bookmarks::BookmarkNode tree;
  Core_Bookmarks::from_xml_text(text, tree);
  std::multiset<std::string> out;
  // Collects names of bookmark nodes only, at every depth; folder names are not titles.
  std::function<void(const Core_Bookmarks::BookmarkNode&)> walk = [&](const Core_Bookmarks::BookmarkNode& n) {
    if (n.type == Core_Bookmarks::TypeBookmark) out.insert(Core_Common::wide_to_utf8(n.name));
    for (const auto& c : n.children) walk(c);
  };
  walk(tree);
  return out;
}

account_state read_account(uint16_t port, const std::string& user, const std::string& password) {
  rq_test::request_fields f;
  f.username = user;
  f.password = password;
  bool closed = false;
  // The request carries just the credentials; the closed flag is filled by tcp_exchange but not
  // read here, and the exchange waits up to ten seconds.
  const auto reply = rq_test::read_reply(rq_test::reply_payload(
      rq_test::tcp_exchange(port, rq_test::make_frame(rq_test::make_request(f)), std::chrono::seconds(10), closed)));
  account_state s;
  s.version = reply.version;
  s.tree = reply.tree;
  s.titles = titles_of_tree_text(reply.tree);
  return s;
}

}  // namespace rq_tray_test
