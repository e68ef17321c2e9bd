#include "core/common/crypto.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/gzip.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <random>

namespace Core_Common {

namespace {

constexpr size_t seed_size = 8;
constexpr size_t min_message = 26;  // shortest message: 4-byte prefix, 14-byte plaintext, seed

bool digest(const EVP_MD* md, const void* data, size_t length, unsigned char* out) {
  unsigned int out_len = 0;
  return EVP_Digest(data, length, out, &out_len, md, nullptr) == 1;
}

// IV[i] = D[i] xor D[i + 16], D = SHA-256 of the seed.
bool derive_iv(const unsigned char* seed, unsigned char (&iv)[16]) {
  unsigned char d[32];
  if (!sha256(seed, seed_size, d)) return false;
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(d[i] ^ d[i + 16]);
  return true;
}

// AES-256-CFB with 128-bit feedback over the buffer in place; the length does not change.
bool aes_cfb(bool encrypt, const unsigned char (&key)[32], const unsigned char (&iv)[16], std::string& buffer) {
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return false;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cfb128(), nullptr, key, iv, encrypt ? 1 : 0) != 1) return false;
  if (buffer.empty()) return true;
  std::string out(buffer.size(), '\0');
  int out_len = 0, final_len = 0;
  auto* out_p = reinterpret_cast<unsigned char*>(&out[0]);
  if (EVP_CipherUpdate(ctx.get(), out_p, &out_len, reinterpret_cast<const unsigned char*>(buffer.data()),
                       static_cast<int>(buffer.size())) != 1)
    return false;
  if (EVP_CipherFinal_ex(ctx.get(), out_p + out_len, &final_len) != 1) return false;
  if (static_cast<size_t>(out_len + final_len) != buffer.size()) return false;
  buffer.swap(out);
  return true;
}

template <class Filter>
bool run_filter(Filter* filter, std::string& sink_text, const void* data, size_t length) {
  try {
    CryptoPP::ArraySource source(static_cast<const CryptoPP::byte*>(data), length, true, filter);
    return true;
  } catch (const std::exception&) {
    sink_text.clear();
    return false;
  }
}

// One gzip member inflated by zlib, all of the input used and the output within limit: true only
// then. Anything else (damage, trailing bytes, a header zlib reads differently, too much output)
// is left to the filter, whose verdict stands; zlib only spares it the common, sound case, where
// both give the same bytes and the filter is several times slower.
template <class Out>
bool inflate_clean(const void* data, size_t length, size_t limit, Out& out) {
  out.clear();
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return false;
  const auto* in = static_cast<const unsigned char*>(data);
  size_t in_left = length;
  // Room for the size the gzip trailer announces (a single member's, modulo 4 GiB), so a large
  // text is not grown by doubling to up to twice its size. Only a hint: bounded by what the input
  // can inflate to and by a size any machine can spare; a damaged trailer fails the check below.
  if (length >= 18) {
    const auto* tail = static_cast<const unsigned char*>(data) + length - 4;
    const size_t announced = size_t(tail[0]) | size_t(tail[1]) << 8 | size_t(tail[2]) << 16 | size_t(tail[3]) << 24;
    try {
      out.reserve(std::min({announced, limit, length * 1032, size_t(256) << 20}));
    } catch (const std::bad_alloc&) {
    }
  }
  unsigned char buffer[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (zs.avail_in == 0 && in_left != 0) {
      const size_t piece = std::min<size_t>(in_left, 1u << 30);
      zs.next_in = const_cast<unsigned char*>(in);
      zs.avail_in = static_cast<uInt>(piece);
      in += piece;
      in_left -= piece;
    }
    zs.next_out = buffer;
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    const size_t produced = sizeof buffer - zs.avail_out;
    if (produced > limit - out.size()) {
      rc = Z_BUF_ERROR;
      break;
    }
    out.insert(out.end(), reinterpret_cast<const char*>(buffer), reinterpret_cast<const char*>(buffer) + produced);
    if (rc == Z_BUF_ERROR && produced != 0) rc = Z_OK;  // output space was the only limit
  }
  const bool clean = rc == Z_STREAM_END && zs.avail_in == 0 && in_left == 0;
  inflateEnd(&zs);
  if (!clean) out.clear();
  return clean;
}

// One gzip member by zlib at level 1, of the pieces in a row: a whole account's tree goes through
// here at every sync and every cache write, where level 6 cost several times as long for a fifth
// fewer bytes on a link that is rarely the bottleneck. Any level reads back the same.
bool deflate_gzip(const std::vector<std::pair<const void*, size_t>>& pieces, std::string& out) {
  gzip_stream_t stream(false);
  for (const auto& piece : pieces) stream.add(piece.first, piece.second);
  return stream.finish(out);
}

