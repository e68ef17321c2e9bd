#include "core/socket/socket.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/common/crash.h"
#include "core/common/memory.h"
#include "core/common/module_registry.h"
#include "core/common/threads.h"
#include "core/socket/socket_internal.h"

namespace Core_Socket {

namespace asio = boost::asio;
using boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

std::atomic<InterfaceSocketCallback*> g_callback{nullptr};
std::atomic<unsigned> g_idle_override_ms{0};

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
resolve_hook_t& resolve_hook() {
  static resolve_hook_t hook;
  return hook;
}


// Delay of a read or write retry: 1 to 49 microseconds.
std::chrono::microseconds retry_delay() {
  thread_local std::minstd_rand random(std::random_device{}());
  return std::chrono::microseconds(random() % 49 + 1);
}

class network_service;

}  // namespace

class service_connection;
using service_ptr = std::shared_ptr<service_connection>;

// One TCP client connection of the network service. Owned by shared pointers (the manager and
// every pending handler); every handler and posted operation takes the recursive mutex and does
// nothing once `closed`.
class service_connection final : public connection, public std::enable_shared_from_this<service_connection> {
public:
  service_connection(network_service& service, asio::io_context& io)
      : socket_(io), resolver_(io), read_retry_(io), write_retry_(io), idle_(io), service_(service) {}

  static void* operator new(size_t size) { return Core_Common::shared_object_pool<service_connection>::get().allocate(size); }
  static void operator delete(void* p, size_t size) {
    Core_Common::shared_object_pool<service_connection>::get().deallocate(p, size);
  }

  void start();
  void post_send() override;
  void post_close(bool graceful) override;
  void post_idle_timeout(unsigned milliseconds) override;
  void close_with_error(const error_code& code);

  std::recursive_mutex mutex_;
  unsigned idle_ms_ = 60000;
  Core_Wire::WireLinkLayer* link_ = nullptr;
  std::string host_;
  uint16_t port_ = 0;
  bool closed_ = false;

public:
  // The module's release frees the pool once no object is left.
  static void release_pool() { Core_Common::shared_object_pool<service_connection>::release(); }

private:
  Core_Wire::WireLinkLayer* link() {
    if (!link_) Core_Common::crash();
    return link_;
  }

  void connect_next(const error_code& last_error);
  void on_connect(const error_code& code);
  void arm_idle();
  void wait_idle();
  void stop_idle();
  void read_step();
  bool deliver(const error_code& code, size_t bytes, size_t asked);
  void start_write();
  void write_step();

  tcp::socket socket_;
  tcp::resolver resolver_;
  asio::steady_timer read_retry_, write_retry_, idle_;
  std::vector<tcp::endpoint> endpoints_;
  size_t next_endpoint_ = 0;
  network_service& service_;
  bool connected_ = false;
  bool writing_ = false;
  bool send_wanted_ = false;  // send asked for before the connection was up
  bool idle_waiting_ = false;
  unsigned idle_generation_ = 0;
  asio::steady_timer::time_point idle_deadline_;
  unsigned inline_reads_ = 0;  // reads done in a row without giving the service a turn
  bool more_waiting_ = false;  // the last read filled the buffer
  char buffer_[receive_buffer_size];
};

// Reads in a row on one connection before other handlers of the service get their turn.
constexpr unsigned max_inline_reads = 32;

namespace {

// The io_context, its thread(s), the set of live connections and the keep-alive timer that keeps
// the io_context from running out of work while no connection exists.
class network_service {
public:
  network_service() : keepalive_(io_) {}
  ~network_service() { stop(); }

  asio::io_context& io() { return io_; }

  // Refused once stop has begun, so stop's sweep sees every connection it must close.
  bool add_if_accepting(const service_ptr& c) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (stopping_) return false;
    connections_.insert(c);
    return true;
  }
  void remove(const service_ptr& c) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    connections_.erase(c);
  }
  size_t size() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return connections_.size();
  }

  void start(int thread_count) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (started_ || stopping_) return;
    started_ = true;
    arm_keepalive();
    if (thread_count < 1) thread_count = 1;
    for (int i = 0; i < thread_count; ++i) {
      threads_.emplace_back(new Core_Common::thread_basic);
      threads_.back()->start(
          [this] {
            pthread_setname_np(pthread_self(), "SocketThread");
            io_.run();
          },
          "SocketThread", Core_Common::thread_helper::normal);
    }
  }

  // Closes every connection and lets the service thread run out of work and end. Without a
  // running thread the connections are closed on the calling thread.
  void stop() {
    bool running;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      running = started_;
    }
    if (running) {
      asio::post(io_, [this] { close_all(); });
      for (auto& t : threads_) t->join();
      threads_.clear();
    } else {
      close_all();
    }
  }

  bool thread_running() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (auto& t : threads_)
      if (t->running()) return true;
    return false;
  }

