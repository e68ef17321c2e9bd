/*
 * Serves the sync protocol over TCP with Boost.Asio. Each accepted connection becomes a session
 * that reads one request frame on its own strand and hands the payload to the workers pool. It may
 * then wait out a sign-in delay on its timer and send a password hash to dedicated hash threads,
 * before writing one reply frame back on its strand and closing. in_flight_ counts requests from a
 * complete frame until their reply is handed back to the strand, and run() waits for it to reach
 * zero. A loopback acceptor serves metrics scrapes, and both acceptors share accept_strand_ with
 * stop().
 */
#include "service/server.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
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
    // remote_endpoint fails if the peer has already gone; the address is then logged as "-".
    const tcp::endpoint peer = socket_.remote_endpoint(ec);
    address_ = ec ? std::string("-") : peer.address().to_string();
  }

  void start() {
    buffer_.reserve(64 * 1024);
    read_more();
  }

private:
  void arm_idle_timer() {
    // Setting a new expiry cancels any wait still pending; that handler sees an error and leaves
    // the connection open. Only a wait that runs its full idle_timeout_seconds closes it, and its
    // shared_ptr keeps the session alive until then.
    timer_.expires_after(std::chrono::seconds(server_.service_.config().idle_timeout_seconds));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->close();  // idle too long
    });
  }

  void read_more() {
    arm_idle_timer();
    const size_t old = buffer_.size();
    // The buffer grows by 64 KB per read, and old is captured so on_read can cut it back to what
    // arrived: with 100 bytes held it grows to 65,636, and a 200-byte read trims it to 300.
    buffer_.resize(old + 64 * 1024);
    socket_.async_read_some(asio::buffer(buffer_.data() + old, buffer_.size() - old),
                            [self = shared_from_this(), old](const boost::system::error_code& ec, size_t n) {
                              self->on_read(ec, old, n);
                            });
  }

  void on_read(const boost::system::error_code& ec, size_t old, size_t n) {
    // Trimmed before the error check, so the buffer never keeps the unfilled tail, even on the
    // closing path.
    buffer_.resize(old + n);
    if (ec) {
      close();
      return;
    }
    bytes_in_ = buffer_.size();
    request_frame_t frame;
    size_t consumed = 0;
    // The whole accumulated buffer is parsed again after each read; max_frame_bytes bounds the
    // frame size the parser accepts before it reports too_large.
    switch (parse_request_frame(buffer_.data(), buffer_.size(), server_.service_.config().max_frame_bytes, frame,
                                consumed)) {
      case frame_state::need_more:
        read_more();
        return;
      case frame_state::too_large:
        // No request was read, so the log and metrics show "-" for user and operation, and
        // handling_ms_ is still 0.
        log_line("-", "-", "FRAME_TOO_LARGE", 0);
        close();
        return;
      case frame_state::complete:
        break;
    }
    // From here the connection has no idle limit until write_reply arms the timer again. The read
    // buffer is no longer needed, so its memory is released.
    timer_.cancel();
    buffer_.clear();
    buffer_.shrink_to_fit();
    started_ = std::chrono::steady_clock::now();
    // Counted as in flight before the post, so run() cannot finish while the worker job is still
    // queued.
    server_.request_started();
    asio::post(server_.workers_, [self = shared_from_this(), payload = std::move(frame.payload)]() mutable {
      self->read_request(std::move(payload));
    });
  }

  // On a worker: open the payload, then either hold it for the sign-in limiter or handle it.
  void read_request(std::vector<char> payload) {
    auto request = std::make_shared<service_request_t>();
    service_reply_t failed;
    // When reading fails, read_payload fills failed and outcome_, and that reply goes straight out
    // without a sign-in delay.
    if (!server_.service_.read_payload(std::move(payload), *request, failed, outcome_)) {
      reply_ready(build_reply_payload(failed));
      return;
    }
    const std::chrono::milliseconds delay = server_.service_.signin_delay(*request, address_, &outcome_);
    if (delay.count() <= 0) {
      handle_request(request);
      return;
    }
    // The wait runs on the connection's timer, not on a worker, and does not hold up run()'s end.
    outcome_.delay_ms = delay.count();
    // The request is counted again by request_started only when the timer fires. A cancelled wait,
    // which is what close causes, ends the connection without handling the request.
    server_.request_ended();
    // Posted to the session's strand, where every other use of timer_ runs, so the worker never
    // touches the timer alongside them.
    asio::post(socket_.get_executor(), [self = shared_from_this(), request, delay] {
      self->timer_.expires_after(delay);
      self->timer_.async_wait([self, request](const boost::system::error_code& ec) {
        if (ec) {
          self->close();
          return;
        }
        self->server_.request_started();
        asio::post(self->server_.workers_, [self, request] { self->handle_request(request); });
      });
    });
  }

  // On a worker: the account's read; a password hash goes to the hashing threads and the rest
  // comes back to a worker.
  void handle_request(const std::shared_ptr<service_request_t>& request) {
    // signin is shared because it travels to a hash thread and back to a worker, outliving this
    // call.
    auto signin = std::make_shared<signin_t>(server_.service_.begin_request(*request, outcome_));
    if (signin->next != signin_t::next_t::hash) {
      finish_request(*request, *signin);
      return;
    }
    service_metrics& metrics = server_.service_.metrics();
    // hash_queued is counted before queueing, and hash_started moves the job from queued to
    // running, so hashes_in_flight includes jobs still waiting for a thread.
    metrics.hash_queued();
    server_.hash([self = shared_from_this(), request, signin, &metrics] {
      metrics.hash_started();
      bookmark_service::check_password(*request, *signin);
      metrics.hash_finished();
      asio::post(self->server_.workers_, [self, request, signin] { self->finish_request(*request, *signin); });
    });
  }

  // On a worker.
  void finish_request(const service_request_t& request, signin_t& signin) {
    // answered means begin_request or the password check already produced the reply, so the
    // service's finish_request is skipped.
    if (signin.next == signin_t::next_t::answered) {
      reply_ready(build_reply_payload(signin.reply));
      return;
    }
    reply_ready(build_reply_payload(server_.service_.finish_request(request, signin, outcome_, address_)));
  }

  void reply_ready(const std::vector<char>& payload) {
    std::vector<char> frame = build_reply_frame(payload);
    // handling_ms_ is fixed before the write, so the logged time covers handling but not sending.
    handling_ms_ =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count();
    asio::post(socket_.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
      self->write_reply(std::move(frame));
    });
    // The request leaves the in-flight count once its write has been queued on the strand.
    server_.request_ended();
  }

  void write_reply(std::vector<char> frame) {
    // reply_ keeps the bytes alive for the whole async_write, and the idle timer armed again here
    // limits how long a slow reader can hold the write open.
    reply_ = std::move(frame);
    arm_idle_timer();
    asio::async_write(socket_, asio::buffer(reply_),
                      [self = shared_from_this()](const boost::system::error_code& wec, size_t) {
                        // Logged whether or not the write succeeded; bytes_out is the size of the
                        // queued frame.
                        self->log_line(self->outcome_.user, self->outcome_.operation, self->outcome_.status,
                                       self->reply_.size());
                        if (wec) {
                          self->close();
                          return;
                        }
                        // One request per connection: the client drops the link after the reply.
                        boost::system::error_code ignored;
                        // shutdown_send marks the reply complete to the peer before the close. Its
                        // error is ignored because the connection ends either way.
                        self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                        self->close();
                      });
  }

  void log_line(const std::string& user, const std::string& op, const std::string& status, size_t bytes_out) {
    // Every logged request is also recorded in the metrics, in seconds, even when no logger is
    // set.
    server_.service_.metrics().request_done(op, status, handling_ms_ / 1000.0);
    if (!server_.logger_) return;
    std::ostringstream line;
    line.setf(std::ios::fixed);
    line.precision(1);
    // Only the user name goes through log_escape; operation, status and address are written
    // unchanged.
    line << "user=" << (user.empty() ? "-" : log_escape(user)) << " op=" << op << " status=" << status
         << " bytes_in=" << bytes_in_ << " bytes_out=" << bytes_out << " ms=" << handling_ms_
         << " address=" << address_;
    if (outcome_.delay_ms > 0) line << " delay_ms=" << outcome_.delay_ms;
    if (!outcome_.note.empty()) line << " " << outcome_.note;
    server_.logger_(line.str());
  }

  void close() {
    boost::system::error_code ignored;
    // Cancelling the timer and closing the socket make every pending handler finish with an error.
    // Each one then drops its shared_ptr, and the session is destroyed after the last returns.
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

// One scrape of the metrics endpoint: a request head in (at most 8 KB, within 10 s), the exposition
// or 404 out, then the connection is closed.
class service_server::metrics_session : public std::enable_shared_from_this<metrics_session> {
public:
  metrics_session(service_server& server, tcp::socket socket)
      : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()), head_(8192) {}

  void start() {
    timer_.expires_after(std::chrono::seconds(10));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->close();
    });
    asio::async_read_until(socket_, head_, "\r\n\r\n",
                           [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                             if (ec) {
                               self->close();
                               return;
                             }
                             self->answer();
                           });
  }

