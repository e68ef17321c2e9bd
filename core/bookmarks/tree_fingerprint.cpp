#include "core/bookmarks/tree_fingerprint.h"

#include <cstdint>
#include <cstring>

#include "core/common/crypto.h"

namespace Core_Bookmarks {

namespace {

// Every field goes in with its length, so no two different trees give the same bytes. The bytes
// are digested a block at a time: a large tree's text is never whole in memory.
class fingerprint_writer {
public:
  void node(const BookmarkNode& n) {
    text(n.guid);
    number(n.type);
    text(n.name);
    text(n.description);
    text(n.tag);
    text(n.keyword);
    text(n.url);
    text(n.feedurl);
    text(n.iconfile);
    number(n.created);
    number(n.modified);
    number(n.index);
    number(static_cast<int64_t>(n.children.size()));
    for (const BookmarkNode& child : n.children) node(child);
  }

  std::string finish() {
    flush();
    unsigned char digest[32];
    if (!stream_.finish(digest)) return std::string();
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
  }

private:
  void number(int64_t v) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF);
    append(bytes, sizeof bytes);
  }
  void text(const std::string& s) {
    number(static_cast<int64_t>(s.size()));
    append(s.data(), s.size());
  }
  void text(const std::wstring& s) {
    number(static_cast<int64_t>(s.size()));
    append(s.data(), s.size() * sizeof(wchar_t));
  }
  void append(const void* data, size_t length) {
    block_.append(static_cast<const char*>(data), length);
    if (block_.size() >= kBlock) flush();
  }
  void flush() {
    stream_.add(block_.data(), block_.size());
    block_.clear();
  }

  static constexpr size_t kBlock = 1 << 16;
  Core_Common::sha256_stream_t stream_;
  std::string block_;
};

}  // namespace

std::string tree_fingerprint(const BookmarkNode& tree) {
  fingerprint_writer w;
  w.node(tree);
  return w.finish();
}

}  // namespace Core_Bookmarks
