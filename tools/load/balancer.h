/*
 * Starts HAProxy on a rewritten copy of the sample configuration and stops it when the object is
 * destroyed; free_port supplies the ports to put in place of the sample's three.
 */
#pragma once
// The load tools' balancer: HAProxy with the sample configuration (service/deploy/haproxy.cfg), its
// ports replaced by free ones.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace rq_load {

inline uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port stays zero, so bind lets the kernel choose a free port, which getsockname reads back
  // before the socket is closed.
  socklen_t n = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so text that already contains `from` is not
  // rewritten again, e.g. "8080" to "18080" happens once.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// HAProxy with the sample configuration, its ports replaced.
class balancer {
public:
  balancer(const rq_test::temp_dir& dir, uint16_t front, uint16_t one, uint16_t two) {
    std::ifstream in(std::string(RQ_SOURCE_DIR) + "/service/deploy/haproxy.cfg");
    std::stringstream s;
    s << in.rdbuf();
    std::string cfg = replace_all(s.str(), "127.0.0.1:8080", "127.0.0.1:" + std::to_string(front));
    cfg = replace_all(cfg, "127.0.0.1:8081", "127.0.0.1:" + std::to_string(one));
    cfg = replace_all(cfg, "127.0.0.1:8082", "127.0.0.1:" + std::to_string(two));
    const std::string path = dir.file("haproxy.cfg");
    std::ofstream(path) << cfg;
    // -db keeps HAProxy in the foreground, so pid_ is HAProxy itself, which the destructor's
    // SIGTERM and waitpid reach.
    std::vector<std::string> args{"/usr/sbin/haproxy", "-db", "-q", "-f", path};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // A failed spawn leaves pid_ at -1, so running() is false and the destructor signals nothing.
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~balancer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
};

}  // namespace rq_load
