#pragma once
// The HTTP client: one blocking request (http_perform) that any thread may run, and HTTP_Async,
// which runs one request at a time on a worker thread and hands the response to the GUI thread
// through the message queue. Built on libcurl: HTTPS checks the peer against the system's
// certificate store, only http and https are spoken (also after a redirect), and every request
// has time-outs and a cap on the body it keeps (http_limits_t).
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

#include "core/common/clock.h"
#include "core/common/threads.h"

namespace Core_Common {

// Bytes per second over the last seconds: 21 one-second slots; the rate is the sum of the last k
// slots over k, k being the whole seconds since the meter started, clamped to 1..20.
class rate_meter_t {
public:
  rate_meter_t();
  void reset();
  void add(uint64_t bytes);
  int rate() const;

private:
  void advance();
  timestamp_auto start_;
  int64_t last_second_ = 0;  // seconds since start of the current slot
  uint64_t slots_[21] = {};
  size_t current_ = 0;
};

namespace HTTP {

// Limits of one request; new requests take default_http_limits().
struct http_limits_t {
  long connect_timeout_ms = 30000;  // name lookup and connection
  long stall_timeout_ms = 60000;    // no byte received for this long ends the transfer (0: none)
  long total_timeout_ms = 300000;   // the whole request (0: none)
  uint64_t max_body_bytes = 16u << 20;  // a longer body ends the request with EFBIG
  int max_redirects = 5;            // followed redirects; one more ends the request with ELOOP
  std::string ca_file;              // empty: the system's certificate store
};
http_limits_t default_http_limits();
void set_default_http_limits(const http_limits_t& limits);

struct http_request_t {
  std::string url;
  std::string verb = "GET";
  std::string user_name;
  std::string password;
  std::string agent;
  std::string referrer;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type;
  std::string body;
  http_limits_t limits = default_http_limits();
};

struct http_response_t {
  boost::system::error_code error;  // system category (errno values); 0 = success
  std::string error_text;           // the transfer library's words for a failure, for logs
  int status = 0;                   // 0 when none was read
  std::string body;
  uint64_t content_length = 0;      // 0 when the header is absent
};

struct http_progress_t {
  int state = 0;  // 0 idle, 1 connecting, 2 receiving the body
  int rate = 0;   // bytes per second
  uint64_t total = 0;
  uint64_t received = 0;
};

// The object name a request asks for: the path ("/" when empty), then "?" and the query when
// there is one. Exposed for tests.
std::string object_name(const std::string& url);

// Runs one request on the calling thread. Setting abort (from any thread) ends it within about a
// second with ECANCELED; the body read so far is kept. progress is written under lock.
void http_perform(http_progress_t& progress, http_response_t& response, const http_request_t& request,
                  std::recursive_mutex& lock, const std::atomic<bool>& abort);

}  // namespace HTTP

// One request at a time on a worker thread ("HTTP_Async"); its response is delivered on the
// thread that pumps the message queue. A derived class overrides on_http_response and must call
// stop_request() in its own destructor, before its members go.
class HTTP_Async {
public:
  using callback_t = std::function<void(const HTTP::http_response_t&)>;
  explicit HTTP_Async(callback_t callback = callback_t());
  virtual ~HTTP_Async();
  HTTP_Async(const HTTP_Async&) = delete;
  HTTP_Async& operator=(const HTTP_Async&) = delete;

  // Called once per finished request (success or failure) unless the request was stopped first.
  virtual void on_http_response(const HTTP::http_response_t& response);

  // Stops a request still running, then starts this one.
  void start_request(const HTTP::http_request_t& request);
  // Aborts the running request, waits for the worker, drops its undelivered response and resets
  // the progress.
  void stop_request();
  HTTP::http_progress_t get_progress() const;

private:
  void work(HTTP::http_request_t request);

  callback_t callback_;
  thread_basic worker_;
  mutable std::recursive_mutex mutex_;
  HTTP::http_progress_t progress_;
  std::atomic<bool> abort_{false};
};

}  // namespace Core_Common
