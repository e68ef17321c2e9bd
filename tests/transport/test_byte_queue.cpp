// The byte queue of a link: bytes handed out never move or change while more are appended, and
// whatever the order of appends, takes and consumes, the bytes come out whole and in order.
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/wire/byte_queue.h"

namespace {

using Core_Wire::byte_queue;

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::minstd_rand random(seed);
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

// Hands every freed block of the usual sizes out again, zeroed: bytes a reader still held in a
// block the queue gave up would change under it.
void reuse_freed_blocks() {
  for (size_t size = 64 * 1024; size <= 1024 * 1024; size *= 2)
    Core_Common::free_pages(Core_Common::alloc_pages(size), size);
}

struct view_t {
  const char* data = nullptr;
  size_t length = 0, fresh = 0;
  bool holds(const std::string& bytes) const {
    return length == bytes.size() && (length == 0 || std::memcmp(data, bytes.data(), length) == 0);
  }
};

view_t take(byte_queue& q) {
  view_t v;
  q.take(v.data, v.length, v.fresh);
  return v;
}

TEST(ByteQueue, HandedOutBytesStayPutWhileMoreArrive) {
  // Appends during a hand-out: one that fits behind the held bytes, one that does not.
  struct append_case {
    const char* name;
    size_t held, more;
  };
  for (const append_case& c :
       {append_case{"fits behind", 1000, 5000}, append_case{"overflows the block", 60000, 200000}}) {
    const std::string first = pattern(c.held, 1), second = pattern(c.more, 2);
    byte_queue q;
    q.append(first.data(), first.size());
    view_t held = take(q);
    ASSERT_EQ(held.length, first.size()) << c.name;
    EXPECT_EQ(held.fresh, first.size()) << c.name;
    q.append(second.data(), second.size());
    reuse_freed_blocks();
    EXPECT_TRUE(held.holds(first)) << c.name << ": held bytes changed";
    EXPECT_EQ(q.size(), first.size() + second.size()) << c.name;
    q.consume(0);
    view_t again = take(q);
    EXPECT_TRUE(again.holds(first + second)) << c.name;
    EXPECT_EQ(again.fresh, second.size()) << c.name << ": only the appended bytes are new";
    q.consume(again.length);
    EXPECT_EQ(q.size(), 0u) << c.name;
    EXPECT_EQ(take(q).length, 0u) << c.name;
  }
}

// A large reply as the wire layer sees it: 8 KB reads while the reader keeps waiting for the
// whole frame, so the block grows to several MB with nothing consumed.
TEST(ByteQueue, GrowsToSeveralMegabytesWhileTheReaderWaits) {
  const std::string stream = pattern(6 * 1024 * 1024 + 123, 4);
  byte_queue q;
  for (size_t at = 0; at < stream.size(); at += 8192) {
    q.append(stream.data() + at, std::min<size_t>(8192, stream.size() - at));
    if ((at / 8192) % 50 == 0) {
      view_t v = take(q);
      ASSERT_TRUE(v.holds(stream.substr(0, std::min(at + 8192, stream.size())))) << "at " << at;
      q.consume(0);
    }
  }
  view_t all = take(q);
  EXPECT_TRUE(all.holds(stream));
  q.consume(all.length);
  EXPECT_EQ(q.size(), 0u);
}

// Random appends, takes and partial consumes against a plain string: sizes from a byte to
// several blocks, so the queue slides, grows, spills and gives blocks back along the way.
TEST(ByteQueue, MatchesAPlainStringUnderRandomUse) {
  std::mt19937 random(20240611);
  byte_queue q;
  std::string model;     // unread bytes, in order
  size_t offered = 0;    // bytes of the model already offered by an earlier take
  std::string source = pattern(1 << 20, 3);
  size_t source_at = 0;
  for (int step = 0; step < 3000; ++step) {
    switch (random() % 3) {
      case 0: {
        size_t n = random() % 4 == 0 ? random() % 300000 : random() % 3000;
        size_t at = source_at % (source.size() - n);
        std::string bytes = source.substr(at, n);
        source_at += n + 1;
        q.append(bytes.data(), bytes.size());
        model += bytes;
        break;
      }
      case 1:
      case 2: {
        view_t v = take(q);
        ASSERT_EQ(v.length, model.size()) << "step " << step;
        ASSERT_EQ(v.fresh, model.size() - offered) << "step " << step;
        ASSERT_TRUE(v.holds(model)) << "step " << step;
        // Appends while the view is held must not disturb it.
        const std::string extra = pattern(random() % 100000, static_cast<unsigned>(step));
        const std::string held(v.data, v.length);
        q.append(extra.data(), extra.size());
        reuse_freed_blocks();
        ASSERT_TRUE(v.holds(held)) << "step " << step;
        model += extra;
        size_t n = v.length == 0 ? 0 : (random() % 2 ? v.length : random() % (v.length + 1));
        q.consume(n);
        model.erase(0, n);
        offered = v.length - n;
        break;
      }
    }
    ASSERT_EQ(q.size(), model.size()) << "step " << step;
  }
  view_t last = take(q);
  EXPECT_TRUE(last.holds(model));
}

}  // namespace
