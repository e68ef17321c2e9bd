// The host's readers and request checks on their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firefox/host/host_protocol.h"

using namespace rq_host;

namespace {

std::string frame(const std::string& body) { return encode_frame(body); }

// Builds a length header with no body, so a test can announce a length that disagrees with what
// follows. For example, 4097 = 0x1001 gives 01 10 00 00, and 0xFFFFFFFF promises about 4 GB.
std::string header(uint32_t n) {
  std::string h;
  // Byte i takes bits 8i to 8i+7 of n, so the lowest byte comes first.
  for (int i = 0; i < 4; ++i) h += static_cast<char>((n >> (8 * i)) & 0xFF);
  return h;
}

// The limit is 16 bytes. The \r before \n is dropped, the empty line yields no message, and
// "{\"b\"" ":2}" is one literal split in two. The line of 40 x's is refused with one error while
// the lines around it still come through, and {"c":3}, which has no newline, is only delivered by
// finish.
TEST(HostLineReader, SplitsLinesAcrossPiecesAndRefusesOverlongOnes) {
  line_reader reader(16);
  read_result got;
  const std::string input = "{\"a\":1}\r\n\n{\"b\"" ":2}\n" + std::string(40, 'x') + "\n{\"c\":3}";
  // Feeding one byte per call checks that a partial line is kept between calls.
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
  // The empty frame must still yield an empty message. The 300-byte body needs a second header
  // byte: 300 = 0x12C, so its header is 2C 01 00 00.
  const std::string input = frame("{\"id\":1}") + frame("") + frame(std::string(300, 'y'));
  EXPECT_EQ(input.substr(0, 4), std::string("\x08\x00\x00\x00", 4));
  // Three-byte pieces cut through headers and bodies alike.
  for (size_t i = 0; i < input.size(); i += 3) reader.feed(input.data() + i, std::min<size_t>(3, input.size() - i), got);
  reader.finish(got);
  ASSERT_EQ(got.messages.size(), 3u);
  EXPECT_EQ(got.messages[0], "{\"id\":1}");
  EXPECT_EQ(got.messages[1], "");
  EXPECT_EQ(got.messages[2], std::string(300, 'y'));
  EXPECT_TRUE(got.errors.empty());
}

// Each row is one bad frame followed by a good one, read by a reader with a 4096-byte limit.
// Exactly one error is expected, and the good frame must still be read, so the reader skips the
// bad body and finds the next header.
TEST(HostFrameReader, RefusesOversizedAndNonUtf8FramesAndKeepsReading) {
  struct row {
    std::string bytes;
    const char* error;
  } rows[] = {
      {header(4097) + std::string(4097, '{'), "refused"},
      {frame("{\"x\":\"\xC3\x28\"}"), "not UTF-8"},
      {frame("\xED\xA0\x80"), "not UTF-8"},  // a surrogate
      {frame("\xC0\xAF"), "not UTF-8"},      // an overlong form
  };
  for (const row& r : rows) {
    frame_reader reader(4096);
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
  frame_reader reader(4096);
  read_result got;
  // A body of exactly 4096 bytes equals the limit and is delivered.
  const std::string big = header(4096) + std::string(4096, 'a');
  reader.feed(big.data(), big.size(), got);
  EXPECT_EQ(got.messages.size(), 1u);
  const std::string huge = header(0xFFFFFFFFu);
  // The error comes as soon as the header is read, with none of the body present.
  reader.feed(huge.data(), huge.size(), got);
  ASSERT_EQ(got.errors.size(), 1u);
  // finish adds a second error because the reader was still waiting for that frame's body.
  reader.finish(got);
  EXPECT_EQ(got.errors.size(), 2u);  // input ended inside that frame
}

// With true as the second argument, the reader stops at the first bad frame. failed() turns true,
// the frame after it is not delivered, and no further error is added, not even by finish for the 4
// GB header's missing body.
TEST(HostFrameReader, StopsAtTheFirstBadFrameWhenAsked) {
  const std::string rows[] = {
      header(4097) + std::string(4097, '{'),
      header(0xFFFFFFFFu),
      frame("{\"x\":\"\xC3\x28\"}"),
  };
  for (const std::string& bad : rows) {
    frame_reader reader(4096, true);
    read_result got;
    const std::string input = frame("{\"before\":1}") + bad + frame("{\"after\":1}");
    // With 1000-byte pieces, the 4097-byte row spans several feeds.
    for (size_t i = 0; i < input.size(); i += 1000) reader.feed(input.data() + i, std::min<size_t>(1000, input.size() - i), got);
    reader.finish(got);
    EXPECT_TRUE(reader.failed());
    ASSERT_EQ(got.messages.size(), 1u);
    EXPECT_EQ(got.messages[0], "{\"before\":1}");
    EXPECT_EQ(got.errors.size(), 1u);
  }
}

// split_message turns text into JSON pieces of at most limit bytes each. Each piece carries piece
// (its index), pieces (the total) and text, and concatenating the text fields restores the input.
// A short message at limit 64 stays one piece.
TEST(HostPieces, LargeMessagesGoInPiecesThatJoinBack) {
  EXPECT_EQ(split_message("{\"a\":1}", 64).size(), 1u);
  // Multi-byte characters and characters that grow when escaped, cut at every possible place.
  std::string text;
  // Three thousand characters: every 7th index is a three-byte UTF-8 character, otherwise every
  // 11th is a control byte JSON escapes into six bytes, otherwise every 13th is a quote escaped
  // into two bytes, and the rest are x. Cuts must fall between whole characters and whole escapes.
  for (int i = 0; i < 3000; ++i) text += i % 7 == 0 ? "\xE6\xB8\xA1" : i % 11 == 0 ? "\x01" : i % 13 == 0 ? "\"" : "x";
  // The odd limit 257 moves where cuts land compared with the even limits.
  for (size_t limit : {200u, 257u, 1000u}) {
    std::vector<std::string> frames = split_message(text, limit);
    ASSERT_GT(frames.size(), 1u);
    std::string joined;
    for (size_t i = 0; i < frames.size(); ++i) {
      // The limit counts bytes of the whole JSON piece, wrapper included.
      EXPECT_LE(frames[i].size(), limit);
      EXPECT_TRUE(is_valid_utf8(frames[i]));
      nlohmann::json piece = nlohmann::json::parse(frames[i]);
      EXPECT_EQ(piece["piece"], i);
      EXPECT_EQ(piece["pieces"], frames.size());
      joined += piece["text"].get<std::string>();
    }
    EXPECT_EQ(joined, text) << limit;
  }
}

// extension_allowed accepts only when the manifest's path equals our own executable and the
// caller's id is listed in allowed_extensions. Rejected rows: an unlisted id, an empty id, a
// different path (that row also lacks type), no allowed_extensions, allowed_extensions given as a
// string rather than an array, and text that is not JSON. Every rejection must fill why.
TEST(HostManifest, OnlyAnAllowedExtensionOfOurOwnManifest) {
  const std::string self = "/proc/self/exe";
  struct row {
    std::string manifest;
    std::string id;
    bool ok;
  } rows[] = {
      {R"({"name":"x","path":"/proc/self/exe","type":"stdio","allowed_extensions":["a@b","sync@x"]})", "sync@x", true},
      {R"({"name":"x","path":"/proc/self/exe","type":"stdio","allowed_extensions":["a@b"]})", "sync@x", false},
      {R"({"name":"x","path":"/proc/self/exe","type":"stdio","allowed_extensions":["a@b"]})", "", false},
      {R"({"name":"x","path":"/bin/sh","allowed_extensions":["sync@x"]})", "sync@x", false},
      {R"({"name":"x","path":"/proc/self/exe"})", "sync@x", false},
      {R"({"name":"x","path":"/proc/self/exe","allowed_extensions":"sync@x"})", "sync@x", false},
      {"not json", "sync@x", false},
  };
  for (const row& r : rows) {
    std::string why;
    EXPECT_EQ(extension_allowed(r.manifest, self, r.id, why), r.ok) << r.manifest << " " << r.id;
    if (!r.ok) {
      EXPECT_FALSE(why.empty());
    }
  }
}

// A method call may name an interface and an object. Its argument count is checked per method
// (SetUser takes 2), the method must exist on that interface, arguments must be strings, and the
// object must not be negative. Host requests need their own field: timeout_ms for poll_until, key
// for data_folder, a non-empty string user for stored_sign_in and forget_password, and two string
// args for check_account. Unknown host names, a top-level array, truncated text and invalid UTF-8
// are all rejected.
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
      {R"({"id":12,"host":"data_folder","key":"abc"})", true, ""},
      {R"({"id":13,"host":"data_folder"})", false, "key"},
      {R"({"id":14,"host":"stored_sign_in","user":"alice"})", true, ""},
      {R"({"id":15,"host":"stored_sign_in"})", false, "user"},
      {R"({"id":16,"host":"forget_password","user":""})", false, "user"},
      {R"({"id":17,"host":"forget_password","user":7})", false, "user"},
      {R"({"id":18,"host":"check_account","args":["alice","alice-pw"]})", true, ""},
      {R"({"id":19,"host":"check_account","args":["alice"]})", false, "user name, password"},
      {R"({"id":20,"host":"check_account","args":["alice",7]})", false, "user name, password"},
      {R"({"id":21,"host":"check_account"})", false, "user name, password"},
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
  // The id may be a string and is kept as one; object and args are copied into the request.
  ASSERT_TRUE(parse_request(R"({"id":"x","object":3,"method":"SetNotes","args":["n"]})", req, error));
  EXPECT_EQ(req.id, "x");
  EXPECT_EQ(req.object, 3);
  EXPECT_EQ(req.args, std::vector<std::string>{"n"});
}

// dump does not fail on the stray 0xFF byte. It writes the replacement character U+FFFD (EF BF BD)
// in its place, so the output stays valid UTF-8.
TEST(HostRequests, DumpReplacesMalformedUtf8) {
  nlohmann::json j = {{"data", std::string("a\xFF" "b")}};
  const std::string text = dump(j);
  EXPECT_TRUE(is_valid_utf8(text));
  EXPECT_NE(text.find("a\xEF\xBF\xBD" "b"), std::string::npos);
}

}  // namespace
