// libFuzzer target over everything the host reads from its script or the browser: the JSON-lines
// reader, the native-messaging frame reader (with the real limit and a small one, so refusals are
// reached) and the request checks behind both.
#include <cstddef>
#include <cstdint>
#include <string>

#include "firefox/host/host_protocol.h"

namespace {

void check_requests(const rq_host::read_result& got) {
  for (const std::string& m : got.messages) {
    rq_host::request r;
    std::string error;
    if (rq_host::parse_request(m, r, error)) {
      // What the host echoes back must print as valid UTF-8.
      std::string text = rq_host::dump(nlohmann::json{{"id", r.id}, {"method", r.method}});
      if (!rq_host::is_valid_utf8(text)) __builtin_trap();
    } else if (error.empty()) {
      __builtin_trap();
    }
  }
}

// Feeds the input in pieces whose sizes come from the input itself.
template <class Reader>
void feed_in_pieces(Reader& reader, const uint8_t* data, size_t size, rq_host::read_result& got) {
  size_t step = size ? 1 + data[0] % 61 : 1;
  for (size_t i = 0; i < size; i += step)
    reader.feed(reinterpret_cast<const char*>(data) + i, std::min(step, size - i), got);
  reader.finish(got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    rq_host::line_reader lines;
    rq_host::read_result got;
    feed_in_pieces(lines, data, size, got);
    check_requests(got);
  }
  {
    rq_host::line_reader lines(64);
    rq_host::read_result got;
    feed_in_pieces(lines, data, size, got);
    check_requests(got);
  }
  {
    rq_host::frame_reader frames;
    rq_host::read_result got;
    feed_in_pieces(frames, data, size, got);
    for (const std::string& m : got.messages)
      if (!rq_host::is_valid_utf8(m) || m.size() > rq_host::MAX_BROWSER_FRAME) __builtin_trap();
    check_requests(got);
  }
  {
    rq_host::frame_reader frames(256);
    rq_host::read_result got;
    feed_in_pieces(frames, data, size, got);
    for (const std::string& m : got.messages)
      if (m.size() > 256) __builtin_trap();
    check_requests(got);
  }
  return 0;
}
