#include "tests/support/signed_in_client.h"

#include <functional>
#include <thread>

#include "core/client/ravenquill_client.h"
#include "core/client/status_codes.h"
#include "core/common/message_queue.h"

namespace rq_test {

boost::system::error_code wait_for_result(std::optional<boost::system::error_code>& result,
                                          std::chrono::milliseconds timeout) {
  // The loop checks about every 0.5 ms. When no result arrives before the deadline, ErrorUnknown
  // is returned, so a timeout looks the same as that error.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!result && std::chrono::steady_clock::now() < deadline) {
    Core_Common::pump();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return result.value_or(make_error_code(Core_RavenquillClient::ErrorUnknown));
}

boost::system::error_code sign_in(Core_RavenquillClient::RavenquillClient& client, uint16_t port,
                                  const std::wstring& user, const std::wstring& password,
                                  std::chrono::milliseconds timeout) {
  using namespace Core_RavenquillClient;
  client.soap_pool().set_servlet_host("127.0.0.1", port);
  client.set_user(user, password);
  std::optional<boost::system::error_code> result;
  // The completion functions are process-wide: the previous one is put back afterwards.
  std::function<void(const boost::system::error_code&)> previous = on_update_done;
  // The handler refers to the local result, so the previous handler must be restored before this
  // function returns.
  on_update_done = [&](const boost::system::error_code& e) { result = e; };
  client.update();
  const boost::system::error_code outcome = wait_for_result(result, timeout);
  on_update_done = previous;
  return outcome;
}

}  // namespace rq_test