private:
  void arm_keepalive() {
    keepalive_.expires_after(std::chrono::hours(48));
    keepalive_.async_wait([this](const error_code& code) {
      if (!code) arm_keepalive();
    });
  }

  void close_all() {
    std::set<service_ptr> all;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      all = connections_;
    }
    for (const service_ptr& c : all) {
      std::lock_guard<std::recursive_mutex> lock(c->mutex_);
      c->close_with_error(asio::error::operation_aborted);
    }
    keepalive_.cancel();
  }

  asio::io_context io_;
  asio::steady_timer keepalive_;
  std::recursive_mutex mutex_;
  std::set<service_ptr> connections_;
  std::vector<std::unique_ptr<Core_Common::thread_basic>> threads_;
  bool started_ = false;
  bool stopping_ = false;
};

std::unique_ptr<network_service>& service() {
  static std::unique_ptr<network_service> s;
  return s;
}

std::string& version_text() {
  static std::string text;
  return text;
}

}  // namespace

// --- connection -------------------------------------------------------------------------------

void service_connection::start() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (closed_) return;
  error_code code;
  asio::ip::address_v4 address = asio::ip::make_address_v4(host_, code);
  if (!code) {
    endpoints_.assign(1, tcp::endpoint(address, port_));
    connect_next(error_code());
    return;
  }
  resolve_hook_t hook;
  {
    std::lock_guard<std::mutex> hook_lock(hook_mutex());
    hook = resolve_hook();
  }
  if (hook) {
    code = error_code();
    endpoints_.clear();
    hook(host_, port_, endpoints_, code);
    if (!code && endpoints_.empty()) code = asio::error::host_not_found;
    if (code)
      close_with_error(code);
    else
      connect_next(error_code());
    return;
  }
  auto self = shared_from_this();
  resolver_.async_resolve(tcp::v4(), host_, std::to_string(port_),
                          [self](const error_code& code, tcp::resolver::results_type results) {
                            std::lock_guard<std::recursive_mutex> lock(self->mutex_);
                            if (self->closed_) return;
                            if (code) {
                              self->close_with_error(code);
                              return;
                            }
                            self->endpoints_.clear();
                            for (const auto& entry : results) self->endpoints_.push_back(entry.endpoint());
                            if (self->endpoints_.empty()) {
                              self->close_with_error(asio::error::host_not_found);
                              return;
                            }
                            self->connect_next(error_code());
                          });
}

void service_connection::connect_next(const error_code& last_error) {
  if (next_endpoint_ >= endpoints_.size()) {
    close_with_error(last_error ? last_error : error_code(asio::error::host_not_found));
    return;
  }
  error_code ignored;
  socket_.close(ignored);
  tcp::endpoint endpoint = endpoints_[next_endpoint_++];
  auto self = shared_from_this();
  socket_.async_connect(endpoint, [self](const error_code& code) {
    std::lock_guard<std::recursive_mutex> lock(self->mutex_);
    if (self->closed_) return;
    self->on_connect(code);
  });
}

void service_connection::on_connect(const error_code& code) {
  if (code) {
    connect_next(code);
    return;
  }
  error_code local_error, remote_error;
  tcp::endpoint local = socket_.local_endpoint(local_error);
  tcp::endpoint remote = socket_.remote_endpoint(remote_error);
  if (local_error || remote_error) {
    close_with_error(local_error ? local_error : remote_error);
    return;
  }
  connected_ = true;
  error_code ignored;
  socket_.non_blocking(true, ignored);  // for the reads done in place (read_step)
  auto ipv4 = [](const tcp::endpoint& e) -> uint32_t {
    if (!e.address().is_v4()) return 0;
    auto bytes = e.address().to_v4().to_bytes();  // already in network order
    uint32_t value;
    static_assert(sizeof(value) == sizeof(bytes), "IPv4 address size");
    std::memcpy(&value, bytes.data(), sizeof(value));
    return value;
  };
  callback().on_connected(this, link(), ipv4(local), local.port(), ipv4(remote), remote.port());
  if (closed_) return;
  read_step();
  if (!closed_ && send_wanted_) {
    send_wanted_ = false;
    start_write();
  }
}

