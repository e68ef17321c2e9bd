/*
 * Writes and reads unsigned 16- and 32-bit integers most significant byte first, one byte at a
 * time, so the result does not depend on the host's byte order or on whether char is signed.
 */
#pragma once
// Big-endian numbers, as every length and value on the wire is written.
#include <cstdint>
#include <vector>

namespace Core_WireFormat {

inline void put_be16(char* out, uint16_t v) {
  out[0] = static_cast<char>(v >> 8);
  out[1] = static_cast<char>(v);
}

inline void put_be32(char* out, uint32_t v) {
  out[0] = static_cast<char>(v >> 24);
  out[1] = static_cast<char>(v >> 16);
  out[2] = static_cast<char>(v >> 8);
  out[3] = static_cast<char>(v);
}

inline void append_be32(std::vector<char>& out, uint32_t v) {
  char bytes[4];
  put_be32(bytes, v);
  out.insert(out.end(), bytes, bytes + 4);
}

inline uint16_t get_be16(const char* in) {
  // Reading through unsigned char stops a byte such as 0x80 from sign-extending into the high bits
  // when char is signed.
  const auto* p = reinterpret_cast<const unsigned char*>(in);
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t get_be32(const char* in) {
  const auto* p = reinterpret_cast<const unsigned char*>(in);
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace Core_WireFormat
