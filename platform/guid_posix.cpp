#include "platform/guid.h"

#include <openssl/rand.h>

namespace Platform {

bool new_guid(guid_bytes_t& out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return false;
  // Record layout: Data1 (4 bytes, little-endian), Data2, Data3 (2 each, little-endian), Data4 (8).
  // The version sits in the high nibble of Data3, the variant in the top bits of Data4[0].
  out[7] = static_cast<uint8_t>((out[7] & 0x0F) | 0x40);
  out[8] = static_cast<uint8_t>((out[8] & 0x3F) | 0x80);
  return true;
}

std::string guid_to_text(const guid_bytes_t& g) {
  static const char hex[] = "0123456789ABCDEF";
  static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string out = "{";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    uint8_t b = g[order[i]];
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  out += '}';
  return out;
}

}  // namespace Platform
