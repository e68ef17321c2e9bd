#pragma once
// What a SOAP request reports to its handler: the reply payload, or an error.
#include <cstdint>
#include <string>
#include <vector>

namespace Core_Common {

// The failure of one request. Codes:
//   2 "Not Available SOAP Connection."  no servlet configured (reported synchronously)
//   3 (empty message)                   the link could not be connected (resolve or connect failed)
//   4 "Unexpected Disconnect"           the link went away before the whole reply came, including
//                                       a peer that stays silent for the idle time-out
//   5 "Reply Too Large"                 the reply frame announces more than the receive limit
//                                       (10 MB for the whole frame); ended as soon as its header is in
struct service_error_t {
  int code = 0;
  std::wstring message;
};

enum service_error_code {
  SERVICE_ERROR_NO_SERVLET = 2,
  SERVICE_ERROR_CONNECT_FAILED = 3,
  SERVICE_ERROR_DISCONNECTED = 4,
  SERVICE_ERROR_REPLY_TOO_LARGE = 5,
};

// One complete reply.
struct soap_client_received_t {
  uint32_t remote_ip = 0;  // IPv4 address of the link that carried the reply, network byte order
  std::vector<char> payload;
};

}  // namespace Core_Common
