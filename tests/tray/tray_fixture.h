#pragma once
// A fresh config folder per test ($XDG_CONFIG_HOME pointed at a temporary folder), environment
// variables restored afterwards, and small file helpers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace rq_tray_test {

// Sets or unsets environment variables for one test and puts the old values back.
class ScopedEnv {
public:
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = ::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

class ConfigFolderTest : public ::testing::Test {
protected:
  ConfigFolderTest() {
    char templ[] = "/tmp/rq-tray-XXXXXX";
    if (char* made = ::mkdtemp(templ)) root_ = made;
    env_.set("XDG_CONFIG_HOME", root_.string());
  }
  ~ConfigFolderTest() override {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  std::filesystem::path config() const { return root_ / "Ravenquill"; }
  const std::filesystem::path& root() const { return root_; }

  std::filesystem::path root_;
  ScopedEnv env_;
};

// The file and command helpers of the test-support library.
using rq_test::read_text;
using rq_test::run_capture;
using rq_test::write_text;

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace rq_tray_test
