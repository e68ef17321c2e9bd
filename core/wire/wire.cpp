/*
 * Connects link objects between the socket module, whose callbacks run on the service thread, and
 * protocol callbacks, which run on the GUI thread through the message queue. wire_connect creates
 * a link and queues it in the pool, and pump_connects starts queued connects once the limits
 * allow, both right away and from a 200 ms timer. On the service thread, received bytes go into
 * the link's receive_queue; handle_data then hands them to the protocol. Protocol output goes into
 * send_queue, where on_send_data pulls it and on_sent drops it. Every close ends in handle_closed,
 * which settles the counters, delivers leftover bytes, detaches the owner and frees the link. A
 * process-wide state holds the pool, the counters and the live-link set; wire_module_init creates
 * it and wire_module_release tears it down.
 */
#include "core/wire/wire.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/asio/error.hpp>

#include "core/common/clock.h"
#include "core/common/crash.h"
#include "core/common/memory.h"
#include "core/common/message_queue.h"
#include "core/common/module_registry.h"
#include "core/common/timer_queue.h"
#include "core/wire/byte_queue.h"

namespace Core_Wire {

using boost::system::error_code;

namespace {

class traffic_meter {
public:
  // Counts the estimate from traffic_estimate, not the raw byte count; being atomic, it takes
  // service-thread adds without the counters mutex.
  void add(uint64_t n) { total_ += traffic_estimate(n); }
  uint64_t total() const { return total_.load(); }

private:
  std::atomic<uint64_t> total_{0};
};

// values is read and written only under mutex, through adjust and wire_counters; the two meters
// are atomic and live outside it.
struct layer_counters_t {
  std::mutex mutex;
  wire_counters_t values;
  traffic_meter received, sent;
  // Connect limits: 0 means none (nothing in this system sets them).
  int64_t max_connects = 0;
  int64_t min_connect_interval_ms = 0;
};

// Set by set_socket_func; socket_func crashes while it is null.
InterfaceSocketFunc* g_socket_func = nullptr;
// Indexed by a link's protocol number; slot 0 stays empty because protocol 0 marks a link whose
// protocol is not yet recognized.
InterfaceWireCallback* g_protocols[protocol_table_size] = {};

}  // namespace

class WireLinkLayer {
public:
  // Every link is allocated and freed through the shared object pool for this type.
  static void* operator new(size_t size) { return Core_Common::shared_object_pool<WireLinkLayer>::get().allocate(size); }
  static void operator delete(void* p, size_t size) {
    Core_Common::shared_object_pool<WireLinkLayer>::get().deallocate(p, size);
  }

  // The link's address tags every message posted for it, so free_link can drop them all with one
  // remove_messages.
  const void* key() const { return this; }

  std::recursive_mutex mutex;  // guards the connection handle and the addresses
  Core_Common::coalescing_poster data_poster;  // schedules handle_data
  Core_Common::coalescing_poster send_poster;  // schedules the sender kick
  // Index into g_protocols; handle_data recognizes a protocol only while this is 0.
  uint8_t protocol = 0;
  // The owner given to wire_connect; public calls must pass the same value (check_owner), and it
  // is cleared once the owner is detached or disconnects.
  void* handle = nullptr;
  Core_Socket::connection_ptr connection;
  // Once set, received data and drained events no longer reach the protocol; with close_after_send
  // also set, the link closes gracefully when send_queue empties.
  bool closing = false;
  bool close_after_send = false;
  byte_queue receive_queue, send_queue;
  traffic_meter receive_meter, send_meter;
  std::string host;
  uint16_t port = 0;
  link_addresses_t addresses;
  uint8_t link_class = 0;
  bool incoming = false;
  // pending means queued in the pool, connecting means a connect was started and not yet reported;
  // handle_closed uses them to pick which counters to undo.
  bool pending = false;
  bool connecting = false;
  bool data_unposted = false;  // bytes received that no queued handle_data covers yet (socket thread)

