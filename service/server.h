#pragma once
// The TCP side of the service: one request frame in, one reply frame out, per connection. The I/O
// threads only read and write frames; opening a payload and the database work run on a pool of
// workers, and password hashes on threads of their own, fewer than the processors: a hash never
// takes a worker, so however many sign-ins hash at once, a remembered one is answered at once.
// An optional metrics endpoint answers on its own loopback port.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/service.h"

namespace RavenquillService {

// One line per request: user, operation, status, bytes in and out, milliseconds, client address.
using request_logger = std::function<void(const std::string& line)>;

class service_server {
public:
  service_server(bookmark_service& service, request_logger logger);
  ~service_server();

  // Binds the configured address and port (0 picks a free port), and the metrics port on loopback
  // when configured. False with error set on failure.
  bool listen(std::string& error);
  uint16_t port() const { return port_; }
  uint16_t metrics_port() const { return metrics_port_; }

  // Runs the I/O threads until stop (blocks).
  void run();
  // In order: the listening socket is closed (no new connection is accepted), then the I/O threads
  // end, then run() waits for the requests the workers are handling. Safe from any thread, and
  // more than once.
  void stop();

private:
  class session;
  class metrics_session;
  void accept_next();
  void accept_metrics();
  // Password hashes in arrival order on the hashing threads.
  void hash(std::function<void()> job);
  void hash_thread();
  // Requests between their first worker step and their reply (a wait on the limiter excluded), so
  // run() returns only after they are done.
  void request_started();
  void request_ended();

  bookmark_service& service_;
  request_logger logger_;
  boost::asio::io_context io_;
  // Every use of the two listening sockets once run() has begun (an accept's completion and the
  // next accept, the close at stop) runs on this strand: on several I/O threads a close racing an
  // accept being started touches a socket another thread is tearing down.
  boost::asio::strand<boost::asio::io_context::executor_type> accept_strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::acceptor metrics_acceptor_;
  // Declared after io_ so it ends first: a worker's last act may be posting to a connection.
  boost::asio::thread_pool workers_;
  uint16_t port_ = 0;
  uint16_t metrics_port_ = 0;

  std::mutex hash_mutex_;
  std::condition_variable hash_ready_;
  std::deque<std::function<void()>> hash_jobs_;
  bool hash_stopping_ = false;
  std::vector<std::thread> hash_threads_;

  std::mutex flight_mutex_;
  std::condition_variable flight_done_;
  size_t in_flight_ = 0;
};

}  // namespace RavenquillService
