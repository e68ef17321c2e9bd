#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it at the end
// (folders a test made read-only included).
#include <filesystem>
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

}  // namespace rq_test
