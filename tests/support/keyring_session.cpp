/*
 * Runs a private D-Bus session bus, and optionally a GNOME keyring daemon on it, inside a test
 * folder so keyring tests use nothing of the machine's session. The constructor starts the bus,
 * reads its address, then starts the keyring and polls until its default collection can be read,
 * leaving ready_ set or a reason in why_. Later tool runs go through run_tool, which spawns with
 * env() so each tool talks to this bus; lookup, store and count wrap secret-tool on it. Two free
 * functions search running processes and files for given bytes.
 */
#include "tests/support/keyring_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace rq_test {

namespace {

namespace fs = std::filesystem;

// A missing or unreadable file gives an empty string.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts a program with the given variables added to (or replacing) ours, standard input from a
// pipe the caller writes, standard output and error into files. Returns the pid, -1 on failure.
pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& vars,
            const std::string& input, const std::string& out_path, const std::string& err_path) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // A variable named in vars replaces ours: inherited entries with that name before '=' are
    // dropped, then vars are added, so a DBUS_SESSION_BUS_ADDRESS from vars wins over an inherited
    // one.
    if (!vars.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (const auto& kv : vars) env_text.push_back(kv.first + "=" + kv.second);
  std::vector<char*> envp, argv;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Copied because posix_spawnp takes non-const char pointers.
  std::vector<std::string> arg_copy = args;
  for (auto& a : arg_copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return -1;
  // Standard output starts empty each run, while standard error is appended, so a shared error
  // file keeps every run's messages.
  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  pid_t pid = -1;
  // posix_spawnp searches PATH, so tool names need no folder; the dup2 actions give the child
  // descriptors 0, 1 and 2 without close-on-exec.
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_fd);
  ::close(err_fd);
  // SIGPIPE is ignored so a child that exits without reading its input makes write fail and end
  // the loop instead of killing the test; the write end is then closed so the child reads end of
  // file.
  if (rc == 0 && !input.empty()) {
    ::signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(in_pipe[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  ::close(in_pipe[1]);
  return rc == 0 ? pid : -1;
}

// Waits for a child with a deadline; its exit code, -1 on a signal or when it had to be killed.
int wait_child(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // Polls with WNOHANG every 10 ms; got is 0 while the child still runs and negative when it is
    // not our child or was already reaped.
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (got < 0) return -1;
    // Past the deadline the child is killed and reaped so it leaves no zombie.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void stop_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // wait_child itself kills and reaps after its 5 seconds, so a child that ignores SIGTERM is
  // still ended.
  if (wait_child(pid, std::chrono::seconds(5)) == -1) ::kill(pid, SIGKILL);
}

}  // namespace

keyring_session::keyring_session(const std::string& root, bool with_keyring) : root_(root) {
  std::error_code ec;
  // The run folder holds the bus socket and becomes XDG_RUNTIME_DIR through env(); it is made
  // owner-only.
  for (const char* sub : {"run", "data", "config"}) fs::create_directories(fs::path(root_) / sub, ec);
  ::chmod((root_ + "/run").c_str(), 0700);
  // A bus of our own with no service files: nothing of the machine's is started on demand, so a
  // bus without the keyring really has no Secret Service.
  const std::string config = root_ + "/bus.conf";
  // The policy lets any client send to, own and eavesdrop on any name, so gnome-keyring-daemon can
  // take org.freedesktop.secrets and the tools can call it.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:dir="
                        << root_ << "/run</listen><auth>EXTERNAL</auth>"
                        << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  const std::string out = root_ + "/bus.out";
  // With --fork this child exits once the daemon runs, and its exit code tells whether it started;
  // the address and then the pid are read from bus.out, one per line.
  const pid_t launcher = spawn({"dbus-daemon", "--config-file=" + config, "--fork", "--print-address=1", "--print-pid=1"},
                               {}, "", out, root_ + "/bus.err");
  if (launcher < 0 || wait_child(launcher, std::chrono::seconds(10)) != 0) {
    why_ = "dbus-daemon did not start: " + read_all(root_ + "/bus.err");
    return;
  }
  std::istringstream lines(read_all(out));
  std::string pid_text;
  std::getline(lines, address_);
  std::getline(lines, pid_text);
  // atoi gives 0 for a missing or non-numeric line, which the check below treats as failure.
  bus_pid_ = static_cast<pid_t>(std::atoi(pid_text.c_str()));
  if (address_.empty() || bus_pid_ <= 0) {
    why_ = "dbus-daemon printed no address";
    return;
  }
  // Without the keyring the bus alone counts as ready.
  if (!with_keyring) {
    ready_ = true;
    return;
  }
  // The keyring gets the bus variables plus HOME and XDG folders inside root_, so its keyring
  // files are written under the test folder.
  std::map<std::string, std::string> vars = env();
  vars["HOME"] = root_;
  vars["XDG_DATA_HOME"] = root_ + "/data";
  vars["XDG_CONFIG_HOME"] = root_ + "/config";
  // The input text is the password --unlock reads from standard input.
  keyring_pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, vars,
                       "keyring-test-unlock", root_ + "/keyring.out", root_ + "/keyring.err");
  if (keyring_pid_ < 0) {
    why_ = "gnome-keyring-daemon did not start";
    return;
  }
  // Ready when the default collection is there (the unlocked login keyring), not just the name.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int code = -1;
    const std::string answer =
        run_tool({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                  "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.ReadAlias", "default"},
                 "", code);
    // A default alias that resolves to a collection path means the login keyring exists; until
    // then the call fails or answers without one, and it is retried every 50 ms for up to 20
    // seconds.
    if (code == 0 && answer.find("/collection/") != std::string::npos) {
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  why_ = "the Secret Service did not come up: " + read_all(root_ + "/keyring.err");
}

keyring_session::~keyring_session() {
  stop_child(keyring_pid_);
  // The bus forked away from us: not our child, only ours to end.
  if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
}

std::map<std::string, std::string> keyring_session::env() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", address_}, {"XDG_RUNTIME_DIR", root_ + "/run"}};
}

std::string keyring_session::run_tool(const std::vector<std::string>& args, const std::string& input,
                                      int& code) const {
  // A counter gives each run its own output file; standard error from all runs goes to one shared
  // file.
  static int serial = 0;
  const std::string out = root_ + "/tool" + std::to_string(++serial) + ".out";
  const pid_t pid = spawn(args, env(), input, out, root_ + "/tool.err");
  // code is -1 when the spawn failed, the tool ran past 20 seconds, or it died from a signal.
  code = pid < 0 ? -1 : wait_child(pid, std::chrono::seconds(20));
  std::string text = read_all(out);
  ::unlink(out.c_str());
  return text;
}

bool keyring_session::lookup(const std::map<std::string, std::string>& attributes, std::string& secret) const {
  std::vector<std::string> args{"secret-tool", "lookup"};
  // Each attribute becomes a name argument and a value argument, in the map's key order.
  for (const auto& kv : attributes) args.insert(args.end(), {kv.first, kv.second});
  int code = -1;
  std::string text = run_tool(args, "", code);
  if (code != 0) return false;
  // The secret is the tool's standard output as printed, with nothing trimmed.
  secret = text;
  return true;
}

bool keyring_session::store(const std::map<std::string, std::string>& attributes, const std::string& secret) const {
  std::vector<std::string> args{"secret-tool", "store", "--label=test item"};
  for (const auto& kv : attributes) args.insert(args.end(), {kv.first, kv.second});
  int code = -1;
  // The secret reaches secret-tool on standard input, not on its command line.
  run_tool(args, secret, code);
  return code == 0;
}

int keyring_session::count(const std::map<std::string, std::string>& attributes) const {
  std::vector<std::string> args{"secret-tool", "search", "--all"};
  for (const auto& kv : attributes) args.insert(args.end(), {kv.first, kv.second});
  int code = -1;
  // secret-tool prints each item's attributes on standard error, its path on standard output.
  const std::string text = run_tool(args, "", code);
  int items = 0;
  // Counts occurrences of "[/", which starts each item's path line: two items printed give 2, and
  // a search that prints nothing gives 0 whatever its exit code.
  for (size_t at = text.find("[/"); at != std::string::npos; at = text.find("[/", at + 1)) ++items;
  return items;
}

// Scans the cmdline and environ of every numeric /proc entry for bytes; returns true when none
// holds them, or when /proc cannot be opened. Files we cannot read come back empty and count as
// not holding them, and where names the last match.
bool no_process_shows(const std::string& bytes, std::string& where, const std::vector<std::string>& except) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return true;
  bool clean = true;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string comm = read_all(std::string("/proc/") + e->d_name + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    const std::string command_line = read_all(std::string("/proc/") + e->d_name + "/cmdline");
    bool skipped = false;
    // A process whose command line contains any word in except is skipped.
    for (const std::string& word : except) skipped = skipped || command_line.find(word) != std::string::npos;
    if (skipped) continue;
    for (const char* part : {"cmdline", "environ"}) {
      const std::string text = read_all(std::string("/proc/") + e->d_name + "/" + part);
      if (text.find(bytes) != std::string::npos) {
        where = std::string("/proc/") + e->d_name + "/" + part + ": " + comm;
        clean = false;
      }
    }
  }
  ::closedir(proc);
  return clean;
}

// Walks folder recursively, passing over folders it may not enter, and returns the regular files
// whose contents hold bytes; the walk stops at the first error, keeping what it found.
std::vector<std::string> files_containing(const std::string& folder, const std::string& bytes) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec)) continue;
    if (read_all(it->path().string()).find(bytes) != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

}  // namespace rq_test
