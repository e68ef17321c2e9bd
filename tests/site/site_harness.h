#pragma once
// The product web site program on a free loopback port, and a way to run outside tools (curl)
// against it.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rq_site_test {

std::string site_program();

class site_process {
public:
  // Runs ravenquill-site --port 0 --address 127.0.0.1 plus the extra arguments.
  explicit site_process(const std::vector<std::string>& extra_args = {});
  ~site_process();
  site_process(const site_process&) = delete;
  site_process& operator=(const site_process&) = delete;

  bool running() const { return pid_ > 0; }
  uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string output() const;  // the request log so far
  int stop();

private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string out_path_;
};

struct run_output {
  int code = -1;  // exit status, -1 when it did not run or end normally
  std::string out;
};
// Runs a program (no shell) and collects its standard output.
run_output run_capture(const std::vector<std::string>& args);

// A fresh temporary folder removed at the end.
class scratch_dir {
public:
  scratch_dir();
  ~scratch_dir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& bytes) const;

private:
  std::string path_;
};

}  // namespace rq_site_test
