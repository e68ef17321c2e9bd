/*
 * Builds, splits, seals and opens the two-part sync envelope. Outgoing data goes through
 * build_envelope and then seal_payload, or through seal_envelope, which gzips the length prefix
 * and both texts as separate pieces without joining them first; either way it is then encrypted
 * under key_settings().protocol_key. Incoming data goes the other way: decrypt, then a bounded
 * gunzip through open_payload, then split_envelope. The inflate bound is one process-wide atomic,
 * read from the environment on first use and changeable later by set_max_reply_plain_bytes.
 */
#include "core/wire_format/envelope.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "core/common/crypto.h"
#include "core/common/key_settings.h"
#include "core/common/log.h"
#include "core/wire_format/big_endian.h"

namespace Core_RavenquillClient {

namespace {

const char* const kInvalidEnvelope = "Invalid Extend Protocol.";

}  // namespace

std::vector<char> build_envelope(const std::string& message_xml, const std::string& tree_text) {
  std::vector<char> out;
  out.reserve(8 + message_xml.size() + tree_text.size());
  Core_WireFormat::append_be32(out, static_cast<uint32_t>(message_xml.size()));
  Core_WireFormat::append_be32(out, static_cast<uint32_t>(tree_text.size()));
  out.insert(out.end(), message_xml.begin(), message_xml.end());
  out.insert(out.end(), tree_text.begin(), tree_text.end());
  return out;
}

namespace {

template <typename Bytes>
bool split_envelope_of(Bytes& payload, std::vector<char>& message_xml, envelope_status_t& status) {
  // The status is set to the failure value first, so every early return leaves it set; only the
  // full path overwrites it with code 0.
  status = {4, kInvalidEnvelope};
  if (payload.size() < 8) return false;
  const uint64_t l1 = Core_WireFormat::get_be32(payload.data());
  const uint64_t l2 = Core_WireFormat::get_be32(payload.data() + 4);
  // Because size is at least 8 here, size minus 8 cannot wrap. For example, a 20-byte payload
  // allows l1 up to 12.
  if (l1 > payload.size() - 8) return false;
  message_xml.assign(payload.begin() + 8, payload.begin() + 8 + static_cast<std::ptrdiff_t>(l1));
  payload.erase(payload.begin(), payload.begin() + 8 + static_cast<std::ptrdiff_t>(l1));
  // After the header and message are erased, the rest must be exactly l2 bytes long, so trailing
  // bytes fail just as missing ones do.
  if (payload.size() != l2) return false;
  status = {0, std::string()};
  return true;
}

}  // namespace

bool split_envelope(std::vector<char>& payload, std::vector<char>& message_xml, envelope_status_t& status) {
  return split_envelope_of(payload, message_xml, status);
}

bool split_envelope(std::string& payload, std::vector<char>& message_xml, envelope_status_t& status) {
  return split_envelope_of(payload, message_xml, status);
}

std::vector<char> seal_payload(std::vector<char> envelope) {
  std::vector<char> zipped;
  // If gzip fails, the envelope goes on uncompressed, but encryption still applies.
  if (Core_Common::gzip_bytes(envelope.data(), envelope.size(), zipped)) envelope.swap(zipped);
  Core_Common::encrypt_bytes(Core_Common::key_settings().protocol_key, envelope);
  return envelope;
}

std::vector<char> seal_envelope(const std::string& message_xml, const std::string& tree_text) {
  std::vector<char> lengths;
  Core_WireFormat::append_be32(lengths, static_cast<uint32_t>(message_xml.size()));
  Core_WireFormat::append_be32(lengths, static_cast<uint32_t>(tree_text.size()));
  std::vector<char> sealed;
  if (!Core_Common::gzip_pieces({{lengths.data(), lengths.size()},
                                 {message_xml.data(), message_xml.size()},
                                 {tree_text.data(), tree_text.size()}},
                                sealed))
    return seal_payload(build_envelope(message_xml, tree_text));
  Core_Common::encrypt_bytes(Core_Common::key_settings().protocol_key, sealed);
  return sealed;
}

namespace {

constexpr size_t kDefaultMaxReplyPlain = 64u << 20;

size_t reply_limit_from_environment() {
  const char* v = std::getenv("RAVENQUILL_MAX_REPLY_BYTES");
  if (!v || !*v) return kDefaultMaxReplyPlain;
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(v, &end, 10);
  // Rejects overflow (errno), trailing text, zero and a leading minus, which strtoull would
  // otherwise accept by negating. For example, "1048576" gives 1 MiB, while "1M" keeps 64 MiB.
  if (errno != 0 || *end != '\0' || n == 0 || v[0] == '-') {
    Core_Common::log("RAVENQUILL_MAX_REPLY_BYTES is not a positive number; the default limit stays",
                     Core_Common::LOG_WARNING, Core_Common::LOG_CORE);
    return kDefaultMaxReplyPlain;
  }
  return static_cast<size_t>(n);
}

std::atomic<size_t>& reply_limit() {
  // The static is initialised on the first call only, so the environment is read once; after that
  // the limit changes only through set_max_reply_plain_bytes.
  static std::atomic<size_t> limit{reply_limit_from_environment()};
  return limit;
}

}  // namespace

size_t max_reply_plain_bytes() { return reply_limit().load(); }

void set_max_reply_plain_bytes(size_t limit) { reply_limit().store(limit); }

namespace {

template <typename Plain>
bool open_into(std::vector<char>& bytes, size_t limit, Plain& plain, bool& too_large) {
  too_large = false;
  // Decryption rewrites bytes in place, and gunzip runs only if decryption succeeded.
  return Core_Common::decrypt_bytes(Core_Common::key_settings().protocol_key, bytes) &&
         Core_Common::gunzip_bounded(bytes.data(), bytes.size(), limit, plain, too_large);
}

template <typename Plain>
bool open_payload_logged(std::vector<char>& bytes, Plain& plain) {
  bool too_large = false;
  const size_t limit = max_reply_plain_bytes();
  if (open_into(bytes, limit, plain, too_large)) return true;
  if (too_large)
    Core_Common::log("Reply refused: it inflates past " + std::to_string(limit) + " bytes.", Core_Common::LOG_WARNING,
                     Core_Common::LOG_CORE);
  return false;
}

}  // namespace

bool open_payload(std::vector<char>& bytes, size_t limit, bool& too_large) {
  std::vector<char> plain;
  if (!open_into(bytes, limit, plain, too_large)) return false;
  // bytes is replaced only on success; on failure it keeps whatever decryption left in it.
  bytes.swap(plain);
  return true;
}

bool open_payload(std::vector<char>& bytes) {
  std::vector<char> plain;
  const bool ok = open_payload_logged(bytes, plain);
  // The swap happens even on failure, so bytes then holds whatever plain held.
  bytes.swap(plain);
  return ok;
}

bool open_payload(std::vector<char>& bytes, std::string& plain) {
  const bool ok = open_payload_logged(bytes, plain);
  // Swapping with a temporary empties bytes and releases its capacity, whether or not opening
  // succeeded.
  std::vector<char>().swap(bytes);
  return ok;
}

}  // namespace Core_RavenquillClient