  // The module's release frees the pool once no object is left.
  static void release_pool() { Core_Common::shared_object_pool<WireLinkLayer>::release(); }
};

class WireLinkPool {
public:
  std::recursive_mutex mutex;
  Core_Common::timestamp_manual last_connect;
  Core_Common::timer_handle timer = nullptr;
  // Links waiting for pump_connects in start order; priority connects go to the front.
  // last_connect times the minimum interval.
  std::deque<WireLinkLayer*> pending;
};

namespace {

struct wire_state_t {
  WireLinkPool pool;
  layer_counters_t counters;
  std::set<WireLinkLayer*> links;  // every live link, GUI thread only
  int enable_wire_socket_thread = 0;
};

// Null before wire_module_init and after wire_module_release, which is why most helpers test it
// first.
std::unique_ptr<wire_state_t>& state() {
  static std::unique_ptr<wire_state_t> s;
  return s;
}

// Crashes rather than touching counters of a module that is not initialized.
layer_counters_t& counters() {
  if (!state()) Core_Common::crash();
  return state()->counters;
}

// Adds delta to the counter picked by the member pointer, e.g. adjust(&wire_counters_t::pending,
// -1), under the mutex shared by both threads.
void adjust(int64_t wire_counters_t::*field, int64_t delta) {
  layer_counters_t& c = counters();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.values.*field += delta;
}

InterfaceSocketFunc& socket_func() {
  if (!g_socket_func) Core_Common::crash();
  return *g_socket_func;
}

// Null for protocol 0 or an out-of-range index, so callers skip protocol calls on unrecognized
// links.
InterfaceWireCallback* link_protocol(WireLinkLayer* link) {
  return link->protocol > 0 && link->protocol < protocol_table_size ? g_protocols[link->protocol] : nullptr;
}

// Throws false when the link is null or belongs to another owner.
void check_owner(WireLinkLayer* link, void* owner) {
  if (!link || link->handle != owner) throw false;
}

// Crashes when a socket event names a connection other than the one stored on the link.
void check_connection(WireLinkLayer* link, Core_Socket::connection* c) {
  std::lock_guard<std::recursive_mutex> lock(link->mutex);
  if (link->connection.get() != c) Core_Common::crash();
}

void handle_data(WireLinkLayer* link);
void handle_closed(WireLinkLayer* link, const error_code& code);

// Takes still-queued bytes out of buffered_bytes: 300 unread received and 200 unsent bytes lower
// it by 500.
void free_link(WireLinkLayer* link) {
  if (state()) state()->links.erase(link);
  Core_Common::remove_messages(link->key());
  size_t queued = link->receive_queue.size() + link->send_queue.size();
  if (queued && state()) adjust(&wire_counters_t::buffered_bytes, -static_cast<int64_t>(queued));
  if (state()) adjust(&wire_counters_t::live_links, -1);
  delete link;  // the posters remove their own queued calls
}

// Copies the handle under the lock and calls close outside it; a link with no connection is left
// as is.
void close_link(WireLinkLayer* link, bool graceful) {
  Core_Socket::connection_ptr c;
  {
    std::lock_guard<std::recursive_mutex> lock(link->mutex);
    c = link->connection;
  }
  if (c) socket_func().close(c, graceful);
}

// Coalesced, so several sends before the poster runs start one send; skipped while queued or
// connecting, and handle_connected kicks again.
void kick_send(WireLinkLayer* link) {
  link->send_poster.post([link] {
    if (link->pending || link->connecting) return;
    Core_Socket::connection_ptr c;
    {
      std::lock_guard<std::recursive_mutex> lock(link->mutex);
      c = link->connection;
    }
    if (c) socket_func().send(c);
  });
}

// Runs once per link: handle is cleared afterwards, so later calls return early; the owner is
// detached even when no protocol was recognized.
void call_detached(WireLinkLayer* link, const error_code& code) {
  if (!link->handle) return;
  InterfaceWireCallback* p = link_protocol(link);
  if (p)
    p->detached(link, link->handle, code);
  link->handle = nullptr;
}

// Crashes if the link was not connecting; a link closed meanwhile is counted as established but
// not announced.
void handle_connected(WireLinkLayer* link) {
  if (!link->connecting || link->pending) Core_Common::crash();
  link->connecting = false;
  adjust(&wire_counters_t::connects_under_way, -1);
  adjust(&wire_counters_t::established, 1);
  if (link->closing) return;
  InterfaceWireCallback* p = link_protocol(link);
  if (p && link->handle) p->link_connected(link, link->handle);
  kick_send(link);
}

void handle_data(WireLinkLayer* link) {
  if (link->closing || link->close_after_send) return;
  const char* data = nullptr;
  size_t length = 0, fresh = 0;
  link->receive_queue.take(data, length, fresh);
  // consume(0) ends the hand-out, so the socket side may again grow or slide the block.
  if (length == 0) {
    link->receive_queue.consume(0);
    return;
  }
  // The first protocol whose recognize accepts the bytes owns the link; if none does, the bytes
  // stay queued and are offered again with whatever arrives next.
  if (link->protocol == 0) {
    for (uint8_t i = 1; i < protocol_table_size; ++i) {
      InterfaceWireCallback* candidate = g_protocols[i];
      if (candidate && candidate->recognize(data, length, link->addresses)) {
        link->protocol = i;
        candidate->attach(link, link->handle);
        break;
      }
    }
  }
  InterfaceWireCallback* p = link_protocol(link);
  int64_t answer = 0;
  int64_t total = 0;
  if (p && link->handle) {
    p->link_received(link, link->handle, data, length, fresh, answer);
    // answer is how many bytes the protocol used, 0 to wait for more, or a drop code; anything
    // below drop_link_after_send or past the unconsumed rest crashes. With 100 bytes, answers 40
    // then 60 give total 100; 40 then 0 leave 60 queued.
    for (;;) {
      if (answer < drop_link_after_send || answer > static_cast<int64_t>(length) - total) Core_Common::crash();
      if (answer <= 0) break;
      total += answer;
      if (total == static_cast<int64_t>(length) || link->closing || !link->handle) break;
      answer = 0;
      p->link_received(link, link->handle, data + total, length - static_cast<size_t>(total), 0, answer);
    }
  }
  // A negative answer discards every byte taken, not only those before it.
  size_t consumed = (answer < 0) ? length : static_cast<size_t>(total);
  link->receive_queue.consume(consumed);
  if (consumed) adjust(&wire_counters_t::buffered_bytes, -static_cast<int64_t>(consumed));
  // drop_link closes abortively at once; drop_link_after_send detaches now but keeps the
  // connection until handle_send_drained finds send_queue empty and closes gracefully.
  if (answer == drop_link) {
    link->closing = true;
    link->close_after_send = false;
    call_detached(link, error_code());
    close_link(link, false);
  } else if (answer == drop_link_after_send) {
    link->closing = true;
    link->close_after_send = true;
    call_detached(link, error_code());
    kick_send(link);
  }
}

// Posted when on_send_data found nothing to send; the size is checked again because wire_send may
// have queued more since.
void handle_send_drained(WireLinkLayer* link) {
  if (link->send_queue.size() != 0) return;
  if (link->close_after_send) {
    close_link(link, true);
    return;
  }
  if (link->closing) return;
  InterfaceWireCallback* p = link_protocol(link);
  if (p && link->handle) p->send_drained(link, link->handle);
}

// Undoes the counters for the stage reached: a queued link leaves pending and connects_under_way,
// a connecting one leaves connects_under_way and reports connect_failed, an established one leaves
// established and, if incoming, accepted.
void handle_closed(WireLinkLayer* link, const error_code& code) {
  if (link->pending) {
    link->pending = false;
    adjust(&wire_counters_t::connects_under_way, -1);
    adjust(&wire_counters_t::pending, -1);
  } else if (link->connecting) {
    link->connecting = false;
    adjust(&wire_counters_t::connects_under_way, -1);
    InterfaceWireCallback* p = link_protocol(link);
    if (p && link->handle) p->connect_failed(link, link->handle, code);
  } else {
    adjust(&wire_counters_t::established, -1);
    if (link->incoming) adjust(&wire_counters_t::accepted, -1);
  }
  // Bytes that came before the close reach the protocol one last time.
  if (link->data_poster.posted()) {
    // Removing the posted call and running it here keeps it from firing after free_link.
    Core_Common::remove_messages(&link->data_poster);
    handle_data(link);
  }
  call_detached(link, code);
  free_link(link);
}

// Starts the first waiting connect, when the limits allow.
void pump_connects(WireLinkPool* pool) {
  if (!state()) return;
  layer_counters_t& c = counters();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    // Counts started connects only, since connects_under_way includes queued ones: 5 under way
    // with 3 pending is 2 active, so a limit of 2 waits.
    if (c.max_connects > 0 && c.values.connects_under_way - c.values.pending >= c.max_connects) return;
  }
  WireLinkLayer* link = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(pool->mutex);
    if (pool->pending.empty()) return;
    // The interval applies only after a first connect was started.
    if (c.min_connect_interval_ms > 0 && pool->last_connect.started() &&
        pool->last_connect.elapsed_milliseconds() < c.min_connect_interval_ms)
      return;
    link = pool->pending.front();
    pool->pending.pop_front();
    pool->last_connect.reset();
  }
  // The link becomes connecting before the socket call, so a failed start reaches handle_closed as
  // a failed connect.
  link->pending = false;
  link->connecting = true;
  adjust(&wire_counters_t::pending, -1);
  bool started;
  {
    // Held so no socket event can look at the link before its connection handle is stored.
    std::lock_guard<std::recursive_mutex> lock(link->mutex);
    started = socket_func().connect(link, link->connection, link->host.c_str(), link->port, true);
  }
  // Closed later through the message queue, so wire_connect still returns a link that exists.
  if (!started)
    Core_Common::post_message(link->key(), "WireLinkLayer::handle_closed",
                              [link] { handle_closed(link, boost::asio::error::network_down); });
}

