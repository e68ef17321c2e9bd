/*
 * Implements a per-second byte rate meter, a blocking libcurl request (http_perform) and
 * HTTP_Async, which runs that request on a worker thread. http_perform resets the caller's
 * response and progress, rebuilds the address through a CURLU handle, configures an easy handle
 * from the request and its limits, and runs it. During the transfer, on_body fills the body and
 * updates the shared progress under the caller's recursive mutex, while on_progress polls the
 * abort flag. Afterwards the libcurl result is mapped to an errno in response.error, with the body
 * cap and the abort taking precedence. HTTP_Async gives http_perform its own mutex and abort flag
 * and posts the response through the message queue unless it was stopped.
 */
#include "core/common/http.h"

#include <curl/curl.h>

#include <cerrno>
#include <memory>

#include "core/common/message_queue.h"

namespace Core_Common {

// ---- rate meter ----

rate_meter_t::rate_meter_t() { reset(); }

// Restarting start_ makes elapsed seconds count from this reset, so they line up with last_second_
// = 0 and slot 0.
void rate_meter_t::reset() {
  start_.reset();
  last_second_ = 0;
  current_ = 0;
  for (auto& s : slots_) s = 0;
}

// Steps current_ forward one slot per whole second since the last add and zeroes each slot it
// enters, so each slot holds one second's bytes. For example, last_second_ 3 and now 5 advance and
// clear two slots. After 21 or more seconds every slot has been cleared.
void rate_meter_t::advance() {
  const int64_t now = start_.elapsed_seconds();
  int64_t passed = now - last_second_;
  if (passed <= 0) return;
  for (int64_t i = 0; i < passed && i < 21; ++i) {
    current_ = (current_ + 1) % 21;
    slots_[current_] = 0;
  }
  last_second_ = now;
}

void rate_meter_t::add(uint64_t bytes) {
  advance();
  slots_[current_] += bytes;
}

// back says how far each of the last k seconds lies behind last_second_; seconds after the last
// add (back < 0) or older than the window count as 0. For example, now 10 and last_second_ 8 give
// k 10: j 0 and 1 are skipped, j 2 to 9 read slots back 0 to 7, and the sum is divided by 10.
int rate_meter_t::rate() const {
  const int64_t now = start_.elapsed_seconds();
  int64_t k = now < 1 ? 1 : (now > 20 ? 20 : now);
  uint64_t sum = 0;
  for (int64_t j = 0; j < k; ++j) {
    const int64_t second = now - j;  // the slot of this second, if the window still holds it
    const int64_t back = last_second_ - second;
    if (back < 0 || back >= 21) continue;
    sum += slots_[(current_ + 21 - static_cast<size_t>(back)) % 21];
  }
  return static_cast<int>(sum / static_cast<uint64_t>(k));
}

namespace HTTP {

namespace {

// Function-local statics are initialised on first use in a thread-safe way, whatever thread asks
// first.
std::mutex& limits_mutex() {
  static std::mutex m;
  return m;
}
http_limits_t& limits_setting() {
  static http_limits_t l;
  return l;
}

// Runs curl_global_init exactly once, before any handle is made, whichever thread first needs
// libcurl.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct curl_deleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct slist_deleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct url_deleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// What one transfer shares with its callbacks.
struct transfer_t {
  CURL* curl = nullptr;
  http_progress_t* progress = nullptr;
  http_response_t* response = nullptr;
  std::recursive_mutex* lock = nullptr;
  const std::atomic<bool>* abort = nullptr;
  uint64_t max_body = 0;
  // Set by the first on_body call, which is where the status and length are read.
  bool body_started = false;
  // Tells http_perform that the body cap, not libcurl, ended the transfer.
  bool over_cap = false;
  rate_meter_t meter;
};

void read_status(transfer_t& t) {
  long status = 0;
  // If libcurl cannot report it, status keeps its reset value of 0.
  if (curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) t.response->status = static_cast<int>(status);
  curl_off_t length = -1;
  // libcurl reports -1 when the length is unknown; both unknown and zero are stored as 0.
  if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0)
    t.response->content_length = static_cast<uint64_t>(length);
  else
    t.response->content_length = 0;
}

// Returning fewer bytes than libcurl handed over makes it end the transfer with a write error;
// returning 0 is how abort and the body cap stop it.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<transfer_t*>(user);
  const size_t n = size * count;
  if (t.abort->load()) return 0;
  if (!t.body_started) {
    // The first bytes of the final response: its headers are complete.
    t.body_started = true;
    read_status(t);
    // The meter restarts so the rate counts from the first body byte, not from the connection.
    t.meter.reset();
    std::lock_guard<std::recursive_mutex> g(*t.lock);
    t.progress->total = t.response->content_length;
    t.progress->received = 0;
    t.progress->state = 2;
  }
  // Example: with a 16 MiB cap, a body 10 bytes short of it and a 20-byte chunk, the chunk is
  // dropped and the transfer ends, and the body keeps what it already had.
  if (t.response->body.size() + n > t.max_body) {
    t.over_cap = true;
    return 0;
  }
  t.response->body.append(data, n);
  t.meter.add(n);
  // The lock guards only progress; response.body is written on this thread alone during the
  // transfer.
  std::lock_guard<std::recursive_mutex> g(*t.lock);
  t.progress->rate = t.meter.rate();
  t.progress->received += n;
  return n;
}

// A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, so an abort takes effect
// even while no body bytes arrive.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<transfer_t*>(user)->abort->load() ? 1 : 0;
}

