#pragma once
// A small TCP server on 127.0.0.1 for the transport tests, written on plain blocking POSIX sockets
// so it checks our stack independently of Boost.Asio. Each accepted connection runs the session
// function on a thread of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace rq_test {

inline void put_be32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

inline uint32_t get_be32(const char* p) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | uint32_t(u[3]);
}

// A reply frame: 4 bytes the client ignores, the payload length, the payload.
inline std::string reply_frame(const std::string& payload, uint32_t first = 0x01020304) {
  std::string out;
  put_be32(out, first);
  put_be32(out, static_cast<uint32_t>(payload.size()));
  out += payload;
  return out;
}

inline bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly n bytes; false on end of stream or error.
inline bool read_exact(int fd, std::string& out, size_t n) {
  size_t start = out.size();
  out.resize(start + n);
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::recv(fd, &out[start + done], n - done, 0);
    if (got <= 0) {
      out.resize(start + done);
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

struct request_frame {
  uint32_t value = 0;
  std::string payload;
  std::string tag;
  std::string raw;  // every byte of the frame as it came
};

// Reads one request frame; false when the stream ends first.
inline bool read_request(int fd, request_frame& frame) {
  std::string& raw = frame.raw;
  if (!read_exact(fd, raw, 8)) return false;
  frame.value = get_be32(raw.data());
  uint32_t length = get_be32(raw.data() + 4);
  if (!read_exact(fd, raw, length)) return false;
  frame.payload = raw.substr(8, length);
  if (!read_exact(fd, raw, 2)) return false;
  size_t tag_length = (size_t(static_cast<unsigned char>(raw[8 + length])) << 8) |
                      static_cast<unsigned char>(raw[9 + length]);
  if (!read_exact(fd, raw, tag_length)) return false;
  frame.tag = raw.substr(10 + length, tag_length);
  return true;
}

// Waits until the peer closes (recv gives 0 or an error); false on time-out.
inline bool wait_peer_closed(int fd, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buffer[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) return true;
    }
  }
  return false;
}

class loopback_server {
public:
  using session_fn = std::function<void(int fd)>;

  explicit loopback_server(session_fn session) : session_(std::move(session)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listen_fd_, 64) != 0)
      throw std::runtime_error("bind/listen");
    socklen_t length = sizeof(address);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~loopback_server() {
    stop_ = true;
    acceptor_.join();
    std::vector<std::thread> sessions;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sessions.swap(sessions_);
    }
    for (auto& t : sessions) t.join();
    ::close(listen_fd_);
  }

  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  std::vector<uint16_t> peer_ports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peer_ports_;
  }

  // Session functions should return when this is set.
  bool stopping() const { return stop_.load(); }

private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in peer{};
      socklen_t length = sizeof(peer);
      int fd = ::accept(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length);
      if (fd < 0) continue;
      ++accepted_;
      std::lock_guard<std::mutex> lock(mutex_);
      peer_ports_.push_back(ntohs(peer.sin_port));
      sessions_.emplace_back([this, fd] {
        session_(fd);
        ::close(fd);
      });
    }
  }

  session_fn session_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> sessions_;
  std::vector<uint16_t> peer_ports_;
};

// A port on 127.0.0.1 that refuses connections: bound, never listening, kept while it lives.
class refusing_port {
public:
  refusing_port() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) throw std::runtime_error("bind");
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~refusing_port() { ::close(fd_); }
  uint16_t port() const { return port_; }

private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Sleeps in the session until the server stops or the peer closes.
inline void hold_until_closed(const loopback_server& server, int fd) {
  char buffer[4096];
  while (!server.stopping()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0 && ::recv(fd, buffer, sizeof(buffer), 0) <= 0) return;
  }
}

}  // namespace rq_test
