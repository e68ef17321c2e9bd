#pragma once
// Server side of the request/reply framing. All fields are big-endian.
//   request: value (4) | payload length m (4) | payload (m) | tag length n (2) | tag (n)
//   reply:   value (4) | payload length m (4) | payload (m)
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace RavenquillService {

struct request_frame_t {
  uint32_t value = 0;
  std::vector<char> payload;
  std::string tag;
};

enum class frame_state { need_more, complete, too_large };

// Looks for one whole request frame at the front of data. A frame whose total size would exceed
// limit is refused as soon as its lengths are known, before its bytes arrive. On complete, out
// holds the frame and consumed its length (bytes after it belong to no request).
frame_state parse_request_frame(const char* data, size_t size, size_t limit, request_frame_t& out, size_t& consumed);

std::vector<char> build_reply_frame(const std::vector<char>& payload, uint32_t value = 0);
// The client's side, for the service's own tools and tests. A tag longer than 65,535 bytes is cut.
std::vector<char> build_request_frame(const std::vector<char>& payload, uint32_t value = 0, const std::string& tag = std::string());

}  // namespace RavenquillService