// The socket module's view of this layer; runs on the service thread with the connection locked.
class socket_tcp_callback : public Core_Socket::InterfaceSocketCallback {
  // Clearing the flag before posting means a burst of reads posts once; the coalescing poster
  // merges any repeats.
  static void post_data(WireLinkLayer* link) {
    if (!link->data_unposted) return;
    link->data_unposted = false;
    link->data_poster.post([link] { handle_data(link); });
  }

public:
  // Clearing the stored connection and the callback's link pointer stops the socket module from
  // reporting to this link again.
  void on_closed(Core_Socket::connection* c, WireLinkLayer*& link, const error_code& code) override {
    WireLinkLayer* l = link;
    {
      std::lock_guard<std::recursive_mutex> lock(l->mutex);
      if (l->connection.get() != c) Core_Common::crash();
      l->connection.reset();
    }
    link = nullptr;
    post_data(l);  // the last bytes reach the protocol before the closed handling
    // The link may be freed as soon as this is posted: nothing touches it afterwards.
    Core_Common::post_message(l->key(), "WireLinkLayer::handle_closed", [l, code] { handle_closed(l, code); });
  }

  // The link lock is held because wire_peer reads the addresses from the GUI thread.
  void on_connected(Core_Socket::connection* c, WireLinkLayer* link, uint32_t local_ip, uint16_t local_port,
                    uint32_t remote_ip, uint16_t remote_port) override {
    {
      std::lock_guard<std::recursive_mutex> lock(link->mutex);
      if (link->connection.get() != c) Core_Common::crash();
      link->addresses.local_ip = local_ip;
      link->addresses.local_port = local_port;
      link->addresses.remote_ip = remote_ip;
      link->addresses.remote_port = remote_port;
    }
    Core_Common::post_message(link->key(), "WireLinkLayer::handle_connected", [link] { handle_connected(link); });
  }

