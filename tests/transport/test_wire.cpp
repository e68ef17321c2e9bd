// The wire layer with a protocol of the test's own in the SOAP client's table entry, on both
// transports.
#include "loopback_server.h"
#include "transport_fixture.h"

namespace rq_test {
namespace {

// Records every offer; answers with what `policy` returns for the bytes offered.
class recording_protocol : public Core_Wire::InterfaceWireCallback {
public:
  // fresh counts the bytes of data not offered before; over a whole stream they add up to its
  // length, while data may repeat bytes left unconsumed.
  struct offer_t {
    std::string data;
    size_t fresh;
  };

  // Takes over the SOAP client's table slot for its lifetime and puts the previous callback back
  // on destruction, so instances in one slot must end in reverse order of creation.
  recording_protocol() : saved_(Core_Wire::protocol(Core_Wire::soap_protocol_index)) {
    Core_Wire::set_protocol(Core_Wire::soap_protocol_index, this);
  }
  ~recording_protocol() override { Core_Wire::set_protocol(Core_Wire::soap_protocol_index, saved_); }

  bool recognize(const char*, size_t, const Core_Wire::link_addresses_t&) override { return false; }
  void attach(Core_Wire::WireLinkLayer*, void*&) override {}
  void detached(Core_Wire::WireLinkLayer*, void*& handle, const boost::system::error_code& code) override {
    ++detached_count;
    detach_code = code;
    handle = nullptr;
  }
  void link_connected(Core_Wire::WireLinkLayer*, void*) override { ++connected; }
  void connect_failed(Core_Wire::WireLinkLayer*, void*, const boost::system::error_code&) override { ++failed; }
  void link_received(Core_Wire::WireLinkLayer* link, void* handle, const char* data, size_t length, size_t fresh,
                     int64_t& consumed) override {
    // Counts offers that arrive after a detach; the tests expect none.
    if (detached_count) ++offers_after_detach;
    offers.push_back({std::string(data, length), fresh});
    // Only a positive consumed count is recorded in taken; zero, or any other value the policy
    // returns, is handed back to the link unchanged.
    consumed = policy(link, handle, std::string(data, length));
    if (consumed > 0) taken.append(data, static_cast<size_t>(consumed));
  }
  void send_drained(Core_Wire::WireLinkLayer*, void*) override { ++drained; }

