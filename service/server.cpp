#include "service/server.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <sstream>

#include "service/frame.h"

namespace RavenquillService {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class service_server::session : public std::enable_shared_from_this<session> {
public:
  session(service_server& server, tcp::socket socket)
      : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()) {}

  void start() {
    buffer_.reserve(64 * 1024);
    read_more();
  }

private:
  void arm_idle_timer() {
    timer_.expires_after(std::chrono::seconds(server_.service_.config().idle_timeout_seconds));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->close();  // idle too long
    });
  }

  void read_more() {
    arm_idle_timer();
    const size_t old = buffer_.size();
    buffer_.resize(old + 64 * 1024);
    socket_.async_read_some(asio::buffer(buffer_.data() + old, buffer_.size() - old),
                            [self = shared_from_this(), old](const boost::system::error_code& ec, size_t n) {
                              self->on_read(ec, old, n);
                            });
  }

  void on_read(const boost::system::error_code& ec, size_t old, size_t n) {
    buffer_.resize(old + n);
    if (ec) {
      close();
      return;
    }
    bytes_in_ = buffer_.size();
    request_frame_t frame;
    size_t consumed = 0;
    switch (parse_request_frame(buffer_.data(), buffer_.size(), server_.service_.config().max_frame_bytes, frame,
                                consumed)) {
      case frame_state::need_more:
        read_more();
        return;
      case frame_state::too_large:
        log_line("-", "-", "FRAME_TOO_LARGE", 0);
        close();
        return;
      case frame_state::complete:
        break;
    }
    timer_.cancel();
    buffer_.clear();
    buffer_.shrink_to_fit();
    request_outcome_t outcome;
    const auto started = std::chrono::steady_clock::now();
    std::vector<char> reply = build_reply_frame(server_.service_.handle_payload(std::move(frame.payload), outcome));
    handling_ms_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    outcome_ = std::move(outcome);
    reply_ = std::move(reply);
    arm_idle_timer();
    asio::async_write(socket_, asio::buffer(reply_),
                      [self = shared_from_this()](const boost::system::error_code& wec, size_t) {
                        self->log_line(self->outcome_.user, self->outcome_.operation, self->outcome_.status,
                                       self->reply_.size());
                        if (wec) {
                          self->close();
                          return;
                        }
                        // One request per connection: the client drops the link after the reply.
                        boost::system::error_code ignored;
                        self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                        self->close();
                      });
  }

  void log_line(const std::string& user, const std::string& op, const std::string& status, size_t bytes_out) {
    if (!server_.logger_) return;
    std::ostringstream line;
    line.setf(std::ios::fixed);
    line.precision(1);
    line << "user=" << (user.empty() ? "-" : log_escape(user)) << " op=" << op << " status=" << status
         << " bytes_in=" << bytes_in_ << " bytes_out=" << bytes_out << " ms=" << handling_ms_;
    server_.logger_(line.str());
  }

  void close() {
    boost::system::error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
  }

  service_server& server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::vector<char> buffer_;
  std::vector<char> reply_;
  request_outcome_t outcome_;
  size_t bytes_in_ = 0;
  double handling_ms_ = 0;
};

service_server::service_server(bookmark_service& service, request_logger logger)
    : service_(service), logger_(std::move(logger)), acceptor_(io_) {}

service_server::~service_server() { stop(); }

bool service_server::listen(std::string& error) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(service_.config().address, ec);
  if (ec) {
    error = "invalid listen address: " + service_.config().address;
    return false;
  }
  tcp::endpoint endpoint(address, service_.config().port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on " + service_.config().address + ":" + std::to_string(service_.config().port) + ": " +
            ec.message();
    return false;
  }
  port_ = acceptor_.local_endpoint().port();
  accept_next();
  return true;
}

void service_server::accept_next() {
  // Each connection gets its own strand: its read, idle timer and write never run at once.
  acceptor_.async_accept(asio::make_strand(io_), [this](const boost::system::error_code& ec, tcp::socket socket) {
    if (!acceptor_.is_open()) return;
    if (!ec) std::make_shared<session>(*this, std::move(socket))->start();
    accept_next();
  });
}

void service_server::run() {
  int n = service_.config().threads;
  if (n <= 0) n = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (int i = 1; i < n; ++i) threads.emplace_back([this] { io_.run(); });
  io_.run();
  for (auto& t : threads) t.join();
}

void service_server::stop() {
  asio::post(io_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
  io_.stop();
}

}  // namespace RavenquillService
