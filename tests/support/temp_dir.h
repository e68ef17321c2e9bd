#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it at the end
// (folders a test made read-only included).
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace rq_test {

class temp_dir {
public:
  temp_dir();  // throws std::runtime_error when no folder can be made
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of a name inside the folder.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
  std::filesystem::path path_;
};

// Writes a file whole (its folder made when missing).
inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::error_code ec;
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file's bytes; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a command through the shell; returns its standard output. Used only with fixed texts and
// paths made by the test.
inline std::string run_capture(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  const int st = ::pclose(p);
  if (status != nullptr) *status = st;
  return out;
}

}  // namespace rq_test
