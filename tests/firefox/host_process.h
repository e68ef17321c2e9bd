#pragma once
// The host program as a child process with pipes, for tests: JSON-lines calls with replies and the
// notifications that arrived before them, or raw bytes in the native-messaging mode.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace rq_ffx_test {

struct notification {
  std::string topic;
  std::string data;
};

class host_process {
public:
  // env: extra "NAME=value" entries.
  host_process(const std::vector<std::string>& args, const std::vector<std::string>& env);
  ~host_process();
  host_process(const host_process&) = delete;
  host_process& operator=(const host_process&) = delete;

  bool running() const { return pid_ > 0; }

  // Sends one request line and returns its reply (an object with "error" on time-out).
  nlohmann::json call(nlohmann::json request, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Shorthands: a method of object 1 (or another object), its "result".
  nlohmann::json invoke(const std::string& method, const std::vector<std::string>& args = {}, int64_t object = 1,
                        const std::string& interface_name = "");
  // Polls (through the host) until a notification arrives or the time is up.
  bool poll_until(std::chrono::milliseconds timeout);

  // Notifications seen so far, taken off the list.
  std::vector<notification> take_notifications();

  void write_raw(const std::string& bytes);
  // Bytes on standard output until the time is up or count bytes are there.
  std::string read_raw(size_t count, std::chrono::milliseconds timeout);
  void close_input();
  // Waits for the exit; returns the exit status (-1 on a signal or time-out).
  int wait_exit(std::chrono::milliseconds timeout);
  std::string error_output() const;

private:
  bool read_line(std::string& line, std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string err_path_;
  std::string buffered_;
  std::vector<notification> notifications_;
  int64_t next_id_ = 1;
};

}  // namespace rq_ffx_test