// Moves the idle deadline to idle_ms_ from now. The timer itself is only started when none is
// waiting; on expiry it checks the deadline and waits again for the rest, so a busy connection
// does not re-arm a timer on every read and write.
void service_connection::arm_idle() {
  if (idle_ms_ == 0) {
    stop_idle();
    return;
  }
  idle_deadline_ = asio::steady_timer::clock_type::now() + std::chrono::milliseconds(idle_ms_);
  if (!idle_waiting_) wait_idle();
}

void service_connection::stop_idle() {
  ++idle_generation_;  // a completion still queued is stale
  idle_waiting_ = false;
  idle_.cancel();
}

void service_connection::wait_idle() {
  unsigned generation = ++idle_generation_;
  idle_waiting_ = true;
  idle_.expires_at(idle_deadline_);
  auto self = shared_from_this();
  idle_.async_wait([self, generation](const error_code& code) {
    std::lock_guard<std::recursive_mutex> lock(self->mutex_);
    if (self->closed_ || generation != self->idle_generation_) return;
    self->idle_waiting_ = false;
    if (code == asio::error::operation_aborted) return;
    if (code) {
      self->close_with_error(code);
      return;
    }
    if (self->idle_deadline_ > asio::steady_timer::clock_type::now()) {
      self->wait_idle();  // there was traffic since the timer was set
      return;
    }
    callback().on_idle(self.get(), self->link());
  });
}

void service_connection::read_step() {
  for (;;) {
    arm_idle();
    int64_t wanted = -1;
    callback().on_read_wanted(this, link(), wanted);
    if (closed_) return;
    auto self = shared_from_this();
    if (wanted == 0) {
      inline_reads_ = 0;
      callback().on_receive_idle(this, link());
      if (closed_) return;
      read_retry_.expires_after(retry_delay());
      read_retry_.async_wait([self](const error_code& code) {
        std::lock_guard<std::recursive_mutex> lock(self->mutex_);
        if (self->closed_ || code == asio::error::operation_aborted) return;
        if (code) {
          self->close_with_error(code);
          return;
        }
        self->read_step();
      });
      return;
    }
    size_t count = (wanted < 0 || wanted > static_cast<int64_t>(receive_buffer_size)) ? receive_buffer_size
                                                                                        : static_cast<size_t>(wanted);
    if (more_waiting_ && inline_reads_ < max_inline_reads) {
      // The last read filled the buffer, so more bytes are likely waiting: they are read here,
      // without a round trip through the service. The socket is non-blocking, so an empty one
      // answers would_block at once.
      error_code code;
      size_t bytes = socket_.read_some(asio::buffer(buffer_, count), code);
      if (code != asio::error::would_block && code != asio::error::try_again) {
        ++inline_reads_;
        if (!deliver(code, bytes, count)) return;
        continue;
      }
    }
    inline_reads_ = 0;  // other handlers of the service get their turn
    more_waiting_ = false;
    callback().on_receive_idle(this, link());
    if (closed_) return;
    socket_.async_read_some(asio::buffer(buffer_, count), [self, count](const error_code& code, size_t bytes) {
      std::lock_guard<std::recursive_mutex> lock(self->mutex_);
      if (self->closed_) return;
      if (self->deliver(code, bytes, count)) self->read_step();
    });
    return;
  }
}

// Hands a read's outcome on; false when the connection is closed afterwards.
bool service_connection::deliver(const error_code& code, size_t bytes, size_t asked) {
  more_waiting_ = !code && bytes == asked;
  if (code) {
    close_with_error(code);
    return false;
  }
  callback().on_received(this, link(), buffer_, bytes);
  return !closed_;
}

void service_connection::start_write() {
  if (closed_ || writing_) return;
  if (!connected_) {
    send_wanted_ = true;
    return;
  }
  writing_ = true;
  write_step();
}