  void on_read_wanted(Core_Socket::connection* c, WireLinkLayer* link, int64_t& count) override {
    check_connection(link, c);
    // No rate limit is set in this system, so the budget is unlimited unless the queue is full.
    count = link->receive_queue.size() > receive_queue_limit ? 0 : -1;
  }

  // These bytes count in buffered_bytes until handle_data consumes them or free_link drops them.
  void on_received(Core_Socket::connection* c, WireLinkLayer* link, const char* data, size_t length) override {
    check_connection(link, c);
    link->receive_queue.append(data, length);
    link->receive_meter.add(length);
    counters().received.add(length);
    adjust(&wire_counters_t::buffered_bytes, static_cast<int64_t>(length));
    // Posted when the read loop pauses: a burst of reads wakes the GUI thread once.
    link->data_unposted = true;
  }

  void on_receive_idle(Core_Socket::connection* c, WireLinkLayer* link) override {
    check_connection(link, c);
    post_data(link);
  }

  // -1 means an unlimited budget.
  void on_send_wanted(Core_Socket::connection* c, WireLinkLayer* link, int64_t& budget) override {
    check_connection(link, c);
    budget = -1;
  }

  // Hands out a pointer into send_queue without copying, valid until on_sent consumes; the
  // incoming length caps it, so 16 KB asked with 5 KB queued gives 5 KB.
  void on_send_data(Core_Socket::connection* c, WireLinkLayer* link, const char*& data, size_t& length) override {
    check_connection(link, c);
    const char* block = nullptr;
    size_t available = 0, fresh = 0;
    link->send_queue.take(block, available, fresh);
    if (available == 0)
      Core_Common::post_message(link->key(), "WireLinkLayer::handle_send_drained",
                                [link] { handle_send_drained(link); });
    data = block;
    length = std::min(length, available);
  }

  // consume(0) still ends the hand-out; only a nonzero count reaches the meters and counters.
  void on_sent(Core_Socket::connection* c, WireLinkLayer* link, size_t bytes) override {
    check_connection(link, c);
    link->send_queue.consume(bytes);
    if (bytes > 0) {
      link->send_meter.add(bytes);
      counters().sent.add(bytes);
      adjust(&wire_counters_t::buffered_bytes, -static_cast<int64_t>(bytes));
    }
  }