bool gzip_to(std::string& out, const void* data, size_t length) {
  out.clear();
  if (!data || length == 0) return false;
  std::string result;
  if (!deflate_gzip({{data, length}}, result)) {
    // Level 6 with the filter, the format's 32 KiB window: the way that does not depend on zlib.
    if (!run_filter(new CryptoPP::Gzip(new CryptoPP::StringSink(result), 6), result, data, length)) return false;
  }
  out.swap(result);
  return !out.empty();
}

bool gunzip_to(std::string& out, const void* data, size_t length) {
  out.clear();
  if (!data || length == 0) return false;
  std::string result;
  if (inflate_clean(data, length, result.max_size(), result)) {
    if (result.empty()) return false;
    out.swap(result);
    return true;
  }
  if (!run_filter(new CryptoPP::Gunzip(new CryptoPP::StringSink(result)), result, data, length)) return false;
  if (result.empty()) return false;
  out.swap(result);
  return true;
}

// Inputs OpenSSL's block coders take in one call (their lengths are ints).
constexpr size_t kBlockLimit = 1u << 30;

// Whole groups of four alphabet characters, "=" only as the last one or two: what the block
// decoder reads exactly as the skipping filter does. padding receives the count of "=".
bool plain_base64(const char* text, size_t length, size_t& padding) {
  padding = 0;
  if (length == 0 || length % 4 != 0 || length > kBlockLimit) return false;
  static const auto table = [] {
    std::array<bool, 256> t{};
    for (const char* c = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"; *c; ++c)
      t[static_cast<unsigned char>(*c)] = true;
    return t;
  }();
  size_t end = length;
  while (padding < 2 && text[end - 1] == '=') {
    --end;
    ++padding;
  }
  for (size_t i = 0; i < end; ++i)
    if (!table[static_cast<unsigned char>(text[i])]) return false;
  return true;
}

struct inflate_limit_reached {};

// Collects inflated bytes and stops the inflater once the limit would be passed.
class bounded_sink : public CryptoPP::Bufferless<CryptoPP::Sink> {
public:
  bounded_sink(std::vector<char>& out, size_t limit) : out_(out), limit_(limit) {}
  size_t Put2(const CryptoPP::byte* data, size_t length, int, bool) override {
    if (length > limit_ - out_.size()) throw inflate_limit_reached();
    out_.insert(out_.end(), reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + length);
    return 0;
  }

private:
  std::vector<char>& out_;
  size_t limit_;
};

}  // namespace

bool sha1(const void* data, size_t length, unsigned char (&out)[20]) { return digest(EVP_sha1(), data, length, out); }

bool sha256(const void* data, size_t length, unsigned char (&out)[32]) {
  return digest(EVP_sha256(), data, length, out);
}

struct sha256_stream_t::state_t {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  bool ok = false;
};

sha256_stream_t::sha256_stream_t() : state_(new state_t) {
  state_->ok = state_->md && EVP_DigestInit_ex(state_->md.get(), EVP_sha256(), nullptr) == 1;
}

sha256_stream_t::~sha256_stream_t() = default;

void sha256_stream_t::add(const void* data, size_t length) {
  if (state_->ok && length != 0 && EVP_DigestUpdate(state_->md.get(), data, length) != 1) state_->ok = false;
}

bool sha256_stream_t::finish(unsigned char (&out)[32]) {
  unsigned int out_len = 0;
  const bool ok = state_->ok && EVP_DigestFinal_ex(state_->md.get(), out, &out_len) == 1 && out_len == 32;
  state_->ok = false;  // a context is finished once
  return ok;
}

void random_bytes(void* buffer, size_t count) {
  if (count == 0) return;
  auto* p = static_cast<unsigned char*>(buffer);
  // The protocol only needs independent bytes per message; the system generator gives that.
  while (count > 0) {
    int chunk = count > (1u << 20) ? (1 << 20) : static_cast<int>(count);
    if (RAND_bytes(p, chunk) != 1) {
      std::random_device rd;
      for (int i = 0; i < chunk; ++i) p[i] = static_cast<unsigned char>(rd());
    }
    p += chunk;
    count -= static_cast<size_t>(chunk);
  }
}

