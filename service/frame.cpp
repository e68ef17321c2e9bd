/*
 * Reads and writes the request and reply frames byte by byte in big-endian order, so the encoding
 * does not depend on the host's byte order. parse_request_frame checks the lengths in stages
 * against limit, and copies nothing until a whole frame is there; each builder writes the header
 * fields and then the bytes.
 */
#include "service/frame.h"

namespace RavenquillService {

namespace {

// Bytes are read as unsigned char so values of 0x80 and above do not sign-extend into the upper
// bits.
uint32_t get_u32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | uint32_t(u[3]);
}

uint16_t get_u16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>((u[0] << 8) | u[1]);
}

void put_u32(std::vector<char>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

}  // namespace

frame_state parse_request_frame(const char* data, size_t size, size_t limit, request_frame_t& out, size_t& consumed) {
  consumed = 0;
  // Even the 8-byte header is measured against limit, so a limit below 8 refuses everything.
  if (size < 8) return 8 > limit ? frame_state::too_large : frame_state::need_more;
  const uint64_t m = get_u32(data + 4);
  // Sizes are computed in 64 bits so a length near 4 GB cannot wrap.
  const uint64_t with_tag_length = 8 + m + 2;
  if (with_tag_length > limit) return frame_state::too_large;
  if (size < with_tag_length) return frame_state::need_more;
  // The tag length is read only after the size check above guarantees both of its bytes are
  // present.
  const uint64_t n = get_u16(data + 8 + m);
  const uint64_t total = with_tag_length + n;
  if (total > limit) return frame_state::too_large;
  if (size < total) return frame_state::need_more;
  out.value = get_u32(data);
  out.payload.assign(data + 8, data + 8 + m);
  out.tag.assign(data + with_tag_length, data + total);
  consumed = static_cast<size_t>(total);
  return frame_state::complete;
}

// A reply has no tag field. The payload length is written as 32 bits.
std::vector<char> build_reply_frame(const std::vector<char>& payload, uint32_t value) {
  std::vector<char> out;
  out.reserve(8 + payload.size());
  put_u32(out, value);
  put_u32(out, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The tag is clipped to 0xFFFF bytes so that its length fits the 2-byte field; the bytes beyond
// are dropped.
std::vector<char> build_request_frame(const std::vector<char>& payload, uint32_t value, const std::string& tag) {
  const size_t n = tag.size() > 0xFFFF ? 0xFFFF : tag.size();
  std::vector<char> out;
  out.reserve(10 + payload.size() + n);
  put_u32(out, value);
  put_u32(out, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n & 0xFF));
  out.insert(out.end(), tag.begin(), tag.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

}  // namespace RavenquillService
