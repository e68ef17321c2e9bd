/*
 * Parses and builds request and reply frames, checking lengths before any bytes are copied. The
 * request parser works in stages: first the fixed header, then enough bytes to read the tag
 * length, then the whole frame. At each stage it answers need_more or too_large, so a caller can
 * keep buffering or give up early. The builders write the head and tail with the big_endian
 * helpers around the payload.
 */
#include "core/wire_format/frame.h"

#include <algorithm>

#include "core/wire_format/big_endian.h"

namespace Core_WireFormat {

frame_state parse_request_frame(const char* data, size_t size, size_t limit, request_frame_t& out, size_t& consumed) {
  consumed = 0;
  // With fewer than 8 bytes the lengths are still unknown; only a limit below 8, which no frame
  // can meet, is refused this early.
  if (size < 8) return 8 > limit ? frame_state::too_large : frame_state::need_more;
  const uint64_t m = get_be32(data + 4);
  // Sizes are computed in 64 bits so a length near 4 GB cannot wrap.
  const uint64_t with_tag_length = 8 + m + 2;
  // The tag length follows the payload, so 8 + m + 2 bytes must be present before n can be read.
  // For example, m = 100 needs 110 bytes.
  if (with_tag_length > limit) return frame_state::too_large;
  if (size < with_tag_length) return frame_state::need_more;
  const uint64_t n = get_be16(data + 8 + m);
  const uint64_t total = with_tag_length + n;
  if (total > limit) return frame_state::too_large;
  if (size < total) return frame_state::need_more;
  out.value = get_be32(data);
  out.payload.assign(data + 8, data + 8 + m);
  out.tag.assign(data + with_tag_length, data + total);
  // Only a complete frame sets consumed; every other outcome leaves it at 0.
  consumed = static_cast<size_t>(total);
  return frame_state::complete;
}

frame_state parse_reply_frame(const char* data, size_t size, size_t limit, size_t& payload_size) {
  payload_size = 0;
  // Unlike the request parser, a short header is always need_more, even when limit is below 8.
  if (size < reply_header_size) return frame_state::need_more;
  const uint64_t m = get_be32(data + 4);
  if (reply_header_size + m > limit) return frame_state::too_large;
  if (size < reply_header_size + m) return frame_state::need_more;
  payload_size = static_cast<size_t>(m);
  return frame_state::complete;
}

void request_frame_head(uint32_t value, size_t payload_size, char (&out)[8]) {
  put_be32(out, value);
  put_be32(out + 4, static_cast<uint32_t>(payload_size));
}

std::vector<char> request_frame_tail(const std::string& tag) {
  // A longer tag is cut to 0xFFFF bytes so that its length fits the 2-byte field.
  const size_t n = tag.size() > max_tag_size ? max_tag_size : tag.size();
  std::vector<char> out(2 + n);
  put_be16(out.data(), static_cast<uint16_t>(n));
  std::copy(tag.begin(), tag.begin() + static_cast<std::ptrdiff_t>(n), out.begin() + 2);
  return out;
}

std::vector<char> build_request_frame(const std::vector<char>& payload, uint32_t value, const std::string& tag) {
  char head[8];
  request_frame_head(value, payload.size(), head);
  const std::vector<char> tail = request_frame_tail(tag);
  std::vector<char> out;
  out.reserve(sizeof head + payload.size() + tail.size());
  out.insert(out.end(), head, head + sizeof head);
  out.insert(out.end(), payload.begin(), payload.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

std::vector<char> build_reply_frame(const std::vector<char>& payload, uint32_t value) {
  std::vector<char> out;
  out.reserve(reply_header_size + payload.size());
  append_be32(out, value);
  append_be32(out, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace Core_WireFormat