  // An idle connection is closed abortively on the GUI thread.
  void on_idle(Core_Socket::connection* c, WireLinkLayer* link) override {
    check_connection(link, c);
    Core_Common::post_message(link->key(), "WireLinkLayer::close_link", [link] { close_link(link, false); });
  }
};

socket_tcp_callback& tcp_callback() {
  static socket_tcp_callback cb;
  return cb;
}

InterfaceSocketFuncTemplate<Core_Socket::InterfaceSocket>& default_socket_func() {
  static InterfaceSocketFuncTemplate<Core_Socket::InterfaceSocket> f;
  return f;
}

// Runs the closed handling for links the socket module will never report again.
void close_remaining(std::vector<WireLinkLayer*> links, const error_code& code) {
  // Skips links already freed; a still-queued link leaves the pool first so pump_connects cannot
  // start it after it is freed.
  for (WireLinkLayer* link : links) {
    if (!state() || !state()->links.count(link)) continue;
    if (link->pending) {
      std::lock_guard<std::recursive_mutex> lock(state()->pool.mutex);
      auto& q = state()->pool.pending;
      q.erase(std::remove(q.begin(), q.end(), link), q.end());
    }
    handle_closed(link, code);
  }
}

}  // namespace

// --- socket functions ---------------------------------------------------------------------------

bool InterfaceSocketFuncTemplate<Core_Socket::InterfaceSocket>::connect(WireLinkLayer* owner,
                                                                        Core_Socket::connection_ptr& out,
                                                                        const char* host, uint16_t port, bool allow) {
  // pump_connects always passes true; false would be handled as a failed start.
  if (!allow) return false;
  return Core_Socket::connect(owner, out, host, port);
}

void InterfaceSocketFuncTemplate<Core_Socket::InterfaceSocket>::send(const Core_Socket::connection_ptr& c) {
  Core_Socket::send(c);
}

void InterfaceSocketFuncTemplate<Core_Socket::InterfaceSocket>::close(const Core_Socket::connection_ptr& c,
                                                                      bool graceful) {
  Core_Socket::close(c, graceful);
}

void InterfaceSocketFuncTemplate<Core_Socket::InterfaceSocket>::set_idle_timeout(
    const Core_Socket::connection_ptr& c, unsigned seconds) {
  Core_Socket::set_idle_timeout(c, seconds);
}

void set_socket_func(InterfaceSocketFunc* func) { g_socket_func = func; }

// Slot 0 is reserved for unrecognized links, so registering there crashes.
void set_protocol(uint8_t index, InterfaceWireCallback* p) {
  if (index == 0 || index >= protocol_table_size) Core_Common::crash();
  g_protocols[index] = p;
}

InterfaceWireCallback* protocol(uint8_t index) {
  return index > 0 && index < protocol_table_size ? g_protocols[index] : nullptr;
}

// --- protocol operations --------------------------------------------------------------------------

WireLinkPool* link_pool() { return state() ? &state()->pool : nullptr; }

// Creates a queued link already tied to the SOAP protocol and the owner, counts it as live, under
// way and pending, then tries a connect at once.
void wire_connect(WireLinkPool* pool, void* owner, WireLinkLayer*& link, const char* host, uint16_t port,
                  uint8_t link_class, bool priority) {
  if (!pool || !state()) Core_Common::crash();
  WireLinkLayer* l = new WireLinkLayer;
  l->protocol = soap_protocol_index;
  l->handle = owner;
  l->host = host ? host : "";
  l->port = port;
  l->link_class = link_class;
  l->pending = true;
  link = l;
  state()->links.insert(l);
  {
    std::lock_guard<std::recursive_mutex> lock(pool->mutex);
    if (priority)
      pool->pending.push_front(l);
    else
      pool->pending.push_back(l);
  }
  adjust(&wire_counters_t::live_links, 1);
  adjust(&wire_counters_t::connects_under_way, 1);
  adjust(&wire_counters_t::pending, 1);
  pump_connects(pool);
}

