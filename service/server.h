#pragma once
// The TCP side of the service: one request frame in, one reply frame out, per connection. The I/O
// threads only read and write frames; opening a payload, the password hash and the database work
// run on a pool of workers, so one slow request never holds up the other connections.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <functional>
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

  // Binds the configured address and port (0 picks a free port). False with error set on failure.
  bool listen(std::string& error);
  uint16_t port() const { return port_; }

  // Runs the I/O threads until stop (blocks).
  void run();
  // In order: the listening socket is closed (no new connection is accepted), then the I/O threads
  // end, then run() waits for the requests the workers are handling. Safe from any thread, and
  // more than once.
  void stop();

private:
  class session;
  void accept_next();

  bookmark_service& service_;
  request_logger logger_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  // Declared after io_ so it ends first: a worker's last act may be posting to a connection.
  boost::asio::thread_pool workers_;
  uint16_t port_ = 0;
};

}  // namespace RavenquillService
