#pragma once
// The TCP side of the service: one request frame in, one reply frame out, per connection.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/service.h"

namespace RavenquillService {

// One line per request: user, operation, status, bytes in and out, milliseconds.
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
  void stop();

private:
  class session;
  void accept_next();

  bookmark_service& service_;
  request_logger logger_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
};

}  // namespace RavenquillService