// os_errno is used only for connect, send and receive failures, and only when it is nonzero; every
// code not listed becomes EIO.
int errno_for(CURLcode code, long os_errno) {
  switch (code) {
    case CURLE_OK: return 0;
    case CURLE_UNSUPPORTED_PROTOCOL: return EPROTONOSUPPORT;
    case CURLE_URL_MALFORMAT: return EINVAL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return EHOSTUNREACH;
    case CURLE_COULDNT_CONNECT: return os_errno ? static_cast<int>(os_errno) : ECONNREFUSED;
    case CURLE_OPERATION_TIMEDOUT: return ETIMEDOUT;
    case CURLE_TOO_MANY_REDIRECTS: return ELOOP;
    case CURLE_ABORTED_BY_CALLBACK: return ECANCELED;
    case CURLE_FILESIZE_EXCEEDED: return EFBIG;
    case CURLE_OUT_OF_MEMORY: return ENOMEM;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE: return EPROTO;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return ECONNRESET;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return os_errno ? static_cast<int>(os_errno) : ECONNRESET;
    default: return EIO;
  }
}

std::string url_part(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  // libcurl allocates text, which must go back through curl_free; a failure or a missing part
  // gives an empty string.
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || !text) return std::string();
  std::string s(text);
  curl_free(text);
  return s;
}

}  // namespace

http_limits_t default_http_limits() {
  // The limits are returned as a copy under the mutex, so a caller never sees a half-assigned
  // struct.
  std::lock_guard<std::mutex> g(limits_mutex());
  return limits_setting();
}

void set_default_http_limits(const http_limits_t& limits) {
  std::lock_guard<std::mutex> g(limits_mutex());
  limits_setting() = limits;
}

std::string object_name(const std::string& url) {
  global_init();
  std::unique_ptr<CURLU, url_deleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::string();
  std::string path = url_part(u.get(), CURLUPART_PATH);
  if (path.empty()) path = "/";
  const std::string query = url_part(u.get(), CURLUPART_QUERY);
  if (!query.empty()) path += "?" + query;
  return path;
}

