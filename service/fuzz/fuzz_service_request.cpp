// libFuzzer target over everything the service reads from the network: the request frame, the
// bounded gunzip, and the payload (envelope, message XML, bookmark tree) through the service's
// rules against an in-memory database.
//
// The input is used three ways: as raw frame bytes, as a raw (encrypted) payload, and as the
// plaintext of an envelope that is then sealed like a client would, so the fuzzer reaches the
// readers behind the encryption.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/crypto.h"
#include "core/wire_format/envelope.h"
#include "core/wire_format/frame.h"
#include "service/messages.h"
#include "service/service.h"
#include "service/store.h"

using namespace RavenquillService;

namespace {

struct fixture {
  std::unique_ptr<store_pool> stores;
  std::unique_ptr<bookmark_service> service;

  fixture() {
    std::string error;
    stores = store_pool::open(":memory:", 1, error);
    if (!stores) __builtin_trap();
    password_record_t record;
    hash_password("p", 1, record);
    stores->acquire()->add_user("u", record);
    service_config_t config;
    config.max_plain_bytes = 4u << 20;
    config.keep_versions = 2;
    config.unknown_user_iterations = 1;
    service.reset(new bookmark_service(config, *stores));
  }
};

fixture& the_fixture() {
  static fixture* f = new fixture();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fixture& f = the_fixture();
  const char* bytes = reinterpret_cast<const char*>(data);

  Core_WireFormat::request_frame_t frame;
  size_t consumed = 0;
  Core_WireFormat::parse_request_frame(bytes, size, 1 << 16, frame, consumed);

  std::vector<char> inflated;
  bool too_large = false;
  Core_Common::gunzip_bounded(bytes, size, 1 << 20, inflated, too_large);

  request_outcome_t outcome;
  std::vector<char> raw(bytes, bytes + size);
  f.service->handle_payload(raw, outcome);

  std::vector<char> sealed = Core_RavenquillClient::seal_payload(std::vector<char>(bytes, bytes + size));
  request_outcome_t outcome2;
  f.service->handle_payload(std::move(sealed), outcome2);
  return 0;
}
