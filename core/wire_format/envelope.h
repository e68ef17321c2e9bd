#pragma once
// The payload layers shared by the sync requests and replies, on both sides: an envelope of two
// length-prefixed parts (message XML, tree text), gzipped and then encrypted under the protocol key.
#include <cstddef>
#include <string>
#include <vector>

namespace Core_RavenquillClient {

// Status of an envelope split: code 0 and an empty message on success, code 4 (PROTOCOL_ERROR)
// and "Invalid Extend Protocol." otherwise.
struct envelope_status_t {
  int code = 0;
  std::string message;
};

// 4-byte big-endian length of the message XML, 4-byte big-endian length of the tree text, then
// both texts.
std::vector<char> build_envelope(const std::string& message_xml, const std::string& tree_text);

// Reads the two lengths. On success message_xml receives the message and payload keeps only the
// tree text. A second length that does not match leaves the message already taken out.
bool split_envelope(std::vector<char>& payload, std::vector<char>& message_xml, envelope_status_t& status);
bool split_envelope(std::string& payload, std::vector<char>& message_xml, envelope_status_t& status);

// gzip, then encrypt with the protocol key. A failed step passes its input on unchanged.
std::vector<char> seal_payload(std::vector<char> envelope);
// seal_payload of build_envelope(message_xml, tree_text), without building the envelope: a whole
// account's tree is not copied once more on its way out.
std::vector<char> seal_envelope(const std::string& message_xml, const std::string& tree_text);

// Largest inflated reply the client reads: 64 MiB, or RAVENQUILL_MAX_REPLY_BYTES (a decimal byte count)
// when set. The frame limit bounds only the compressed bytes, and a gzip stream can inflate a
// thousandfold, so a reply is refused as soon as its inflated bytes would pass this.
size_t max_reply_plain_bytes();
void set_max_reply_plain_bytes(size_t limit);

// Decrypt with the protocol key, then gunzip at most limit bytes (too_large tells that the limit
// stopped it). False (bytes unspecified) when either step fails.
bool open_payload(std::vector<char>& bytes, size_t limit, bool& too_large);
// The same with max_reply_plain_bytes(); a refused reply is logged.
bool open_payload(std::vector<char>& bytes);
// The same into text: bytes are spent (emptied).
bool open_payload(std::vector<char>& bytes, std::string& plain);

}  // namespace Core_RavenquillClient