private:
  void answer() {
    std::string line;
    std::istream in(&head_);
    std::getline(in, line);
    // rfind at position 0 is a prefix test, and the trailing space keeps the path exact: "GET
    // /metrics HTTP/1.1" is a scrape, while "GET /metricsx" gets 404.
    const bool scrape = line.rfind("GET /metrics ", 0) == 0 || line.rfind("GET / ", 0) == 0;
    const std::string body = scrape ? server_.service_.metrics().render() : std::string("not found\n");
    reply_ = std::string("HTTP/1.1 ") + (scrape ? "200 OK" : "404 Not Found") +
             "\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    // Write errors are ignored, because the connection closes either way.
    asio::async_write(socket_, asio::buffer(reply_), [self = shared_from_this()](const boost::system::error_code&, size_t) {
      boost::system::error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
      self->close();
    });
  }

  void close() {
    boost::system::error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
  }

  service_server& server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  asio::streambuf head_;
  std::string reply_;
};

namespace {

size_t thread_count(int configured) {
  // hardware_concurrency may return 0, so without a configured count the pool never drops below 2
  // threads: 8 processors give 8, and an unknown count gives 2.
  return configured > 0 ? static_cast<size_t>(configured) : std::max(2u, std::thread::hardware_concurrency());
}

size_t hash_thread_count(int configured) {
  if (configured > 0) return static_cast<size_t>(configured);
  const unsigned processors = std::thread::hardware_concurrency();
  // One processor is left free: 8 processors give 7 hash threads, and 1 processor or an unknown
  // count gives 1.
  return processors > 1 ? processors - 1 : 1;
}

}  // namespace

