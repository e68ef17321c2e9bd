#pragma once
// The service's side of the sync messages: reading a request payload and building a reply payload.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace RavenquillService {

enum class request_kind { update, commit, overwrite };

struct service_request_t {
  request_kind kind = request_kind::update;
  std::string username;
  std::string password;
  int64_t client_version = 0;
  std::string client_type;
  int64_t baseline = 0;
  std::string tree_text;
};

// Why a payload could not be read; none on success.
enum class read_failure { none, undecryptable, too_large, ungzippable, bad_envelope, bad_xml, no_operation };

// Decrypts, gunzips (refusing to inflate beyond max_plain bytes), splits the envelope and reads the
// request XML.
read_failure read_request_payload(std::vector<char> payload, size_t max_plain, service_request_t& out);

enum class reply_element { none, update, commit };

struct service_reply_t {
  std::string status = "OK";  // a name of the status table
  std::string status_message;
  reply_element element = reply_element::none;
  std::string commit_result;  // "OK" or "INVALID_VERSION" on a Commit element
  int64_t version = 0;
  std::string date;
  std::string submit_client_type;
  std::string tree_text;
};

// Message XML and tree text in an envelope, gzipped and encrypted under the protocol key.
std::vector<char> build_reply_payload(const service_reply_t& reply);

const char* request_kind_name(request_kind kind);

}  // namespace RavenquillService