void http_perform(http_progress_t& progress, http_response_t& response, const http_request_t& request,
                  std::recursive_mutex& lock, const std::atomic<bool>& abort) {
  {
    // Resetting under the lock means a reader of progress sees either the old values or state 1,
    // never a mix.
    std::lock_guard<std::recursive_mutex> g(lock);
    response = http_response_t();
    progress = http_progress_t();
    progress.state = 1;
  }
  global_init();
  // Only records the error; each caller returns on its own after calling it.
  auto fail = [&](int code, const std::string& text) {
    response.error = boost::system::error_code(code, boost::system::system_category());
    response.error_text = text;
  };

  // The address as sent: scheme, host, port and object name; the user name and password travel
  // as their own fields, a fragment never leaves the client.
  std::unique_ptr<CURLU, url_deleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK) {
    fail(EINVAL, "malformed address");
    return;
  }
  // Setting a part to nullptr removes it from the handle.
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  // An empty path becomes "/", as in object_name.
  if (url_part(u.get(), CURLUPART_PATH).empty()) curl_url_set(u.get(), CURLUPART_PATH, "/", 0);
  const std::string address = url_part(u.get(), CURLUPART_URL);

  std::unique_ptr<CURL, curl_deleter> curl(curl_easy_init());
  if (!curl) {
    fail(ENOMEM, "no transfer handle");
    return;
  }
  CURL* c = curl.get();
  transfer_t t;
  t.curl = c;
  t.progress = &progress;
  t.response = &response;
  t.lock = &lock;
  t.abort = &abort;
  t.max_body = request.limits.max_body_bytes;

  std::unique_ptr<curl_slist, slist_deleter> headers;
  auto add_header = [&](const std::string& line) {
    // The list returned includes the old nodes, so the old pointer is released rather than freed;
    // on failure, null comes back and the list keeps its earlier lines.
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (l) {
      headers.release();
      headers.reset(l);
    }
  };
  for (const auto& h : request.headers) add_header(h.first + ": " + h.second);
  if (!request.content_type.empty()) add_header("Content-Type: " + request.content_type);
  add_header("Cache-Control: no-cache");  // always from the network

  // libcurl writes a failure message here, so the buffer must outlive curl_easy_perform.
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_URL, address.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its time-outs, which a worker thread needs.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // With max_redirects 0, redirects are not followed and the redirect response itself is returned.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.limits.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(request.limits.max_redirects));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, request.limits.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.limits.total_timeout_ms);
  if (request.limits.stall_timeout_ms > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // The transfer ends when it stays below 1 byte per second for this many seconds, with
    // milliseconds rounded up: 1500 gives 2 and 60000 gives 60.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, (request.limits.stall_timeout_ms + 999) / 1000);
  }
  // libcurl refuses up front when the announced length exceeds the cap; on_body enforces the cap
  // when no length is announced.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.limits.max_body_bytes));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.limits.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.limits.ca_file.c_str());
  if (!request.agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, request.agent.c_str());
  if (!request.referrer.empty()) curl_easy_setopt(c, CURLOPT_REFERER, request.referrer.c_str());
  if (!request.user_name.empty() || !request.password.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, request.user_name.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, request.password.c_str());
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // HEAD sends no body, and a GET with an empty body stays a plain GET. Any other verb, or a GET
  // with a body, sends request.body, with CUSTOMREQUEST replacing the POST verb name; for example,
  // PUT sends the body under the name "PUT".
  if (request.verb == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.verb != "GET" || !request.body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    if (request.verb != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.verb.c_str());
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  const CURLcode code = curl_easy_perform(c);
  // With no body callback (HEAD, an empty body or an early failure), the status is read here
  // instead.
  if (!t.body_started) read_status(t);
  long os_errno = 0;
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
  if (code != CURLE_OK) {
    int e = errno_for(code, os_errno);
    // A cap stop surfaces as a write error, which falls to EIO, so over_cap and abort are checked
    // after the mapping and override it.
    if (t.over_cap) e = EFBIG;
    else if (abort.load()) e = ECANCELED;
    fail(e, error_buffer[0] ? error_buffer : curl_easy_strerror(code));
  }
}

}  // namespace HTTP

// ---- HTTP_Async ----

HTTP_Async::HTTP_Async(callback_t callback) : callback_(std::move(callback)) {}

HTTP_Async::~HTTP_Async() { stop_request(); }

void HTTP_Async::on_http_response(const HTTP::http_response_t& response) {
  if (callback_) callback_(response);
}

void HTTP_Async::start_request(const HTTP::http_request_t& request) {
  // Stopping first keeps to one worker; abort_ is cleared only after the join, so the new worker
  // never sees the old stop.
  stop_request();
  abort_ = false;
  {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    progress_ = HTTP::http_progress_t();
    progress_.state = 1;  // busy from now on, before the worker gets going
  }
  // The request is copied into the lambda, so the caller's object need not outlive the transfer.
  worker_.start([this, request] { work(request); }, "HTTP_Async", thread_helper::normal);
}

void HTTP_Async::stop_request() {
  // The order matters: after the join no new message can be posted, and remove_messages then drops
  // a response already queued but not yet delivered.
  abort_ = true;
  worker_.join();
  remove_messages(this);
  std::lock_guard<std::recursive_mutex> g(mutex_);
  progress_ = HTTP::http_progress_t();
}

HTTP::http_progress_t HTTP_Async::get_progress() const {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  return progress_;
}

void HTTP_Async::work(HTTP::http_request_t request) {
  HTTP::http_response_t response;
  HTTP::http_perform(progress_, response, request, mutex_, abort_);
  {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    if (response.content_length == 0) response.content_length = progress_.total;
    // Progress returns to idle under the lock before the response is posted, so get_progress shows
    // idle when the callback runs.
    progress_ = HTTP::http_progress_t();
  }
  if (abort_) return;  // stopped: its response is never delivered
  // The message captures this, which is why stop_request must drop pending messages before the
  // object is destroyed.
  post_message(this, "HTTP_Async", [this, response] { on_http_response(response); });
}

}  // namespace Core_Common
