/*
 * Frames a message and a bookmark tree into one byte envelope and turns it into and out of the
 * protected wire form. build_envelope writes two 4-byte big-endian lengths, then the message
 * bytes, then the tree bytes, and split_envelope reverses that. seal_payload compresses and then
 * encrypts with the configured protocol key, and open_payload undoes the two steps in reverse
 * order.
 */
#include "core/client/envelope.h"

#include <cstdint>

#include "core/common/crypto.h"
#include "core/common/key_settings.h"

namespace Core_RavenquillClient {

namespace {

// Appends v most significant byte first, so 260 becomes 00 00 01 04.
void put_u32(std::vector<char>& out, uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xFF));
  out.push_back(static_cast<char>((v >> 16) & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

uint32_t get_u32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  // Bytes are read as unsigned so high values don't sign-extend; the caller must supply four
  // readable bytes.
  return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | uint32_t(u[3]);
}

const char* const kInvalidEnvelope = "Invalid Extend Protocol.";

}  // namespace

std::vector<char> build_envelope(const std::string& message_xml, const std::string& tree_text) {
  std::vector<char> out;
  out.reserve(8 + message_xml.size() + tree_text.size());
  put_u32(out, static_cast<uint32_t>(message_xml.size()));
  put_u32(out, static_cast<uint32_t>(tree_text.size()));
  out.insert(out.end(), message_xml.begin(), message_xml.end());
  out.insert(out.end(), tree_text.begin(), tree_text.end());
  return out;
}

bool split_envelope(std::vector<char>& payload, std::vector<char>& message_xml, envelope_status_t& status) {
  // Status starts as failure (code 4), so every early return reports it; only the full path clears
  // it.
  status = {4, kInvalidEnvelope};
  if (payload.size() < 8) return false;
  const uint64_t l1 = get_u32(payload.data());
  const uint64_t l2 = get_u32(payload.data() + 4);
  // Payload size is at least 8 here, so the subtraction cannot wrap, and the 64-bit lengths keep 8
  // + l1 from overflowing.
  if (l1 > payload.size() - 8) return false;
  message_xml.assign(payload.begin() + 8, payload.begin() + 8 + static_cast<std::ptrdiff_t>(l1));
  // Payload now holds only the tree text, even when the next check fails. With 20 bytes, l1 = 5
  // and l2 = 7, 7 bytes remain and the split succeeds.
  payload.erase(payload.begin(), payload.begin() + 8 + static_cast<std::ptrdiff_t>(l1));
  if (payload.size() != l2) return false;
  status = {0, std::string()};
  return true;
}

std::vector<char> seal_payload(std::vector<char> envelope) {
  std::vector<char> zipped;
  // If compression fails, the envelope is encrypted uncompressed.
  if (Core_Common::gzip_bytes(envelope.data(), envelope.size(), zipped)) envelope.swap(zipped);
  Core_Common::encrypt_bytes(Core_Common::key_settings().protocol_key, envelope);
  return envelope;
}

bool open_payload(std::vector<char>& bytes) {
  // On success, bytes holds the inflated envelope; if either step fails, the function returns
  // false.
  if (!Core_Common::decrypt_bytes(Core_Common::key_settings().protocol_key, bytes)) return false;
  std::vector<char> plain;
  if (!Core_Common::gunzip_bytes(bytes.data(), bytes.size(), plain)) return false;
  bytes.swap(plain);
  return true;
}

}  // namespace Core_RavenquillClient