service_server::service_server(bookmark_service& service, request_logger logger)
    : service_(service),
      logger_(std::move(logger)),
      accept_strand_(asio::make_strand(io_)),
      acceptor_(accept_strand_),
      metrics_acceptor_(accept_strand_),
      workers_(thread_count(service.config().workers)) {
  // Hash threads start with the server, before listen or run, and wait on hash_ready_ until jobs
  // arrive.
  for (size_t i = hash_thread_count(service.config().hash_threads); i > 0; --i)
    hash_threads_.emplace_back([this] { hash_thread(); });
}

service_server::~service_server() {
  // Hash threads are stopped and joined before the workers, because a finished hash job posts its
  // follow-up to workers_.
  stop();
  {
    std::lock_guard<std::mutex> lock(hash_mutex_);
    hash_stopping_ = true;
  }
  hash_ready_.notify_all();
  for (auto& t : hash_threads_) t.join();
  workers_.join();
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  metrics_acceptor_.close(ignored);
}

void service_server::hash(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(hash_mutex_);
    hash_jobs_.push_back(std::move(job));
  }
  hash_ready_.notify_one();
}

void service_server::hash_thread() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(hash_mutex_);
      // The predicate covers spurious wakeups and a notify sent before this thread began waiting.
      hash_ready_.wait(lock, [this] { return hash_stopping_ || !hash_jobs_.empty(); });
      // Jobs still queued at the end run: each one's request is waited for by run().
      if (hash_jobs_.empty()) return;
      job = std::move(hash_jobs_.front());
      hash_jobs_.pop_front();
    }
    job();
  }
}

