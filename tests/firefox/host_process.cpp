/*
 * Runs the host program as a child whose standard input and output are pipes and whose standard
 * error goes to a temporary file. Both line reads and raw reads drain the same buffered_ string,
 * so the two kinds of read can be mixed. call stamps each request with a rising id and stores
 * notification lines it meets before the matching reply; invoke and poll_until are built on call.
 * The destructor closes input first, then waits for the exit and kills the child only if it stays.
 */
#include "tests/firefox/host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace rq_ffx_test {

using nlohmann::json;

// If either pipe fails, the constructor returns before spawning, so pid_ stays -1 and running()
// reports false.
host_process::host_process(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return;
  char err_template[] = "/tmp/rq_ffx_host_err_XXXXXX";
  int err_fd = mkstemp(err_template);
  err_path_ = err_template;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  std::vector<std::string> all_env;
  // An inherited entry is dropped when an extra entry has the same name up to '='. For example,
  // HOME=/root with env {"HOME=/tmp/h"} keeps only HOME=/tmp/h, which is appended after the
  // inherited ones.
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const std::string& x : env)
      if (entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
    if (!replaced) all_env.push_back(entry);
  }
  all_env.insert(all_env.end(), env.begin(), env.end());
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : all_env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  // argv and envp point into args and all_env, which live until this call returns. pid_ is set
  // only when the spawn succeeds.
  if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's pipe ends so that reading out_ sees end of file once the child
  // exits. Closing in_ in close_input then gives the child end of file on its input.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (err_fd >= 0) close(err_fd);
  in_ = in_pipe[1];
  out_ = out_pipe[0];
}

host_process::~host_process() {
  close_input();
  // wait_exit clears pid_ when it reaps the child, even after a death by signal. The second pid_
  // check therefore sends SIGKILL only to a child still running after 30 s.
  if (pid_ > 0 && wait_exit(std::chrono::seconds(30)) == -1 && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
  if (!err_path_.empty()) unlink(err_path_.c_str());
}

void host_process::write_raw(const std::string& bytes) {
  size_t done = 0;
  while (in_ >= 0 && done < bytes.size()) {
    ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
    // A failed or zero-length write ends the loop, and the bytes not yet written are dropped
    // without notice.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void host_process::close_input() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

// Whole lines already in buffered_ are returned without touching the pipe. A poll time-out or
// interruption loops back to recompute the time left. A trailing partial line stays buffered for
// the next read.
bool host_process::read_line(std::string& line, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

// This can return fewer than count bytes. For example, with count 4 and only 2 bytes arriving
// before the deadline, it returns those 2 and leaves buffered_ empty.
std::string host_process::read_raw(size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buffered_.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) break;
    buffered_.append(buf, static_cast<size_t>(n));
  }
  std::string out = buffered_.substr(0, count);
  buffered_.erase(0, out.size());
  return out;
}

// The timeout covers the whole wait. Lines carrying another id are skipped, and one line that is
// not JSON ends the call with an error object.
json host_process::call(json request, std::chrono::milliseconds timeout) {
  const int64_t id = next_id_++;
  request["id"] = id;
  write_raw(request.dump() + "\n");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  while (read_line(line, deadline)) {
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded()) return json{{"error", "unreadable output: " + line}};
    if (j.contains("notification")) {
      notifications_.push_back({j["notification"]["topic"].get<std::string>(), j["notification"]["data"].get<std::string>()});
      continue;
    }
    if (j.contains("id") && j["id"] == id) return j;
  }
  return json{{"error", "no reply"}};
}

json host_process::invoke(const std::string& method, const std::vector<std::string>& args, int64_t object,
                          const std::string& interface_name) {
  json request{{"method", method}, {"args", args}, {"object", object}};
  if (!interface_name.empty()) request["interface"] = interface_name;
  json reply = call(request);
  // Any reply without an rv of 0, including the "no reply" error, comes back wrapped under
  // "failed". A success without "result" gives null.
  if (!reply.contains("rv") || reply["rv"] != 0) return json{{"failed", reply}};
  return reply.contains("result") ? reply["result"] : json();
}

bool host_process::poll_until(std::chrono::milliseconds timeout) {
  // The reply waits 30 s longer than the host polls, so the host's answer at its own deadline
  // still arrives.
  json reply = call(json{{"host", "poll_until"}, {"timeout_ms", timeout.count()}}, timeout + std::chrono::seconds(30));
  return reply.contains("result") && reply["result"]["notified"] == true;
}

std::vector<notification> host_process::take_notifications() {
  std::vector<notification> out;
  out.swap(notifications_);
  return out;
}

// Polls waitpid every 5 ms without blocking, so a child that never exits costs at most timeout.
int host_process::wait_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string host_process::error_output() const {
  std::ifstream in(err_path_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace rq_ffx_test