void service_connection::write_step() {
  int64_t budget = -1;
  callback().on_send_wanted(this, link(), budget);
  if (closed_) return;
  auto self = shared_from_this();
  if (budget == 0) {
    write_retry_.expires_after(retry_delay());
    write_retry_.async_wait([self](const error_code& code) {
      std::lock_guard<std::recursive_mutex> lock(self->mutex_);
      if (self->closed_ || code == asio::error::operation_aborted) return;
      if (code) {
        self->close_with_error(code);
        return;
      }
      self->write_step();
    });
    return;
  }
  const char* data = nullptr;
  size_t length = budget < 0 ? SIZE_MAX : static_cast<size_t>(budget);
  callback().on_send_data(this, link(), data, length);
  if (closed_) return;
  if (!data || length == 0) {
    callback().on_sent(this, link(), 0);
    writing_ = false;
    return;
  }
  arm_idle();
  socket_.async_write_some(asio::buffer(data, length), [self](const error_code& code, size_t bytes) {
    std::lock_guard<std::recursive_mutex> lock(self->mutex_);
    if (self->closed_) return;
    if (code) {
      callback().on_sent(self.get(), self->link(), 0);
      self->close_with_error(code);
      return;
    }
    callback().on_sent(self.get(), self->link(), bytes);
    self->writing_ = false;
    if (!self->closed_) self->start_write();
  });
}

void service_connection::post_send() {
  auto self = shared_from_this();
  asio::post(socket_.get_executor(), [self] {
    std::lock_guard<std::recursive_mutex> lock(self->mutex_);
    self->start_write();
  });
}

void service_connection::post_close(bool graceful) {
  auto self = shared_from_this();
  asio::post(socket_.get_executor(), [self, graceful] {
    std::lock_guard<std::recursive_mutex> lock(self->mutex_);
    if (self->closed_) return;
    if (!graceful) {
      self->close_with_error(error_code());
      return;
    }
    error_code ignored;
    self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
    self->arm_idle();
  });
}

void service_connection::post_idle_timeout(unsigned milliseconds) {
  auto self = shared_from_this();
  asio::post(socket_.get_executor(), [self, milliseconds] {
    std::lock_guard<std::recursive_mutex> lock(self->mutex_);
    if (self->closed_) return;
    self->idle_ms_ = milliseconds;
    // A shorter time-out must not wait for a timer set for the longer one.
    self->stop_idle();
    if (milliseconds != 0 && self->connected_) self->arm_idle();
  });
}

// Called with the mutex held. The connection is marked closed before the link hears of it, so
// nothing the link does in on_closed can reach this connection again.
void service_connection::close_with_error(const error_code& code) {
  if (closed_) return;
  closed_ = true;
  auto self = shared_from_this();  // the manager may hold the last reference
  error_code ignored;
  socket_.close(ignored);
  resolver_.cancel();
  link();  // a connection always has its link until it is closed
  callback().on_closed(this, link_, code);
  link_ = nullptr;
  read_retry_.cancel();
  write_retry_.cancel();
  idle_.cancel();
  service_.remove(self);
}

// --- operations -------------------------------------------------------------------------------

namespace {

transport_kind& transport_setting() {
  static transport_kind kind = transport_kind::service;
  return kind;
}

// Decided at init from the setting and the environment; read by the operations afterwards.
std::atomic<bool> g_fallback_in_use{false};

transport_kind configured_transport() {
  const char* env = std::getenv("RAVENQUILL_TRANSPORT");
  if (env && std::strcmp(env, "fallback") == 0) return transport_kind::fallback;
  if (env && std::strcmp(env, "service") == 0) return transport_kind::service;
  return transport_setting();
}

}  // namespace

InterfaceSocketCallback& callback() {
  InterfaceSocketCallback* cb = g_callback.load();
  if (!cb) Core_Common::crash();
  return *cb;
}

resolve_hook_t current_resolve_hook() {
  std::lock_guard<std::mutex> lock(hook_mutex());
  return resolve_hook();
}

void set_socket_callback(InterfaceSocketCallback* cb) { g_callback = cb; }
InterfaceSocketCallback* socket_callback() { return g_callback.load(); }

void set_transport_setting(transport_kind kind) { transport_setting() = kind; }

