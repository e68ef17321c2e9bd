/*
 * Checks the request and reply framing against byte layouts built by hand. A request frame is a
 * 4-byte big-endian value, a 4-byte big-endian payload length, the payload, a 2-byte tag length
 * and the tag. A reply frame has only the value, the length and the payload. The tests cover every
 * partial prefix, surplus bytes after a frame, size limits decided from the header alone, and
 * whether the builders agree with the parser.
 */
#include <gtest/gtest.h>

// The framing both sides share.
#include "core/wire_format/frame.h"

using namespace Core_WireFormat;

namespace {

std::vector<char> frame_bytes(uint32_t value, const std::string& payload, const std::string& tag,
                              int64_t announced = -1) {
  // announced lets the header claim a length other than the payload's, so limits can be tested
  // before any payload arrives.
  const uint32_t m = announced < 0 ? static_cast<uint32_t>(payload.size()) : static_cast<uint32_t>(announced);
  std::vector<char> out = {char(value >> 24), char(value >> 16), char(value >> 8), char(value),
                           char(m >> 24),     char(m >> 16),     char(m >> 8),     char(m)};
  out.insert(out.end(), payload.begin(), payload.end());
  // Only the low 16 bits of the tag size are written, which is what two length bytes carry.
  out.push_back(char(tag.size() >> 8));
  out.push_back(char(tag.size()));
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

}  // namespace

TEST(RequestFrame, ReadsValuePayloadAndTagAndIgnoresSurplus) {
  std::vector<char> bytes = frame_bytes(0x01020304, "payload", "tag");
  const size_t frame_size = bytes.size();
  bytes.push_back('X');  // not part of the frame
  request_frame_t f;
  size_t consumed = 0;
  ASSERT_EQ(parse_request_frame(bytes.data(), bytes.size(), 1 << 20, f, consumed), frame_state::complete);
  EXPECT_EQ(f.value, 0x01020304u);
  EXPECT_EQ(std::string(f.payload.begin(), f.payload.end()), "payload");
  EXPECT_EQ(f.tag, "tag");
  // consumed stops before the extra 'X', leaving it for the next frame.
  EXPECT_EQ(consumed, frame_size);
}

TEST(RequestFrame, EveryProperPrefixNeedsMore) {
  // The frame is 8 + 3 + 2 = 13 bytes, so n runs from 0 through 12, including the empty input and
  // the header alone.
  const std::vector<char> bytes = frame_bytes(0, "abc", "");
  for (size_t n = 0; n < bytes.size(); ++n) {
    request_frame_t f;
    size_t consumed = 0;
    EXPECT_EQ(parse_request_frame(bytes.data(), n, 1 << 20, f, consumed), frame_state::need_more) << n;
  }
  request_frame_t f;
  size_t consumed = 0;
  ASSERT_EQ(parse_request_frame(bytes.data(), bytes.size(), 1 << 20, f, consumed), frame_state::complete);
  EXPECT_TRUE(f.tag.empty());
}

TEST(RequestFrame, SizeLimit) {
  struct row {
    int64_t announced;
    std::string payload, tag;
    size_t limit;
    // Only the first given bytes are parsed, which shows whether the refusal comes before the
    // payload or tag arrives.
    size_t given;  // bytes handed to the parser
    frame_state expected;
  };
  const row rows[] = {
      // Exactly at the limit is accepted: 8 + 3 + 2 + 2.
      {-1, "abc", "xy", 15, SIZE_MAX, frame_state::complete},
      {-1, "abc", "xy", 14, SIZE_MAX, frame_state::too_large},
      // Refused from the header alone, before the payload arrives.
      {1000000, "", "", 1000, 8, frame_state::too_large},
      // A length near 4 GB must not wrap around the limit check.
      {0xFFFFFFFFll, "", "", 16u << 20, 8, frame_state::too_large},
      // The tag length pushes the frame over.
      {-1, "abc", std::string(100, 't'), 50, 13, frame_state::too_large},
  };
  for (const row& r : rows) {
    const std::vector<char> bytes = frame_bytes(0, r.payload, r.tag, r.announced);
    request_frame_t f;
    size_t consumed = 0;
    // std::min keeps SIZE_MAX in given from reaching past the buffer.
    EXPECT_EQ(parse_request_frame(bytes.data(), std::min(r.given, bytes.size()), r.limit, f, consumed), r.expected)
        << r.limit << " " << r.announced;
  }
}

TEST(ReplyFrame, LayoutIsValueLengthPayload) {
  const std::vector<char> frame = build_reply_frame({'h', 'i'}, 7);
  const std::vector<char> expected = {0, 0, 0, 7, 0, 0, 0, 2, 'h', 'i'};
  EXPECT_EQ(frame, expected);
  // An empty payload still yields the full 8-byte header.
  EXPECT_EQ(build_reply_frame({}).size(), 8u);
}

TEST(ReplyFrame, ParsedOnceWholeAndRefusedPastTheLimit) {
  std::vector<char> frame = build_reply_frame({'a', 'b', 'c'}, 9);
  frame.push_back('X');  // surplus after the frame
  size_t payload = 99;
  // The reply frame is 8 + 3 = 11 bytes before the 'X', so every prefix up to 10 bytes needs more.
  for (size_t n = 0; n < 11; ++n)
    EXPECT_EQ(parse_reply_frame(frame.data(), n, 1 << 20, payload), frame_state::need_more) << n;
  ASSERT_EQ(parse_reply_frame(frame.data(), frame.size(), 1 << 20, payload), frame_state::complete);
  EXPECT_EQ(payload, 3u);
  // A limit of 11 still accepts the frame, so the limit counts the header as well as the payload.
  EXPECT_EQ(parse_reply_frame(frame.data(), frame.size(), 11, payload), frame_state::complete);
  // The header alone tells a frame is too large; a length near 4 GB does not wrap.
  EXPECT_EQ(parse_reply_frame(frame.data(), 8, 10, payload), frame_state::too_large);
  const char huge[8] = {0, 0, 0, 0, '\xff', '\xff', '\xff', '\xff'};
  EXPECT_EQ(parse_reply_frame(huge, 8, 10u << 20, payload), frame_state::too_large);
}

TEST(RequestFrame, BuiltFrameReadsBackAndItsPartsMatch) {
  const std::vector<char> payload = {'p', 'a', 'y'};
  // 70000 exceeds 65535, so the tag read back is cut to max_tag_size.
  const std::string long_tag(70000, 't');  // cut to what two length bytes carry
  for (const std::string& tag : {std::string(), std::string("tag"), long_tag}) {
    const std::vector<char> bytes = build_request_frame(payload, 0x0A0B0C0D, tag);
    char head[8];
    request_frame_head(0x0A0B0C0D, payload.size(), head);
    std::vector<char> joined(head, head + 8);
    joined.insert(joined.end(), payload.begin(), payload.end());
    const std::vector<char> tail = request_frame_tail(tag);
    joined.insert(joined.end(), tail.begin(), tail.end());
    // The one-call builder must equal head, payload and tail joined.
    EXPECT_EQ(bytes, joined);

    request_frame_t f;
    size_t consumed = 0;
    ASSERT_EQ(parse_request_frame(bytes.data(), bytes.size(), 1 << 20, f, consumed), frame_state::complete);
    EXPECT_EQ(f.value, 0x0A0B0C0Du);
    EXPECT_EQ(f.payload, payload);
    EXPECT_EQ(f.tag, tag.substr(0, max_tag_size));
  }
  // An empty tag leaves just its two zero length bytes.
  EXPECT_EQ(request_frame_tail(""), (std::vector<char>{0, 0}));
}
