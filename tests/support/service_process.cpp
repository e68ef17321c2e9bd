/*
 * Starts the service program and helper programs with posix_spawn, connecting chosen descriptors
 * to their standard input and output. listening_process sends standard output into a log file and
 * polls that file until a "listening on" line gives the port; stop and kill then end the process
 * and reap it. service_process builds the service's command line and a log path for each object.
 * The free functions run the account command with a password on standard input, run a program
 * silently, and query a SQLite file through sqlite3.
 */
#include "tests/support/service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace rq_test {

namespace fs = std::filesystem;

// RQ_TEST_SERVICE_PROGRAM names another build of it (a long run keeps its own copy while the tree is rebuilt).
std::string service_program() {
  // An empty variable counts as unset and falls back to RQ_SERVICE_PROGRAM.
  const char* other = std::getenv("RQ_TEST_SERVICE_PROGRAM");
  return other && *other ? other : RQ_SERVICE_PROGRAM;
}

namespace {

// A negative descriptor leaves that stream inherited from this process. The result is -1 when the
// spawn fails, and PATH is not searched.
pid_t spawn(const std::vector<std::string>& args, int stdin_fd, int stdout_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// A file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

namespace {

// The request log beside a database file; a database server's processes log into the temporary folder.
std::string log_path_for(const std::string& db_path, const void* owner) {
  // For a file path or "sqlite:PATH" the log sits beside the database file, and for a URI it goes
  // in the temp folder. The pid and the owner's address make the name unique, as in
  // "/t/service.db.out.100.<address>".
  const std::string base = db_path.find("://") == std::string::npos
                               ? (db_path.rfind("sqlite:", 0) == 0 ? db_path.substr(7) : db_path)
                               : (fs::temp_directory_path() / "rq-service").string();
  return base + ".out." + std::to_string(::getpid()) + "." + std::to_string(reinterpret_cast<uintptr_t>(owner));
}

std::vector<std::string> service_args(const std::string& program, const std::string& db_path,
                                      const std::vector<std::string>& extra_args, uint16_t port) {
  std::vector<std::string> args{program, "--db", db_path, "--port", std::to_string(port), "--address", "127.0.0.1"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  return args;
}

}  // namespace

listening_process::listening_process(const std::vector<std::string>& args, std::string out_path)
    : out_path_(std::move(out_path)) {
  // O_TRUNC clears any earlier log at this path, so a stale "listening on" line cannot supply the
  // port.
  const int out_fd = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = spawn(args, -1, out_fd);
  ::close(out_fd);
  if (pid_ <= 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string out = read_file(out_path_);
    const auto at = out.find("listening on 127.0.0.1:");
    if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
      port_ = static_cast<uint16_t>(std::stoi(out.substr(at + 23)));
      return;
    }
    int status = 0;
    // A process that exits before it listens is reaped here and pid_ becomes -1, so running() is
    // false.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // If no port appears within 20 seconds, the process is stopped and pid_ becomes -1.
  stop();
}

listening_process::~listening_process() {
  stop();
  std::error_code ec;
  // The error_code overload keeps a missing log file from throwing inside the destructor.
  fs::remove(out_path_, ec);
}

std::string listening_process::output() const { return read_file(out_path_); }

void listening_process::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// 500 polls of 10 ms give about 5 seconds before SIGKILL. The result is the raw wait status, or -1
// when nothing was running.
int listening_process::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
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

service_process::service_process(const std::string& db_path, const std::vector<std::string>& extra_args,
                                 const std::string& program, uint16_t port)
    : listening_process(service_args(program, db_path, extra_args, port), log_path_for(db_path, this)) {}

int run_user_command(const std::string& db_path, const std::string& action, const std::string& name,
                     const std::string& password, const std::vector<std::string>& extra_args) {
  ::signal(SIGPIPE, SIG_IGN);  // the program may exit without reading its standard input
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> args{service_program(), "user", action, name, "--db", db_path};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  const pid_t pid = spawn(args, fds[0], -1);
  ::close(fds[0]);
  // The password is sent as one line.
  const std::string line = password + "\n";
  if (pid > 0 && ::write(fds[1], line.data(), line.size()) < 0) {
    // The program may have exited without reading (for example for "remove").
  }
  ::close(fds[1]);
  // Both pipe ends are already closed here, even when the spawn failed.
  if (pid <= 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program ended by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_program(const std::vector<std::string>& args) {
  // Standard input and output go to /dev/null, while standard error stays inherited.
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t pid = spawn(args, null_fd, null_fd);
  ::close(null_fd);
  if (pid <= 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Standard error is not captured and the exit status is not checked, so a failed query gives empty
// or partial output. A pipe failure gives "".
std::string sqlite_query(const std::string& db_path, const std::string& sql) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "";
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
  return out;
}

}  // namespace rq_test
