#pragma once
// Byte transforms: keyed encryption with a random prefix and seed, gzip, Base64, random bytes.
// All return bool (true on success) and never throw.
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Core_Common {

bool encrypt_text(const std::string& key, std::string& text);
bool decrypt_text(const std::string& key, std::string& text);
bool encrypt_bytes(const std::string& key, std::vector<char>& bytes);  // unchanged on failure
bool decrypt_bytes(const std::string& key, std::vector<char>& bytes);  // unchanged on failure

// The output replaces the whole out argument. Empty input fails at once.
bool gzip_text(std::string& out, const void* data, size_t length);
bool gunzip_text(std::string& out, const void* data, size_t length);
bool gzip_bytes(const void* data, size_t length, std::vector<char>& out);
// gzip of the pieces' concatenation, without joining them first. False when all are empty.
bool gzip_pieces(const std::vector<std::pair<const void*, size_t>>& pieces, std::vector<char>& out);
bool gunzip_bytes(const void* data, size_t length, std::vector<char>& out);
// One gzip member written from text handed in piece by piece (a large document need never be
// whole in memory), with the SHA-256 of the text beside it. Any failure sticks: finish is false.
class gzip_stream_t {
public:
  explicit gzip_stream_t(bool with_digest = true);
  ~gzip_stream_t();
  gzip_stream_t(const gzip_stream_t&) = delete;
  gzip_stream_t& operator=(const gzip_stream_t&) = delete;
  void add(const void* data, size_t length);
  // Ends the member: out takes the gzip bytes, digest the SHA-256 of all that was added (a stream
  // made with a digest only).
  bool finish(std::string& out, unsigned char (&digest)[32]);
  bool finish(std::string& out);

private:
  struct state_t;
  std::unique_ptr<state_t> state_;
};
// gunzip that stops as soon as the output would pass limit bytes (too_large is then set), so a
// small input cannot inflate into gigabytes. False also when the input is not gzip or inflates to
// nothing.
bool gunzip_bounded(const void* data, size_t length, size_t limit, std::vector<char>& out, bool& too_large);
// The same into text (a tree's text is taken over as it is, not copied out of bytes).
bool gunzip_bounded(const void* data, size_t length, size_t limit, std::string& out, bool& too_large);

// One line, standard alphabet with "=" padding.
bool base64_encode(std::string& out, const void* data, size_t length);
// The same text appended to out (what it held stays in front).
void base64_append(std::string& out, const void* data, size_t length);
// Ignores every character outside the alphabet; cannot fail.
bool base64_decode(std::string& out, const char* text, size_t length);

void random_bytes(void* buffer, size_t count);

// Digests of the bytes; false only when the library fails.
bool sha1(const void* data, size_t length, unsigned char (&digest)[20]);
bool sha256(const void* data, size_t length, unsigned char (&digest)[32]);
// SHA-256 of bytes handed in piece by piece. Any failure sticks: finish is false.
class sha256_stream_t {
public:
  sha256_stream_t();
  ~sha256_stream_t();
  sha256_stream_t(const sha256_stream_t&) = delete;
  sha256_stream_t& operator=(const sha256_stream_t&) = delete;
  void add(const void* data, size_t length);
  bool finish(unsigned char (&digest)[32]);

private:
  struct state_t;
  std::unique_ptr<state_t> state_;
};

void crypto_module_init();
void crypto_module_release();

}  // namespace Core_Common
