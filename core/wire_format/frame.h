#pragma once
// The request/reply framing both sides speak. All fields are big-endian.
//   request: value (4) | payload length m (4) | payload (m) | tag length n (2) | tag (n)
//   reply:   value (4) | payload length m (4) | payload (m)
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Core_WireFormat {

constexpr size_t reply_header_size = 8;
constexpr size_t max_tag_size = 0xFFFF;  // the tag length travels in two bytes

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

// Looks for one whole reply frame at the front of data; on complete its payload is the
// payload_size bytes from reply_header_size on. A frame larger than limit is refused once its
// header is there.
frame_state parse_reply_frame(const char* data, size_t size, size_t limit, size_t& payload_size);

// The parts of a request frame around its payload, for a sender that queues the payload itself:
// value and payload length before it, tag length and tag (cut to max_tag_size) after it.
void request_frame_head(uint32_t value, size_t payload_size, char (&out)[8]);
std::vector<char> request_frame_tail(const std::string& tag);

std::vector<char> build_request_frame(const std::vector<char>& payload, uint32_t value = 0,
                                      const std::string& tag = std::string());
std::vector<char> build_reply_frame(const std::vector<char>& payload, uint32_t value = 0);

}  // namespace Core_WireFormat