void service_server::request_started() {
  std::lock_guard<std::mutex> lock(flight_mutex_);
  ++in_flight_;
}

void service_server::request_ended() {
  std::lock_guard<std::mutex> lock(flight_mutex_);
  // Notifies only when the count reaches zero, the single state run() waits for.
  if (--in_flight_ == 0) flight_done_.notify_all();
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
  // Read back so that a configured port of 0 reports the port the system chose.
  port_ = acceptor_.local_endpoint().port();
  // A negative metrics_port turns the endpoint off; 0 takes any free port, which is read back into
  // metrics_port_.
  if (service_.config().metrics_port >= 0) {
    // Loopback only, whatever the service's own address: the figures are for this machine's scraper.
    tcp::endpoint metrics(asio::ip::address_v4::loopback(), static_cast<uint16_t>(service_.config().metrics_port));
    metrics_acceptor_.open(metrics.protocol(), ec);
    if (!ec) metrics_acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) metrics_acceptor_.bind(metrics, ec);
    if (!ec) metrics_acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      error = "cannot listen on 127.0.0.1:" + std::to_string(service_.config().metrics_port) + " for metrics: " +
              ec.message();
      // The main acceptor is closed too, so a failed listen leaves nothing listening.
      acceptor_.close(ec);
      return false;
    }
    metrics_port_ = metrics_acceptor_.local_endpoint().port();
    accept_metrics();
  }
  accept_next();
  return true;
}

void service_server::accept_metrics() {
  metrics_acceptor_.async_accept(asio::make_strand(io_), [this](const boost::system::error_code& ec, tcp::socket socket) {
    // After a close, the pending accept completes with an error and this check ends the loop
    // instead of queueing another. Any other accept error skips that connection and accepts again.
    if (!metrics_acceptor_.is_open()) return;
    if (!ec) std::make_shared<metrics_session>(*this, std::move(socket))->start();
    accept_metrics();
  });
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
  // The calling thread is one of the n I/O threads, so n−1 extra threads are started.
  const size_t n = thread_count(service_.config().threads);
  std::vector<std::thread> threads;
  for (size_t i = 1; i < n; ++i) threads.emplace_back([this] { io_.run(); });
  io_.run();
  for (auto& t : threads) t.join();
  // Requests still on the workers or hashing finish before the caller tears the service down.
  {
    std::unique_lock<std::mutex> lock(flight_mutex_);
    flight_done_.wait(lock, [this] { return in_flight_ == 0; });
  }
  // workers_ is joined only after the count reaches zero, so the jobs that brought it there can
  // finish first.
  workers_.join();
}

void service_server::stop() {
  // The close runs on the acceptors' strand like every other use of them; the I/O threads are
  // stopped only after it, so it is never skipped. Without running I/O threads nothing is using
  // the acceptors and they are closed here at once.
  if (io_.stopped()) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    metrics_acceptor_.close(ignored);
    return;
  }
  asio::post(accept_strand_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    metrics_acceptor_.close(ignored);
    io_.stop();
  });
}

}  // namespace RavenquillService
