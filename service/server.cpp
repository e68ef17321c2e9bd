#include "service/server.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>

#include "core/wire_format/frame.h"
#include "service/messages.h"

namespace RavenquillService {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace Core_WireFormat;

class service_server::session : public std::enable_shared_from_this<session> {
public:
  session(service_server& server, tcp::socket socket)
      : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()) {
    boost::system::error_code ec;
    const tcp::endpoint peer = socket_.remote_endpoint(ec);
    address_ = ec ? std::string("-") : peer.address().to_string();
  }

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
    started_ = std::chrono::steady_clock::now();
    asio::post(server_.workers_, [self = shared_from_this(), payload = std::move(frame.payload)]() mutable {
      self->read_request(std::move(payload));
    });
  }

  // On a worker: open the payload, then either hold it for the sign-in limiter or handle it.
  void read_request(std::vector<char> payload) {
    auto request = std::make_shared<service_request_t>();
    service_reply_t failed;
    if (!server_.service_.read_payload(std::move(payload), *request, failed, outcome_)) {
      reply_ready(build_reply_payload(failed));
      return;
    }
    const std::chrono::milliseconds delay = server_.service_.signin_delay(*request, address_);
    if (delay.count() <= 0) {
      handle_request(*request);
      return;
    }
    // The wait runs on the connection's timer, not on a worker.
    outcome_.delay_ms = delay.count();
    asio::post(socket_.get_executor(), [self = shared_from_this(), request, delay] {
      self->timer_.expires_after(delay);
      self->timer_.async_wait([self, request](const boost::system::error_code& ec) {
        if (ec) {
          self->close();
          return;
        }
        asio::post(self->server_.workers_, [self, request] { self->handle_request(*request); });
      });
    });
  }

  // On a worker.
  void handle_request(const service_request_t& request) {
    reply_ready(build_reply_payload(server_.service_.handle_request(request, outcome_, address_)));
  }

  void reply_ready(const std::vector<char>& payload) {
    std::vector<char> frame = build_reply_frame(payload);
    handling_ms_ =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count();
    asio::post(socket_.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
      self->write_reply(std::move(frame));
    });
  }

  void write_reply(std::vector<char> frame) {
    reply_ = std::move(frame);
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
         << " bytes_in=" << bytes_in_ << " bytes_out=" << bytes_out << " ms=" << handling_ms_
         << " address=" << address_;
    if (outcome_.delay_ms > 0) line << " delay_ms=" << outcome_.delay_ms;
    if (!outcome_.note.empty()) line << " " << outcome_.note;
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
  std::string address_;
  std::chrono::steady_clock::time_point started_;
};

namespace {

size_t thread_count(int configured) {
  return configured > 0 ? static_cast<size_t>(configured) : std::max(2u, std::thread::hardware_concurrency());
}

}  // namespace

service_server::service_server(bookmark_service& service, request_logger logger)
    : service_(service),
      logger_(std::move(logger)),
      acceptor_(io_),
      workers_(thread_count(service.config().workers)) {}

service_server::~service_server() {
  stop();
  workers_.join();
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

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
  const size_t n = thread_count(service_.config().threads);
  std::vector<std::thread> threads;
  for (size_t i = 1; i < n; ++i) threads.emplace_back([this] { io_.run(); });
  io_.run();
  for (auto& t : threads) t.join();
  // Requests still on the workers finish before the caller tears the service down.
  workers_.join();
}

void service_server::stop() {
  // The close runs on an I/O thread like every other use of the acceptor; the I/O threads are
  // stopped only after it, so it is never skipped. Without running I/O threads nothing is using
  // the acceptor and it is closed here at once.
  if (io_.stopped()) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return;
  }
  asio::post(io_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    io_.stop();
  });
}

}  // namespace RavenquillService
