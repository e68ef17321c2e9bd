// The host's readers and request checks on their own.
#include <gtest/gtest.h>

#include <string>

#include "firefox/host/host_protocol.h"

using namespace rq_host;

namespace {

std::string frame(const std::string& body) { return encode_frame(body); }

std::string header(uint32_t n) {
  std::string h;
  for (int i = 0; i < 4; ++i) h += static_cast<char>((n >> (8 * i)) & 0xFF);
  return h;
}

TEST(HostLineReader, SplitsLinesAcrossPiecesAndRefusesOverlongOnes) {
  line_reader reader(16);
  read_result got;
  const std::string input = "{\"a\":1}\r\n\n{\"b\"" ":2}\n" + std::string(40, 'x') + "\n{\"c\":3}";
  for (char c : input) reader.feed(&c, 1, got);  // byte by byte
  reader.finish(got);
  ASSERT_EQ(got.messages.size(), 3u);
  EXPECT_EQ(got.messages[0], "{\"a\":1}");
  EXPECT_EQ(got.messages[1], "{\"b\":2}");
  EXPECT_EQ(got.messages[2], "{\"c\":3}");
  ASSERT_EQ(got.errors.size(), 1u);
  EXPECT_NE(got.errors[0].find("refused"), std::string::npos);
}

TEST(HostFrameReader, ReadsLittleEndianFramesInAnyPieces) {
  frame_reader reader;
  read_result got;
  const std::string input = frame("{\"id\":1}") + frame("") + frame(std::string(300, 'y'));
  EXPECT_EQ(input.substr(0, 4), std::string("\x08\x00\x00\x00", 4));
  for (size_t i = 0; i < input.size(); i += 3) reader.feed(input.data() + i, std::min<size_t>(3, input.size() - i), got);
  reader.finish(got);
  ASSERT_EQ(got.messages.size(), 3u);
  EXPECT_EQ(got.messages[0], "{\"id\":1}");
  EXPECT_EQ(got.messages[1], "");
  EXPECT_EQ(got.messages[2], std::string(300, 'y'));
  EXPECT_TRUE(got.errors.empty());
}

TEST(HostFrameReader, RefusesOversizedAndNonUtf8FramesAndKeepsReading) {
  struct row {
    std::string bytes;
    const char* error;
  } rows[] = {
      {header(MAX_BROWSER_FRAME + 1) + std::string(MAX_BROWSER_FRAME + 1, '{'), "refused"},
      {frame("{\"x\":\"\xC3\x28\"}"), "not UTF-8"},
      {frame("\xED\xA0\x80"), "not UTF-8"},  // a surrogate
      {frame("\xC0\xAF"), "not UTF-8"},      // an overlong form
  };
  for (const row& r : rows) {
    frame_reader reader;
    read_result got;
    const std::string input = r.bytes + frame("{\"ok\":true}");
    reader.feed(input.data(), input.size(), got);
    reader.finish(got);
    ASSERT_EQ(got.errors.size(), 1u) << r.error;
    EXPECT_NE(got.errors[0].find(r.error), std::string::npos) << got.errors[0];
    ASSERT_EQ(got.messages.size(), 1u);
    EXPECT_EQ(got.messages[0], "{\"ok\":true}");
  }
  // Exactly the limit is accepted; a header that promises 4 GB is refused without waiting for it.
  frame_reader reader;
  read_result got;
  const std::string big = header(MAX_BROWSER_FRAME) + std::string(MAX_BROWSER_FRAME, 'a');
  reader.feed(big.data(), big.size(), got);
  EXPECT_EQ(got.messages.size(), 1u);
  const std::string huge = header(0xFFFFFFFFu);
  reader.feed(huge.data(), huge.size(), got);
  ASSERT_EQ(got.errors.size(), 1u);
  reader.finish(got);
  EXPECT_EQ(got.errors.size(), 2u);  // input ended inside that frame
}

TEST(HostRequests, ChecksShapeMethodAndArguments) {
  struct row {
    const char* text;
    bool ok;
    const char* error;
  } rows[] = {
      {R"({"id":1,"method":"SetUser","args":["a","b"]})", true, ""},
      {R"({"id":2,"interface":"IRavenquillInfo","object":2,"method":"GetStatus"})", true, ""},
      {R"({"id":3,"interface":"IRavenquillExtension","method":"SetUser","args":["a"]})", false, "takes 2"},
      {R"({"id":4,"interface":"IRavenquillInfo","method":"Sync","args":["x"]})", false, "no method"},
      {R"({"id":5,"method":"Sync","args":[1]})", false, "string"},
      {R"({"id":6,"method":"Sync","object":-1})", false, "object"},
      {R"({"id":7,"host":"poll_until","timeout_ms":100})", true, ""},
      {R"({"id":8,"host":"poll_until"})", false, "timeout_ms"},
      {R"({"id":9,"host":"format-disk"})", false, "unknown host"},
      {R"([1,2])", false, "object"},
      {R"({"id":10,"method":"Poll")", false, "not JSON"},
      {"{\"id\":11,\"method\":\"\xFF\"}", false, "not JSON"},
  };
  for (const row& r : rows) {
    request req;
    std::string error;
    EXPECT_EQ(parse_request(r.text, req, error), r.ok) << r.text;
    if (!r.ok) {
      EXPECT_NE(error.find(r.error), std::string::npos) << r.text << ": " << error;
    }
  }
  request req;
  std::string error;
  ASSERT_TRUE(parse_request(R"({"id":"x","object":3,"method":"SetNotes","args":["n"]})", req, error));
  EXPECT_EQ(req.id, "x");
  EXPECT_EQ(req.object, 3);
  EXPECT_EQ(req.args, std::vector<std::string>{"n"});
}

TEST(HostRequests, DumpReplacesMalformedUtf8) {
  nlohmann::json j = {{"data", std::string("a\xFF" "b")}};
  const std::string text = dump(j);
  EXPECT_TRUE(is_valid_utf8(text));
  EXPECT_NE(text.find("a\xEF\xBF\xBD" "b"), std::string::npos);
}

}  // namespace
