/*
 * Carries one-line requests from a second instance of the program to the running one over a Unix
 * stream socket. The server binds a non-blocking listening socket under a 0600 umask, and each
 * poll call drains the connections waiting then. For each one it checks the peer's user id, makes
 * the socket blocking, reads one line within a second, runs the handler and answers "here".
 * send_instance_request is the client side: it connects, writes the request and a newline, and
 * waits for the "here" line. make_address, read_line and write_all serve both sides.
 */
#include "tray/app/instance_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/common/text.h"
#include "platform/config_folder.h"

namespace Tray_App {
namespace {

bool make_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // sun_path must keep room for the terminating zero left by the memset, so a path of exactly
  // sizeof sun_path bytes is refused, as is an empty one.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  return true;
}

// Reads one line (without its end) until the deadline.
bool read_line(int fd, std::string& line, int timeout_ms) {
  line.clear();
  // The deadline is fixed once, so every poll in the loop shares a single time budget instead of
  // restarting it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char c;
    // One byte per read, so nothing after the newline is taken from the socket.
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    // The line may reach 257 characters; one more character makes the read fail instead of growing
    // without limit.
    if (line.size() > 256) return false;
    line += c;
  }
}

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string instance_socket_path() {
  const char* runtime = ::getenv("XDG_RUNTIME_DIR");
  // Only an absolute runtime folder is used; a relative or empty value falls through to the config
  // folder.
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/ravenquill.sock";
  const std::wstring folder = Platform::ensure_config_folder();
  if (folder.empty()) return std::string();
  return Core_Common::wide_to_utf8(folder) + "/instance.sock";
}

InstanceServer::~InstanceServer() { close(); }

bool InstanceServer::listen(const std::string& path) {
  close();
  sockaddr_un addr;
  if (!make_address(path, addr)) return false;
  // Non-blocking, so accept4 in poll returns at once when nobody is waiting.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  ::unlink(path.c_str());
  // Created 0600 from the start: no moment in which another user could connect.
  const mode_t old = ::umask(0177);
  const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  path_ = path;
  return true;
}

void InstanceServer::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(path_.c_str());
  path_.clear();
}

void InstanceServer::poll(const std::function<void(const std::string&)>& handler) {
  while (fd_ >= 0) {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;  // none waiting (EAGAIN) or an error: try again at the next tick
    ucred cred{};
    socklen_t len = sizeof cred;
    // A peer whose user id differs from ours, or whose credentials cannot be read, is closed
    // without reading its request.
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(c);
      continue;
    }
    // The accepted socket is made blocking, so the answer's send waits instead of failing with
    // EAGAIN.
    const int flags = ::fcntl(c, F_GETFL);
    ::fcntl(c, F_SETFL, flags & ~O_NONBLOCK);
    std::string line;
    if (read_line(c, line, 1000)) {
      handler(line);
      // The answer is sent after the handler returns, so a client that reads "here" knows its
      // request was handled.
      write_all(c, "here\n");
    }
    ::close(c);
  }
}

bool send_instance_request(const std::string& path, const std::string& request, int timeout_ms) {
  sockaddr_un addr;
  if (!make_address(path, addr)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  // A missing socket file or no listener makes connect fail, and the request gives false.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && write_all(fd, request + "\n")) {
    std::string answer;
    ok = read_line(fd, answer, timeout_ms) && answer == "here";
  }
  ::close(fd);
  return ok;
}

}  // namespace Tray_App
