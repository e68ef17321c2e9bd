/*
 * Starts the web site program and outside tools as child processes through posix_spawn, and gives
 * tests a temporary folder. site_process builds the site's fixed command line and a per-object log
 * path and hands both to listening_process; run_capture runs a tool to its end and returns
 * everything it printed with its exit code.
 */
#include "tests/site/site_harness.h"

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

namespace fs = std::filesystem;

namespace rq_site_test {

namespace {

// posix_spawn, not posix_spawnp, so args[0] must be a path rather than a bare name; a stdout_fd of
// -1 leaves the child's output where ours goes. Returns -1 when the spawn fails.
pid_t spawn(const std::vector<std::string>& args, int stdout_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace

std::string site_program() { return RQ_SITE_PROGRAM; }

namespace {

std::vector<std::string> site_args(const std::vector<std::string>& extra_args) {
  // Port 0 lets the system pick a free port on loopback.
  std::vector<std::string> args{site_program(), "--port", "0", "--address", "127.0.0.1"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  return args;
}

// The process id and the object's address keep log names apart across test runs and across
// site_process objects alive together; the address is used only as a number.
std::string site_log_path(const void* owner) {
  return (fs::temp_directory_path() / ("rq-site-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(reinterpret_cast<uintptr_t>(owner)) + ".out"))
      .string();
}

}  // namespace

site_process::site_process(const std::vector<std::string>& extra_args)
    : listening_process(site_args(extra_args), site_log_path(this)) {}

run_output run_capture(const std::vector<std::string>& args) {
  run_output r;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return r;
  // Our write end is closed right after the spawn so read sees end of file once the child exits;
  // if the spawn failed, that happens at once and out stays empty.
  const pid_t pid = spawn(args, fds[1]);
  ::close(fds[1]);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (pid <= 0) return r;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal leaves code at -1.
  if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
  return r;
}

scratch_dir::scratch_dir() {
  std::string pattern = (fs::temp_directory_path() / "rq-site-XXXXXX").string();
  // mkdtemp fills in the X's in place; on failure path_ stays empty and the destructor removes
  // nothing.
  if (::mkdtemp(pattern.data())) path_ = pattern;
}

scratch_dir::~scratch_dir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

void scratch_dir::write(const std::string& name, const std::string& bytes) const {
  std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace rq_site_test