  // Called on every offer without a check, so it must be set before the connection can deliver
  // data.
  std::function<int64_t(Core_Wire::WireLinkLayer*, void*, const std::string&)> policy;
  std::vector<offer_t> offers;
  std::string taken;
  int connected = 0, failed = 0, detached_count = 0, drained = 0, offers_after_detach = 0;
  boost::system::error_code detach_code;

private:
  Core_Wire::InterfaceWireCallback* saved_;
};

using TransportWire = TransportTest;
// Runs each TEST_P once per transport, named "Service" and "Fallback".
INSTANTIATE_TEST_SUITE_P(Transports, TransportWire, all_transports(), transport_name);

// The server sends "abc", pauses 60 ms, sends "defgh", pauses and closes. With take 0 the link
// offers "abc" and then "abcdefgh". With take 3 it offers "abc" (3 taken), then "defgh" (3 taken),
// then "gh" again with no fresh bytes (2 taken).
TEST_P(TransportWire, OffersGrowUntilConsumedAndEndAfterPeerClose) {
  const std::string stream = "abcdefgh";
  struct policy_case {
    const char* name;
    int64_t take;  // bytes taken per offer, 0 = wait for more
  };
  for (const policy_case& c : {policy_case{"waits", 0}, policy_case{"takes three at a time", 3}}) {
    loopback_server server([&](int fd) {
      write_all(fd, stream.substr(0, 3));
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      // The pauses keep the two writes and the close apart, so the link gets them as separate
      // arrivals.
      write_all(fd, stream.substr(3));
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    });
    recording_protocol p;
    p.policy = [&](Core_Wire::WireLinkLayer*, void*, const std::string& data) {
      // Capping at the offered size lets the last "gh" be taken whole (2), so taken ends equal to
      // the stream.
      return std::min<int64_t>(c.take, static_cast<int64_t>(data.size()));
    };
    int owner = 0;
    Core_Wire::WireLinkLayer* link = nullptr;
    // &owner is the token later calls on this link must present; link is filled in as an output
    // parameter.
    Core_Wire::wire_connect(Core_Wire::link_pool(), &owner, link, "127.0.0.1", server.port(), 0, false);
    ASSERT_NE(link, nullptr);
    ASSERT_TRUE(pump_until([&] { return p.detached_count > 0; })) << c.name;
    EXPECT_EQ(p.connected, 1) << c.name;
    EXPECT_EQ(p.detached_count, 1) << c.name;
    EXPECT_EQ(p.detach_code, boost::asio::error::eof) << c.name;
    EXPECT_EQ(p.offers_after_detach, 0) << c.name;
    ASSERT_FALSE(p.offers.empty()) << c.name;
    size_t fresh_total = 0;
    for (const auto& offer : p.offers) fresh_total += offer.fresh;
    // Both policies must see all 8 bytes as fresh exactly once, however often they are offered
    // again.
    EXPECT_EQ(fresh_total, stream.size()) << c.name;
    if (c.take == 0) {
      // The same first bytes come again with the new ones; the last offer holds all of them.
      for (const auto& offer : p.offers) EXPECT_EQ(stream.compare(0, offer.data.size(), offer.data), 0) << c.name;
      EXPECT_EQ(p.offers.back().data, stream) << c.name;
      EXPECT_EQ(p.taken, "") << c.name;
    } else {
      EXPECT_EQ(p.taken, stream) << c.name;
      // A partly consumed offer is followed at once by the rest, with no new bytes.
      bool saw_reoffer = false;
      // Starts at 1 because the first offer always brings fresh bytes.
      for (size_t i = 1; i < p.offers.size(); ++i)
        if (p.offers[i].fresh == 0) saw_reoffer = true;
      EXPECT_TRUE(saw_reoffer) << c.name;
    }
    // After the peer's end of stream the link and its buffered bytes are gone.
    EXPECT_EQ(Core_Wire::wire_counters().live_links, 0) << c.name;
    EXPECT_EQ(Core_Wire::wire_counters().buffered_bytes, 0) << c.name;
  }
}

TEST_P(TransportWire, DropAfterSendDeliversTheLastBytesThenEndsTheStream) {
  std::atomic<bool> got_ack{false}, saw_end{false};
  loopback_server server([&](int fd) {
    write_all(fd, "bye");
    std::string ack;
    if (read_exact(fd, ack, 3) && ack == "ack") got_ack = true;
    saw_end = wait_peer_closed(fd, 3000);
  });
  recording_protocol p;
  int owner = 0;
  p.policy = [&](Core_Wire::WireLinkLayer* link, void* handle, const std::string& data) -> int64_t {
    // Waits until the whole "bye" has gathered, since it may arrive in pieces.
    if (data != "bye") return 0;
    Core_Wire::wire_send(link, handle, "ack", 3);
    return Core_Wire::drop_link_after_send;
  };
  Core_Wire::WireLinkLayer* link = nullptr;
  Core_Wire::wire_connect(Core_Wire::link_pool(), &owner, link, "127.0.0.1", server.port(), 0, false);
  ASSERT_TRUE(pump_until([&] { return saw_end.load(); }));
  EXPECT_TRUE(got_ack.load());
  EXPECT_EQ(p.detached_count, 1);
  // An empty error code: ending after the last send is a clean detach, unlike the eof of a peer
  // close.
  EXPECT_FALSE(p.detach_code);
}

TEST_P(TransportWire, WrongOwnerIsRefusedAndDisconnectIsSilent) {
  loopback_server server([&](int fd) { hold_until_closed(server, fd); });
  recording_protocol p;
  p.policy = [](Core_Wire::WireLinkLayer*, void*, const std::string&) { return 0; };
  int owner = 0, stranger = 0;
  Core_Wire::WireLinkLayer* link = nullptr;
  Core_Wire::wire_connect(Core_Wire::link_pool(), &owner, link, "127.0.0.1", server.port(), 0, false);
  ASSERT_TRUE(pump_until([&] { return p.connected == 1; }));
  // Calls presenting a token other than the one given to wire_connect are refused by throwing a
  // bool.
  EXPECT_THROW(Core_Wire::wire_send(link, &stranger, "x", 1), bool);
  EXPECT_THROW(Core_Wire::wire_disconnect(Core_Wire::link_pool(), &stranger, link), bool);
  Core_Wire::wire_disconnect(Core_Wire::link_pool(), &owner, link);
  EXPECT_EQ(link, nullptr);
  ASSERT_TRUE(pump_until([] { return Core_Wire::wire_counters().live_links == 0; }));
  EXPECT_EQ(p.detached_count, 0);  // the protocol gave the link up itself
}

// The expected values add 112 for each step of length/1500 + 1: 0 and 1499 give one step, 1500 two
// (1724), 3000 three (3336).
TEST(TransportWireMeter, TrafficEstimateAddsPacketOverhead) {
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 112}, {1, 113}, {1499, 1611}, {1500, 1724}, {3000, 3336}};
  for (const auto& c : cases) EXPECT_EQ(Core_Wire::traffic_estimate(c.first), c.second) << c.first;
}

}  // namespace
}  // namespace rq_test