bool encrypt_text(const std::string& key, std::string& text) {
  unsigned char cipher_key[32];
  if (!sha256(key.data(), key.size(), cipher_key)) {
    text.clear();
    return false;
  }
  const size_t k = 15 - text.size() % 15;
  unsigned char r = 0;
  random_bytes(&r, 1);
  std::string prefix(k + 3, '\0');
  prefix[0] = static_cast<char>((((k ^ r) & 0x0F) ^ (r << 4) ^ r) & 0xFF);
  random_bytes(&prefix[1], k + 2);
  unsigned char seed[seed_size];
  random_bytes(seed, seed_size);
  unsigned char iv[16];
  std::string buffer = prefix + text;
  if (!derive_iv(seed, iv) || !aes_cfb(true, cipher_key, iv, buffer)) {
    text.clear();
    return false;
  }
  buffer.append(reinterpret_cast<const char*>(seed), seed_size);
  text.swap(buffer);
  return true;
}

bool decrypt_text(const std::string& key, std::string& text) {
  if (text.size() < min_message) return false;
  unsigned char cipher_key[32];
  unsigned char iv[16];
  const auto* seed = reinterpret_cast<const unsigned char*>(text.data() + text.size() - seed_size);
  if (!sha256(key.data(), key.size(), cipher_key) || !derive_iv(seed, iv)) {
    text.clear();
    return false;
  }
  text.resize(text.size() - seed_size);
  if (!aes_cfb(false, cipher_key, iv, text)) {
    text.clear();
    return false;
  }
  const size_t prefix = (static_cast<unsigned char>(text[0]) & 0x0F) + 3u;
  if (prefix >= text.size()) return false;  // at least one byte must follow the prefix
  text.erase(0, prefix);
  return true;
}

bool encrypt_bytes(const std::string& key, std::vector<char>& bytes) {
  std::string text(bytes.begin(), bytes.end());
  if (!encrypt_text(key, text)) return false;
  bytes.assign(text.begin(), text.end());
  return true;
}

bool decrypt_bytes(const std::string& key, std::vector<char>& bytes) {
  std::string text(bytes.begin(), bytes.end());
  if (!decrypt_text(key, text)) return false;
  bytes.assign(text.begin(), text.end());
  return true;
}

bool gzip_text(std::string& out, const void* data, size_t length) { return gzip_to(out, data, length); }

bool gunzip_text(std::string& out, const void* data, size_t length) { return gunzip_to(out, data, length); }

bool gzip_bytes(const void* data, size_t length, std::vector<char>& out) {
  std::string result;
  bool ok = gzip_to(result, data, length);
  out.assign(result.begin(), result.end());
  return ok;
}

bool gzip_pieces(const std::vector<std::pair<const void*, size_t>>& pieces, std::vector<char>& out) {
  out.clear();
  size_t total = 0;
  for (const auto& piece : pieces) total += piece.second;
  if (total == 0) return false;
  std::string result;
  if (!deflate_gzip(pieces, result)) {
    std::string joined;
    joined.reserve(total);
    for (const auto& piece : pieces) joined.append(static_cast<const char*>(piece.first), piece.second);
    if (!gzip_to(result, joined.data(), joined.size())) return false;
  }
  out.assign(result.begin(), result.end());
  return true;
}

bool gunzip_bytes(const void* data, size_t length, std::vector<char>& out) {
  std::string result;
  bool ok = gunzip_to(result, data, length);
  out.assign(result.begin(), result.end());
  return ok;
}

struct gzip_stream_t::state_t {
  z_stream zs{};
  bool deflating = false;
  bool digesting = false;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  std::string out;
  bool ok = false;

  // Runs the deflater over the bytes until it has taken them all (and, finishing, ended the member).
  void run(const void* data, size_t length, int flush) {
    const auto* in = static_cast<const unsigned char*>(data);
    do {
      const size_t take = std::min<size_t>(length, 1u << 30);
      zs.next_in = const_cast<unsigned char*>(in);
      zs.avail_in = static_cast<uInt>(take);
      in += take;
      length -= take;
      const int piece_flush = length == 0 ? flush : Z_NO_FLUSH;
      int rc = Z_OK;
      do {
        unsigned char buffer[65536];
        zs.next_out = buffer;
        zs.avail_out = sizeof buffer;
        rc = deflate(&zs, piece_flush);
        if (rc == Z_STREAM_ERROR) {
          ok = false;
          return;
        }
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - zs.avail_out);
      } while (zs.avail_out == 0 || (piece_flush == Z_FINISH && rc != Z_STREAM_END));
    } while (length != 0);
  }
};

