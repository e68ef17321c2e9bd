#pragma once
// The payload layers shared by the sync requests and replies: an envelope of two length-prefixed
// parts (message XML, tree text), gzipped and then encrypted under the protocol key.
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

// gzip, then encrypt with the protocol key. A failed step passes its input on unchanged.
std::vector<char> seal_payload(std::vector<char> envelope);

// Decrypt with the protocol key, then gunzip. False (bytes unspecified) when either step fails.
bool open_payload(std::vector<char>& bytes);

}  // namespace Core_RavenquillClient
