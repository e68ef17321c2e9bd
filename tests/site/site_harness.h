#pragma once
// The product web site program on a free loopback port, and a way to run outside tools (curl)
// against it.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/service_process.h"

namespace rq_site_test {

std::string site_program();

class site_process : public rq_test::listening_process {
public:
  // Runs ravenquill-site --port 0 --address 127.0.0.1 plus the extra arguments.
  explicit site_process(const std::vector<std::string>& extra_args = {});
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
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
