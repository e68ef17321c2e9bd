#pragma once
// A thin file handle and whole-file helpers. Errors of the handle throw boost::system::system_error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Core_Common {

class file_t {
public:
  file_t() = default;
  ~file_t();
  file_t(const file_t&) = delete;
  file_t& operator=(const file_t&) = delete;

  void open_read(const std::wstring& path);   // existing file only
  void open_write(const std::wstring& path);  // created when missing, not truncated
  void close();
  bool is_open() const { return fd_ >= 0; }

  size_t read(void* buffer, size_t count);
  void write(const void* buffer, size_t count);
  void set_length(uint64_t position);
  uint64_t get_length();
  void seek_end();

private:
  int fd_ = -1;
};

// Reads the whole file; false (errno = ENOENT) when it does not exist, false on other errors.
bool read_whole_file(const std::wstring& path, std::vector<char>& out);
bool read_whole_file(const std::wstring& path, std::string& out);
// Writes all bytes (truncating unless append); false on any error.
bool write_whole_file(const std::wstring& path, const void* data, size_t size, bool append);

// For files the program owns (settings, cache, notes, log): written to a temporary file in the same
// folder with mode 0600, flushed, then renamed over the target. The folder is created 0700 if missing.
bool write_file_atomic(const std::wstring& path, const void* data, size_t size);

}  // namespace Core_Common
