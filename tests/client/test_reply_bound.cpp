// A reply's inflated size is bounded: the frame limit only bounds its compressed bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/client/envelope.h"
#include "core/client/protocol.h"
#include "core/client/ravenquill_client.h"
#include "core/client/status_codes.h"
#include "core/common/crypto.h"
#include "core/common/key_settings.h"
#include "tests/client/client_test_util.h"

using namespace Core_RavenquillClient;

namespace {

// Peak resident memory of this process in KiB since the last reset.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

bool reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// gzip (by the gzip program) of `size` zero bytes, sealed under the protocol key as a reply is.
std::vector<char> sealed_zeros(size_t size) {
  const std::string command = "head -c " + std::to_string(size) + " /dev/zero | gzip -1 -c";
  std::vector<char> bytes;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return bytes;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  ::pclose(p);
  Core_Common::encrypt_bytes(Core_Common::key_settings().protocol_key, bytes);
  return bytes;
}

// Restores the process-wide limit when a test changed it.
struct limit_guard {
  size_t saved = max_reply_plain_bytes();
  ~limit_guard() { set_max_reply_plain_bytes(saved); }
};

}  // namespace

TEST(ReplyBound, DefaultIsSixtyFourMebibytes) {
  if (std::getenv("RAVENQUILL_MAX_REPLY_BYTES")) GTEST_SKIP() << "RAVENQUILL_MAX_REPLY_BYTES is set";
  EXPECT_EQ(max_reply_plain_bytes(), size_t(64) << 20);
}

TEST(ReplyBound, ReplyInflatingPastTheBoundIsInvalidProtocolAndMemoryStaysBounded) {
  limit_guard guard;
  set_max_reply_plain_bytes(size_t(64) << 20);  // the default, whatever the environment says
  // 256 MiB of zeros gzip to about 1 MB: well inside the 10 MB frame limit.
  const std::vector<char> bomb = sealed_zeros(size_t(256) << 20);
  ASSERT_GT(bomb.size(), 100000u);
  ASSERT_LT(bomb.size(), size_t(10) << 20);
  ASSERT_TRUE(reset_peak_rss());
  const long before = peak_rss_kib();
  ASSERT_GT(before, 0);

  RavenquillClient client;
  client.operation = ClientOperation::Update;
  boost::system::error_code error;
  EXPECT_FALSE(read_update_reply(bomb, error, client));
  EXPECT_EQ(error, make_error_code(ErrorInvalidProtocol));
  EXPECT_EQ(client.operation, ClientOperation::None);
  EXPECT_FALSE(client.signed_in);

  // The bound is 64 MiB; without it the inflated bytes alone (and their copies) take 256 MiB and more.
  const long grown_kib = peak_rss_kib() - before;
  EXPECT_LT(grown_kib, 160 * 1024) << "peak resident memory grew by " << grown_kib << " KiB";
}

TEST(ReplyBound, LimitIsExactAndChangeable) {
  limit_guard guard;
  rq_client_test::reply_fields fields;
  fields.element = "Update";
  fields.version = 4;
  fields.tree = rq_client_test::tree_text({"a", "b"});
  const std::vector<char> reply = rq_client_test::crafted_reply(fields);

  std::vector<char> plain = reply;
  bool too_large = true;
  ASSERT_TRUE(open_payload(plain, SIZE_MAX, too_large));
  EXPECT_FALSE(too_large);
  const size_t inflated = plain.size();

  for (const auto& [limit, readable] : {std::pair<size_t, bool>{inflated, true}, {inflated - 1, false}}) {
    set_max_reply_plain_bytes(limit);
    std::vector<char> bytes = reply;
    bool too_large = true;
    EXPECT_EQ(open_payload(bytes, limit, too_large), readable) << limit;
    EXPECT_EQ(too_large, !readable) << limit;

    RavenquillClient client;
    client.operation = ClientOperation::Update;
    boost::system::error_code error;
    EXPECT_EQ(read_update_reply(reply, error, client), readable) << limit;
    if (readable) {
      EXPECT_FALSE(error);
      EXPECT_EQ(client.snapshot.version, 4);
    } else {
      EXPECT_EQ(error, make_error_code(ErrorInvalidProtocol));
    }
  }
}

TEST(ReplyBound, NotGzipIsNotReportedAsTooLarge) {
  std::vector<char> bytes(100, 'x');
  Core_Common::encrypt_bytes(Core_Common::key_settings().protocol_key, bytes);
  bool too_large = true;
  EXPECT_FALSE(open_payload(bytes, 1 << 20, too_large));
  EXPECT_FALSE(too_large);
}