// The handle is cleared first so no protocol callback reaches the owner again. A connecting or
// connected link is freed when its close is reported; a queued one has no connection, so it leaves
// the pool and is closed here.
void wire_disconnect(WireLinkPool* pool, void* owner, WireLinkLayer*& link) {
  if (!link) return;
  check_owner(link, owner);
  WireLinkLayer* l = link;
  link = nullptr;
  l->handle = nullptr;
  l->closing = true;
  l->close_after_send = false;
  close_link(l, false);
  if (l->pending) {
    if (pool) {
      std::lock_guard<std::recursive_mutex> lock(pool->mutex);
      pool->pending.erase(std::remove(pool->pending.begin(), pool->pending.end(), l), pool->pending.end());
    }
    handle_closed(l, error_code());
  }
}

// A zero length queues nothing and starts no send.
void wire_send(WireLinkLayer* link, void* owner, const void* data, size_t length) {
  check_owner(link, owner);
  if (length == 0) return;
  link->send_queue.append(static_cast<const char*>(data), length);
  adjust(&wire_counters_t::buffered_bytes, static_cast<int64_t>(length));
  kick_send(link);
}

// Read under the link lock because on_connected writes the addresses from the service thread.
void wire_peer(WireLinkLayer* link, void* owner, uint32_t& remote_ip, uint16_t& remote_port) {
  check_owner(link, owner);
  std::lock_guard<std::recursive_mutex> lock(link->mutex);
  remote_ip = link->addresses.remote_ip;
  remote_port = link->addresses.remote_port;
}

// Totals come from the atomic meters and are traffic estimates, not raw bytes.
wire_counters_t wire_counters() {
  if (!state()) return wire_counters_t();
  layer_counters_t& c = counters();
  std::lock_guard<std::mutex> lock(c.mutex);
  wire_counters_t v = c.values;
  v.received_total = c.received.total();
  v.sent_total = c.sent.total();
  return v;
}

// Adds 112 per full 1500 bytes plus 112 once: 3000 bytes count as 3000 + 224 + 112 = 3336, and 0
// bytes still count 112.
uint64_t traffic_estimate(uint64_t n) { return n + (n / 1500) * 112 + 112; }

// --- module -----------------------------------------------------------------------------------------

void wire_module_init() {
  // A second init releases the old state first, ending every link.
  if (state()) wire_module_release();
  state().reset(new wire_state_t);
  // Protocol events always go through the message queue here; the direct socket-thread mode is
  // copied for completeness but not offered.
  state()->enable_wire_socket_thread = Core_Common::transport_config().enable_wire_socket_thread;
}

void wire_module_start() {
  if (!state()) return;
  WireLinkPool* pool = &state()->pool;
  // Repeats so queued links start as limits ease; apart from wire_connect, only this timer calls
  // pump_connects.
  Core_Common::set_timer_ms(pool->timer, 200, true, "TCP connect pending", [pool] { pump_connects(pool); });
}

// Ends only links still queued in the pool; connected links stay until their sockets report.
void wire_module_stop() {
  if (!state()) return;
  Core_Common::kill_timer(state()->pool.timer);
  std::vector<WireLinkLayer*> waiting;
  {
    std::lock_guard<std::recursive_mutex> lock(state()->pool.mutex);
    waiting.assign(state()->pool.pending.begin(), state()->pool.pending.end());
  }
  close_remaining(waiting, error_code());
}

void wire_module_release() {
  if (!state()) return;
  // After this no connection reports to a link any more.
  Core_Socket::socket_module_stop();
  // If the timer module is already gone, the handle is only dropped.
  if (state()->pool.timer && Core_Common::timer_module_exists()) Core_Common::kill_timer(state()->pool.timer);
  state()->pool.timer = nullptr;
  std::vector<WireLinkLayer*> all(state()->links.begin(), state()->links.end());
  // The socket module no longer reports these links; they end as aborted.
  for (WireLinkLayer* link : all) {
    std::lock_guard<std::recursive_mutex> lock(link->mutex);
    link->connection.reset();
  }
  close_remaining(all, boost::asio::error::operation_aborted);
  // The state and then the pool go last, after every link is freed.
  state().reset();
  WireLinkLayer::release_pool();
}

// Registers the module operations and wires this layer to the socket module in both directions.
void install_module_ops() {
  Core_Common::set_module_ops(Core_Common::MODULE_WIRE,
                              {wire_module_init, wire_module_release, wire_module_start, wire_module_stop});
  Core_Socket::set_socket_callback(&tcp_callback());
  set_socket_func(&default_socket_func());
}

void transport_stop_prelude() {
  // The socket module stops first, so no socket event arrives while queued links are closed.
  Core_Socket::socket_module_stop();
  wire_module_stop();
}

}  // namespace Core_Wire
