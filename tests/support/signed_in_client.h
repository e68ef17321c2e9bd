#pragma once
// A sync client driven to completion against a service on loopback. The caller has registered and
// started the core (the client's replies arrive through its message queue).
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace Core_RavenquillClient {
class RavenquillClient;
}

namespace rq_test {

// Pumps the core's timers and messages until result is set or the time is up (then the error is
// "unknown", the value the client gives a request that never ended).
boost::system::error_code wait_for_result(std::optional<boost::system::error_code>& result,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Points the client at 127.0.0.1:port, gives it the account and runs an Update, the client's
// sign-in (an account without bookmarks signs in too, answered "not found"). Returns the Update's
// outcome; the client's signed_in tells whether it is signed in.
boost::system::error_code sign_in(Core_RavenquillClient::RavenquillClient& client, uint16_t port,
                                  const std::wstring& user, const std::wstring& password,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace rq_test