gzip_stream_t::gzip_stream_t(bool with_digest) : state_(new state_t) {
  state_->deflating = deflateInit2(&state_->zs, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  state_->digesting = with_digest;
  state_->ok = state_->deflating &&
               (!with_digest || (state_->md && EVP_DigestInit_ex(state_->md.get(), EVP_sha256(), nullptr) == 1));
}

gzip_stream_t::~gzip_stream_t() {
  if (state_->deflating) deflateEnd(&state_->zs);
}

void gzip_stream_t::add(const void* data, size_t length) {
  if (!state_->ok || length == 0) return;
  if (state_->digesting && EVP_DigestUpdate(state_->md.get(), data, length) != 1) {
    state_->ok = false;
    return;
  }
  state_->run(data, length, Z_NO_FLUSH);
}

bool gzip_stream_t::finish(std::string& out, unsigned char (&digest)[32]) {
  unsigned int digest_length = 0;
  return state_->digesting && finish(out) && EVP_DigestFinal_ex(state_->md.get(), digest, &digest_length) == 1;
}

bool gzip_stream_t::finish(std::string& out) {
  out.clear();
  if (!state_->ok || state_->zs.total_in == 0) return false;
  state_->run(nullptr, 0, Z_FINISH);
  if (!state_->ok) return false;
  state_->ok = false;  // ended: nothing more is added
  out.swap(state_->out);
  return true;
}

bool gunzip_bounded(const void* data, size_t length, size_t limit, std::vector<char>& out, bool& too_large) {
  too_large = false;
  out.clear();
  if (!data || length == 0) return false;
  if (inflate_clean(data, length, limit, out)) return !out.empty();
  try {
    CryptoPP::Gunzip gunzip(new bounded_sink(out, limit));
    // Fed in pieces so the inflater never holds much more than one piece's output at a time.
    const size_t chunk = 16384;
    const auto* bytes = static_cast<const CryptoPP::byte*>(data);
    for (size_t at = 0; at < length; at += chunk) gunzip.Put(bytes + at, std::min(chunk, length - at));
    gunzip.MessageEnd();
  } catch (const inflate_limit_reached&) {
    too_large = true;
    std::vector<char>().swap(out);
    return false;
  } catch (const std::exception&) {
    std::vector<char>().swap(out);
    return false;
  }
  return !out.empty();
}

bool gunzip_bounded(const void* data, size_t length, size_t limit, std::string& out, bool& too_large) {
  too_large = false;
  out.clear();
  if (!data || length == 0) return false;
  if (inflate_clean(data, length, limit, out)) return !out.empty();
  // What zlib's own reading refuses goes to the general reader, as for bytes (then one copy).
  std::vector<char> bytes;
  const bool ok = gunzip_bounded(data, length, limit, bytes, too_large);
  out.assign(bytes.data(), bytes.size());
  return ok;
}

bool base64_encode(std::string& out, const void* data, size_t length) {
  out.clear();
  if (length == 0) return true;
  if (length <= kBlockLimit) {
    // One call into OpenSSL's block encoder: the same text as the filter, without its per-byte cost.
    std::string result(4 * ((length + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&result[0]), static_cast<const unsigned char*>(data),
                                  static_cast<int>(length));
    if (n >= 0) {
      result.resize(static_cast<size_t>(n));
      out.swap(result);
      return true;
    }
  }
  std::string result;
  // No line breaks: the encoded text is one line.
  run_filter(new CryptoPP::Base64Encoder(new CryptoPP::StringSink(result), false), result, data, length);
  out.swap(result);
  return true;
}

void base64_append(std::string& out, const void* data, size_t length) {
  if (length == 0) return;
  if (length <= kBlockLimit) {
    const size_t at = out.size();
    out.resize(at + 4 * ((length + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[at]), static_cast<const unsigned char*>(data),
                                  static_cast<int>(length));
    if (n >= 0) {
      out.resize(at + static_cast<size_t>(n));
      return;
    }
    out.resize(at);
  }
  std::string piece;
  base64_encode(piece, data, length);
  out += piece;
}

bool base64_decode(std::string& out, const char* text, size_t length) {
  out.clear();
  if (length == 0) return true;
  if (size_t padding = 0; plain_base64(text, length, padding)) {
    // Text as base64_encode writes it (the cache's usual case): decoded in one block.
    std::string result(length / 4 * 3 + 1, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&result[0]), reinterpret_cast<const unsigned char*>(text),
                                  static_cast<int>(length));
    if (n >= 0 && static_cast<size_t>(n) >= padding) {
      result.resize(static_cast<size_t>(n) - padding);
      out.swap(result);
      return true;
    }
  }
  std::string result;
  // The decoder skips every character outside the alphabet, padding included.
  run_filter(new CryptoPP::Base64Decoder(new CryptoPP::StringSink(result)), result, text, length);
  out.swap(result);
  return true;
}

void crypto_module_init() {
  // Makes sure the system random pool is seeded before the first message is built.
  RAND_poll();
}

void crypto_module_release() {}

}  // namespace Core_Common
