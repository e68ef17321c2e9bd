/*
 * Wraps POSIX file descriptors in file_t, whose open, read, write, length and seek calls throw
 * boost::system::system_error built from errno, and builds whole-file helpers on it that catch
 * those errors and return false instead. Read and write loops retry on EINTR and keep going after
 * partial transfers. write_file_atomic works on raw descriptors instead of file_t: it creates
 * missing folders, writes to a temporary file beside the target, flushes it, renames it over the
 * target and then flushes the folder.
 */
#include "core/common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <string>

#include "core/common/text.h"

namespace Core_Common {

namespace {

// errno is read when the exception is built, so this must be called right after the failing system
// call, before anything else can change errno.
[[noreturn]] void throw_errno(const char* what) {
  throw boost::system::system_error(boost::system::error_code(errno, boost::system::system_category()), what);
}

std::string native(const std::wstring& path) { return wide_to_utf8(path); }

// Examples: "a/b/c" gives "a/b", "file" gives ".", "/x" gives "/", and "a/b/" gives "a/b".
std::string parent_folder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates every missing folder of the path with mode 0700 (existing ones are left as they are).
bool ensure_folder(const std::string& folder) {
  struct stat st{};
  // An existing path only answers whether it is a folder; a file of that name makes the call fail
  // and is never replaced.
  if (stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // Only a missing path is created; any other stat error, such as a denied permission, returns
  // false.
  if (errno != ENOENT) return false;
  std::string parent = parent_folder(folder);
  // The recursion stops at "/" or ".", whose parent is itself. For example, "/a/b" first ensures
  // "/a", which ensures "/", and stat finds that.
  if (parent != folder && !ensure_folder(parent)) return false;
  // EEXIST covers another process creating the folder between the stat and the mkdir.
  return mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

bool write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // A short write advances p by the count written, and the loop sends the rest.
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

file_t::~file_t() { close(); }

void file_t::open_read(const std::wstring& path) {
  // Closing first lets a file_t be reopened without leaking its earlier descriptor; if the new
  // open fails, the object is left closed.
  close();
  int fd = ::open(native(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno("file_t::open");
  fd_ = fd;
}

void file_t::open_write(const std::wstring& path) {
  close();
  // The program's own files are private to the user.
  int fd = ::open(native(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw_errno("file_t::open");
  fd_ = fd;
}

void file_t::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

size_t file_t::read(void* buffer, size_t count) {
  char* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::read(fd_, p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("file_t::read");
    }
    // A result shorter than count therefore means end of file; read errors throw instead.
    if (n == 0) break;  // end of file
    done += static_cast<size_t>(n);
  }
  return done;
}

void file_t::write(const void* buffer, size_t count) {
  if (!write_all(fd_, buffer, count)) throw_errno("file_t::write");
}

// The position is moved to the new length first, so later writes go at the new end; with 0,
// writing starts at offset 0 of the emptied file.
void file_t::set_length(uint64_t position) {
  if (::lseek(fd_, static_cast<off_t>(position), SEEK_SET) < 0) throw_errno("file_t::seek");
  if (::ftruncate(fd_, static_cast<off_t>(position)) != 0) throw_errno("file_t::set_length");
}

uint64_t file_t::get_length() {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) throw_errno("file_t::get_length");
  return static_cast<uint64_t>(st.st_size);
}

void file_t::seek_end() {
  if (::lseek(fd_, 0, SEEK_END) < 0) throw_errno("file_t::seek");
}

template <class Bytes>
static bool read_whole(const std::wstring& path, Bytes& out) {
  struct stat st{};
  // A missing file returns here with errno still set by stat, which is what the header promises to
  // callers.
  if (::stat(native(path).c_str(), &st) != 0) return false;  // errno is ENOENT for a missing file
  try {
    file_t f;
    f.open_read(path);
    uint64_t length = f.get_length();
    Bytes data(static_cast<size_t>(length), '\0');
    // An empty file skips the read, which would otherwise index an empty buffer.
    size_t got = length ? f.read(&data[0], data.size()) : 0;
    data.resize(got);  // the file may have shrunk since its length was read
    // out changes only on success; on failure the caller's buffer is left as it was.
    out.swap(data);
    return true;
  } catch (const boost::system::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool read_whole_file(const std::wstring& path, std::vector<char>& out) { return read_whole(path, out); }

bool read_whole_file(const std::wstring& path, std::string& out) { return read_whole(path, out); }

bool write_whole_file(const std::wstring& path, const void* data, size_t size, bool append) {
  try {
    file_t f;
    f.open_write(path);
    // open_write never truncates, so the mode decides here: append moves to the end, otherwise the
    // file is cut to zero length.
    if (append)
      f.seek_end();
    else
      f.set_length(0);
    f.write(data, size);
    return true;
  } catch (const boost::system::system_error&) {
    return false;
  }
}

bool write_file_atomic(const std::wstring& path, const void* data, size_t size) {
  const std::string target = native(path);
  if (target.empty()) return false;
  const std::string folder = parent_folder(target);
  if (!ensure_folder(folder)) return false;
  // mkstemp replaces the six X characters with unique ones; the file sits in the target's folder,
  // so the rename stays on one file system and swaps the file in one step.
  std::string temp = target + ".tmp-XXXXXX";
  int fd = ::mkstemp(&temp[0]);  // mode 0600
  if (fd < 0) return false;
  // Each step runs only if the previous one succeeded; the fsync puts the data on disk before the
  // name can point at it.
  bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, data, size) && ::fsync(fd) == 0;
  // The descriptor is closed even after a failure, and a failed close also fails the write.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    // unlink may overwrite errno, so the failing call's value is restored for the caller.
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    return false;
  }
  // Make the rename itself durable.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened is not an error here, because the rename has already succeeded.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace Core_Common