transport_kind transport_in_use() {
  return g_fallback_in_use.load() ? transport_kind::fallback : transport_kind::service;
}

bool connect(Core_Wire::WireLinkLayer* owner, connection_ptr& out, const char* host, uint16_t port) {
  if (g_fallback_in_use.load()) return fallback::connect(owner, out, host, port);
  network_service* svc = service().get();
  if (!svc) return false;
  service_ptr c(new service_connection(*svc, svc->io()));
  c->idle_ms_ = default_idle_timeout_ms();
  c->link_ = owner;
  c->host_ = host ? host : "";
  c->port_ = port;
  out = c;
  if (!svc->add_if_accepting(c)) {
    // Stopped: the connection ends at once, as a connect that failed.
    std::lock_guard<std::recursive_mutex> lock(c->mutex_);
    c->close_with_error(asio::error::shut_down);
    return true;
  }
  asio::post(svc->io(), [c] { c->start(); });
  return true;
}

void send(const connection_ptr& c) {
  if (c) c->post_send();
}

void close(const connection_ptr& c, bool graceful) {
  if (c) c->post_close(graceful);
}

void set_idle_timeout(const connection_ptr& c, unsigned seconds) { set_idle_timeout_ms(c, seconds * 1000u); }

void set_idle_timeout_ms(const connection_ptr& c, unsigned milliseconds) {
  if (c) c->post_idle_timeout(milliseconds);
}

unsigned default_idle_timeout_ms() {
  unsigned override_ms = g_idle_override_ms.load();
  if (override_ms) return override_ms;
  int seconds = Core_Common::transport_config().idle_timeout_seconds;
  return seconds > 0 ? static_cast<unsigned>(seconds) * 1000u : 0u;
}

void set_idle_timeout_override_ms(unsigned milliseconds) { g_idle_override_ms = milliseconds; }

void set_resolve_hook(resolve_hook_t hook) {
  std::lock_guard<std::mutex> lock(hook_mutex());
  resolve_hook() = std::move(hook);
}

// --- module -----------------------------------------------------------------------------------

void socket_module_init() {
  // The socket start-up has nothing to do here; it always grants version 2.2.
  version_text() = " v2.2";
  Core_Common::set_crash_socket_text(version_text());
  service().reset();
  g_fallback_in_use = false;
  fallback::init();
  // Cleared below when the fallback serves; a re-init on the service sets them again.
  Core_Common::transport_config().tcp_async = true;
  Core_Common::transport_config().udp_async = true;
  if (configured_transport() == transport_kind::fallback) {
    // Chosen by the setting or the environment: served as if the service could not be created.
    Core_Common::transport_config().tcp_async = false;
    Core_Common::transport_config().udp_async = false;
    g_fallback_in_use = true;
    return;
  }
  try {
    service().reset(new network_service);
  } catch (const boost::system::system_error&) {
    // No asynchronous service: the fallback serves the same operations.
    Core_Common::transport_config().tcp_async = false;
    Core_Common::transport_config().udp_async = false;
    g_fallback_in_use = true;
  } catch (...) {
    throw 1;
  }
}

void socket_module_start() {
  if (g_fallback_in_use.load()) {
    fallback::start();
    return;
  }
  if (service() && Core_Common::transport_config().tcp_async)
    service()->start(Core_Common::transport_config().socket_threads);
}

void socket_module_stop() {
  if (g_fallback_in_use.load()) fallback::stop();
  if (service()) service()->stop();
}

void socket_module_release() {
  fallback::release();
  service().reset();
  version_text().clear();
  service_connection::release_pool();
  g_fallback_in_use = false;
}

void install_module_ops() {
  Core_Common::set_module_ops(Core_Common::MODULE_SOCKET,
                              {socket_module_init, socket_module_release, socket_module_start, socket_module_stop});
}

const std::string& winsock_version_text() { return version_text(); }

size_t live_connections() {
  if (g_fallback_in_use.load()) return fallback::live_connections();
  return service() ? service()->size() : 0;
}

bool service_thread_running() { return service() && service()->thread_running(); }

bool lookup_thread_running() { return fallback::lookup_thread_running(); }

bool dns_query_thread_running() { return fallback::dns_query_thread_running(); }

}  // namespace Core_Socket
