// Payload transform: the encrypted layout checked against the openssl command, gzip and Base64
// checked against gzip/gunzip and base64, the length rules and failure cases.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "core/common/crypto.h"
#include "core/common/key_settings.h"
#include "tests/common/tool_helpers.h"

using namespace Core_Common;
using namespace test_tools;

namespace {

// The same text as the default protocol key that KeySettings checks below.
const std::string kKey = "Kp2#wQ9!zTb";

// Repeatable bytes that vary with the index and the seed, so any failure reproduces.
std::string sample(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131u + seed * 7u + (i >> 3)) & 0xFF);
  return s;
}

// SHA-256 by the openssl command, as hex.
std::string openssl_sha256_hex(const temp_dir& dir, const std::string& bytes) {
  // The openssl side uses the SHA-256 digest of the key text as its 32-byte AES-256 key.
  write_file(dir.file("digest.in"), bytes);
  EXPECT_EQ(run("openssl dgst -sha256 -binary " + dir.file("digest.in") + " > " + dir.file("digest.out")), 0);
  return to_hex(read_file(dir.file("digest.out")));
}

// The 16-byte IV is the digest of the message's 8-byte seed, with its first half XORed with its
// second half.
std::string iv_hex_from_seed(const temp_dir& dir, const std::string& seed) {
  std::string d = from_hex(openssl_sha256_hex(dir, seed));
  std::string iv(16, '\0');
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<char>(d[i] ^ d[i + 16]);
  return to_hex(iv);
}

}  // namespace

TEST(Crypto, OpensslCommandDecryptsOurMessage) {
  temp_dir dir;
  const std::string key_hex = openssl_sha256_hex(dir, kKey);
  // The lengths sit around multiples of 15, because the prefix length depends on the length mod
  // 15.
  for (size_t len : {1u, 14u, 15u, 16u, 1000u}) {
    const std::string plain = sample(len, static_cast<unsigned>(len));
    std::vector<char> msg(plain.begin(), plain.end());
    ASSERT_TRUE(encrypt_bytes(kKey, msg));
    std::string m(msg.begin(), msg.end());
    // The last 8 bytes are the seed, sent in the clear. The rest is AES-256-CFB ciphertext, which
    // needs no padding, hence -nopad.
    const std::string seed = m.substr(m.size() - 8);
    write_file(dir.file("c.bin"), m.substr(0, m.size() - 8));
    ASSERT_EQ(run("openssl enc -d -aes-256-cfb -K " + key_hex + " -iv " + iv_hex_from_seed(dir, seed) +
                  " -nopad -in " + dir.file("c.bin") + " -out " + dir.file("p.bin")),
              0);
    const std::string decrypted = read_file(dir.file("p.bin"));
    // The prefix length is the first byte's low nibble plus 3. For length 1: 15-1%15=14, so the
    // prefix is 17 bytes; for length 15 the nibble is 15, so 18.
    const size_t prefix = (static_cast<unsigned char>(decrypted[0]) & 0x0F) + 3u;
    EXPECT_EQ(prefix, 15 - len % 15 + 3) << "length " << len;
    EXPECT_EQ(decrypted.substr(prefix), plain) << "length " << len;
  }
}

TEST(Crypto, WeDecryptWhatTheOpensslCommandEncrypted) {
  temp_dir dir;
  const std::string plain = "<Ravenquill><Request/></Ravenquill>";
  const size_t k = 15 - plain.size() % 15;
  std::string prefix(k + 3, 'x');
  // The high nibble is arbitrary filler: only the low nibble carries the count, as the decryption
  // below shows.
  prefix[0] = static_cast<char>(0xA0 | k);
  const std::string seed = "\x01\x02\x03\x04\xF5\xF6\xF7\xF8";
  write_file(dir.file("p.bin"), prefix + plain);
  ASSERT_EQ(run("openssl enc -e -aes-256-cfb -K " + openssl_sha256_hex(dir, kKey) + " -iv " +
                iv_hex_from_seed(dir, seed) + " -nopad -in " + dir.file("p.bin") + " -out " + dir.file("c.bin")),
            0);
  // A message is the ciphertext followed by its seed.
  std::string msg = read_file(dir.file("c.bin")) + seed;
  ASSERT_TRUE(decrypt_text(kKey, msg));
  EXPECT_EQ(msg, plain);
}

TEST(Crypto, LengthRules) {
  struct Case { size_t plain; size_t message; };
  // Message size is (15 - n%15) + 3 + n + 8. For n=100: 5+3+100+8=116; for n=0: 15+3+0+8=26.
  for (const Case& c : {Case{0, 26}, Case{1, 26}, Case{14, 26}, Case{15, 41}, Case{16, 41}, Case{29, 41},
                        Case{30, 56}, Case{100, 116}}) {
    std::string text = sample(c.plain);
    ASSERT_TRUE(encrypt_text(kKey, text));
    EXPECT_EQ(text.size(), c.message) << "plaintext " << c.plain;
    std::string round = text;
    if (c.plain == 0) {
      // Even the 26-byte message made from an empty plaintext is refused by decrypt_text.
      EXPECT_FALSE(decrypt_text(kKey, round)) << "an empty plaintext's message does not decrypt";
    } else {
      ASSERT_TRUE(decrypt_text(kKey, round));
      EXPECT_EQ(round, sample(c.plain));
    }
  }
}

TEST(Crypto, ShortMessagesFailUnchanged) {
  // Anything shorter than the 26-byte minimum fails, and the input is left as it was.
  for (size_t n : {0u, 1u, 8u, 25u}) {
    std::string text = sample(n);
    EXPECT_FALSE(decrypt_text(kKey, text));
    EXPECT_EQ(text, sample(n));
    std::vector<char> bytes(text.begin(), text.end());
    EXPECT_FALSE(decrypt_bytes(kKey, bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), sample(n));
  }
}

TEST(Crypto, SameTextTwiceGivesDifferentMessagesThatBothDecrypt) {
  std::string a = "same text", b = "same text";
  ASSERT_TRUE(encrypt_text(kKey, a));
  ASSERT_TRUE(encrypt_text(kKey, b));
  // Each encryption draws a new seed, so equal texts give different messages.
  EXPECT_NE(a, b);
  ASSERT_TRUE(decrypt_text(kKey, a));
  ASSERT_TRUE(decrypt_text(kKey, b));
  EXPECT_EQ(a, "same text");
  EXPECT_EQ(b, "same text");
}

TEST(Crypto, WrongKeyDoesNotYieldThePlaintext) {
  const std::string plain = "<Ravenquill><Response/></Ravenquill>";
  for (int i = 0; i < 20; ++i) {
    std::vector<char> bytes(plain.begin(), plain.end());
    ASSERT_TRUE(encrypt_bytes(kKey, bytes));
    const std::vector<char> message = bytes;
    // With a wrong key, decryption may report success or failure. Either way the plaintext must
    // not come back, and a failure must leave the vector untouched.
    if (decrypt_bytes("another key", bytes)) {
      EXPECT_NE(std::string(bytes.begin(), bytes.end()), plain);
    } else {
      EXPECT_EQ(bytes, message) << "a failed byte decryption leaves the vector unchanged";
    }
  }
}

TEST(Crypto, GunzipCommandReadsOurGzip) {
  temp_dir dir;
  // One byte, 100000 mixed bytes, and a long run of one letter that compresses heavily.
  for (const std::string& plain : {std::string("x"), sample(100000), std::string(300000, 'a')}) {
    std::vector<char> gz;
    ASSERT_TRUE(gzip_bytes(plain.data(), plain.size(), gz));
    write_file(dir.file("a.gz"), std::string(gz.begin(), gz.end()));
    ASSERT_EQ(run("gunzip -c " + dir.file("a.gz") + " > " + dir.file("a.out")), 0);
    EXPECT_EQ(read_file(dir.file("a.out")), plain);
  }
}

TEST(Crypto, GzipOfPiecesIsTheGzipOfTheirConcatenation) {
  temp_dir dir;
  const std::string a = sample(70000), b = std::string(1, 'x'), c = sample(5000, 9);
  std::vector<char> gz;
  // Empty pieces are skipped, and the result is one gzip member of the joined bytes.
  ASSERT_TRUE(gzip_pieces({{a.data(), a.size()}, {nullptr, 0}, {b.data(), b.size()}, {c.data(), c.size()}}, gz));
  write_file(dir.file("p.gz"), std::string(gz.begin(), gz.end()));
  ASSERT_EQ(run("gunzip -c " + dir.file("p.gz") + " > " + dir.file("p.out")), 0);
  EXPECT_EQ(read_file(dir.file("p.out")), a + b + c);
  // Only empty pieces means nothing to compress: false, with the output cleared.
  EXPECT_FALSE(gzip_pieces({{nullptr, 0}, {a.data(), 0}}, gz)) << "nothing to compress";
  EXPECT_TRUE(gz.empty());
}

// Pieces of every size, one larger than the stream's own buffer, checked by the gzip command and
// against the digest of their concatenation.
TEST(Crypto, AGzipStreamIsTheGzipAndDigestOfItsPieces) {
  temp_dir dir;
  const std::string a = sample(70000), b = std::string(1, 'x'), c = std::string(300000, 'q') + sample(5000, 9);
  gzip_stream_t stream;
  for (const std::string* piece : {&a, &b, &c}) stream.add(piece->data(), piece->size());
  // A null, empty piece is accepted and adds nothing.
  stream.add(nullptr, 0);
  std::string gz;
  unsigned char digest[32], expected[32];
  // finish yields both the gzip bytes and the SHA-256 of the uncompressed input.
  ASSERT_TRUE(stream.finish(gz, digest));
  write_file(dir.file("s.gz"), gz);
  ASSERT_EQ(run("gunzip -c " + dir.file("s.gz") + " > " + dir.file("s.out")), 0);
  EXPECT_EQ(read_file(dir.file("s.out")), a + b + c);
  ASSERT_TRUE(sha256((a + b + c).data(), a.size() + b.size() + c.size(), expected));
  EXPECT_EQ(std::string(digest, digest + 32), std::string(expected, expected + 32));
  EXPECT_FALSE(stream.finish(gz, digest)) << "a finished stream takes no second end";

  gzip_stream_t empty;
  EXPECT_FALSE(empty.finish(gz, digest)) << "nothing to compress";
  EXPECT_TRUE(gz.empty());
}

TEST(Crypto, WeGunzipWhatGzipCommandWrote) {
  temp_dir dir;
  const std::string plain = sample(70000) + std::string(5000, 'z');
  write_file(dir.file("b"), plain);
  ASSERT_EQ(run("gzip -9 -c " + dir.file("b") + " > " + dir.file("b.gz")), 0);
  const std::string gz = read_file(dir.file("b.gz"));
  std::vector<char> out;
  ASSERT_TRUE(gunzip_bytes(gz.data(), gz.size(), out));
  EXPECT_EQ(std::string(out.begin(), out.end()), plain);
  std::string text;
  ASSERT_TRUE(gunzip_text(text, gz.data(), gz.size()));
  EXPECT_EQ(text, plain);
}

TEST(Crypto, GzipFailures) {
  std::vector<char> out{'o', 'l', 'd'};
  EXPECT_FALSE(gzip_bytes("", 0, out));
  EXPECT_TRUE(out.empty());
  std::string text = "old";
  EXPECT_FALSE(gzip_text(text, "", 0));
  EXPECT_FALSE(gunzip_text(text, "", 0));

  std::string good;
  const std::string plain = sample(5000);
  ASSERT_TRUE(gzip_text(good, plain.data(), plain.size()));
  std::string bad_crc = good;
  // A gzip trailer is the CRC-32 followed by the length mod 2^32, both little-endian in the last 8
  // bytes. Offset size-6 falls in the CRC; size-1 is the length's top byte.
  bad_crc[bad_crc.size() - 6] ^= 0x55;  // inside the CRC-32 trailer
  std::string bad_len = good;
  bad_len[bad_len.size() - 1] ^= 0x01;  // inside the length trailer
  std::string huge_len = good;
  huge_len.replace(huge_len.size() - 4, 4, "\xff\xff\xff\xff");  // announces 4 GiB - 1
  std::string bad_magic = good;
  bad_magic[0] = 0x20;
  // Not gzip, cut in half, bad CRC, bad length, an oversized length, and bad magic: each must fail
  // for both output types.
  for (const std::string& input : {std::string("not gzip at all"), good.substr(0, good.size() / 2), bad_crc, bad_len,
                                   huge_len, bad_magic}) {
    EXPECT_FALSE(gunzip_bytes(input.data(), input.size(), out));
    EXPECT_FALSE(gunzip_text(text, input.data(), input.size()));
  }
}

// The limit is exact, into bytes or text alike; a damaged or longer input still fails.
template <typename Out>
void check_bounded_inflation() {
  const std::string plain = sample(200000) + std::string(300000, 'q');  // several output pieces
  std::string gz;
  ASSERT_TRUE(gzip_text(gz, plain.data(), plain.size()));
  Out out;
  bool too_large = true;
  // A limit equal to the output size succeeds. One byte less fails with too_large set and the
  // output emptied.
  ASSERT_TRUE(gunzip_bounded(gz.data(), gz.size(), plain.size(), out, too_large));
  EXPECT_FALSE(too_large);
  EXPECT_EQ(std::string(out.begin(), out.end()), plain);
  EXPECT_FALSE(gunzip_bounded(gz.data(), gz.size(), plain.size() - 1, out, too_large));
  EXPECT_TRUE(too_large);
  EXPECT_TRUE(out.empty());
  std::string bad_crc = gz;
  bad_crc[bad_crc.size() - 6] ^= 0x55;
  for (const std::string& input : {bad_crc, gz.substr(0, gz.size() - 3)}) {
    EXPECT_FALSE(gunzip_bounded(input.data(), input.size(), plain.size(), out, too_large));
    // Damage is reported with too_large false, so a caller can tell a size limit from a broken
    // stream.
    EXPECT_FALSE(too_large);
  }
}

TEST(Crypto, GunzipBoundedLimitIsExact) {
  check_bounded_inflation<std::vector<char>>();
  check_bounded_inflation<std::string>();
}

TEST(Crypto, GunzipOfEmptyContentFails) {
  temp_dir dir;
  write_file(dir.file("empty"), "");
  ASSERT_EQ(run("gzip -c " + dir.file("empty") + " > " + dir.file("empty.gz")), 0);
  const std::string gz = read_file(dir.file("empty.gz"));
  std::vector<char> out;
  // The empty gzip from the gzip command is valid, yet gunzip_bytes still returns false for it.
  EXPECT_FALSE(gunzip_bytes(gz.data(), gz.size(), out)) << "zero bytes of output is a failure";
}

TEST(Crypto, Base64MatchesBase64Command) {
  temp_dir dir;
  // 3 bytes give 4 symbols, so 100 bytes give ceil(100/3)*4=136. -w0 turns off wrapping on the
  // command's side to match.
  for (size_t n : {1u, 2u, 3u, 4u, 5u, 57u, 58u, 100u, 1000u}) {
    const std::string bytes = sample(n, 3);
    write_file(dir.file("in"), bytes);
    ASSERT_EQ(run("base64 -w0 " + dir.file("in") + " > " + dir.file("out")), 0);
    std::string ours;
    ASSERT_TRUE(base64_encode(ours, bytes.data(), bytes.size()));
    EXPECT_EQ(ours, read_file(dir.file("out"))) << n << " bytes";
    if (n == 100) {
      EXPECT_EQ(ours.size(), 136u);
    }
    EXPECT_EQ(ours.find('\n'), std::string::npos);
    std::string appended = "<prefix>";
    // Appends the encoding after whatever the string already holds.
    base64_append(appended, bytes.data(), bytes.size());
    EXPECT_EQ(appended, "<prefix>" + ours) << n << " bytes";
    std::string back;
    ASSERT_TRUE(base64_decode(back, ours.data(), ours.size()));
    EXPECT_EQ(back, bytes);
  }
}

TEST(Crypto, Base64DecodeIgnoresCharactersOutsideTheAlphabet) {
  struct Case { std::string in; std::string out; };
  // Characters outside the alphabet are skipped and padding is optional. A lone "a" carries only 6
  // bits, so "a===" decodes to nothing.
  for (const Case& c : {Case{"aGVsbG8=", "hello"}, Case{"aGVs\r\nbG8", "hello"}, Case{" a G V s b G 8 = = ", "hello"},
                        Case{"aGV*sbG8!", "hello"}, Case{"", ""}, Case{"====", ""},
                        Case{"YQ==", "a"}, Case{"YWI=", "ab"}, Case{"a===", ""}, Case{"YWJj", "abc"}}) {
    // The "stale" value shows that decoding replaces the output rather than appending to it.
    std::string out = "stale";
    EXPECT_TRUE(base64_decode(out, c.in.data(), c.in.size()));
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(Crypto, RandomBytesDifferAcrossThreadsAndCalls) {
  std::string a(32, '\0'), b(32, '\0'), c(32, '\0');
  random_bytes(&a[0], a.size());
  random_bytes(&b[0], b.size());
  // A call from a second thread must not repeat what the first thread produced.
  std::thread t([&] { random_bytes(&c[0], c.size()); });
  t.join();
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(b, c);
}

TEST(Crypto, DigestsMatchKnownVectors) {
  unsigned char d1[20];
  unsigned char d2[32];
  ASSERT_TRUE(sha1("abc", 3, d1));
  ASSERT_TRUE(sha256("abc", 3, d2));
  // The well-known SHA-1 and SHA-256 digests of "abc".
  EXPECT_EQ(to_hex(std::string(reinterpret_cast<char*>(d1), 20)), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(to_hex(std::string(reinterpret_cast<char*>(d2), 32)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // In pieces (an empty one among them) the same digest; a finished stream does not finish again.
  sha256_stream_t stream;
  stream.add("a", 1);
  stream.add("", 0);
  stream.add("bc", 2);
  unsigned char d3[32];
  ASSERT_TRUE(stream.finish(d3));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d3), 32), std::string(reinterpret_cast<char*>(d2), 32));
  EXPECT_FALSE(stream.finish(d3));
}

TEST(KeySettings, DefaultsAndEnvironmentOverrides) {
  // With no overrides set, load_key_settings returns the built-in defaults.
  unsetenv("RAVENQUILL_PROTOCOL_KEY");
  unsetenv("RAVENQUILL_CACHE_KEY");
  unsetenv("RAVENQUILL_ACCOUNT_KEY");
  key_settings_t d = load_key_settings();
  EXPECT_EQ(d.protocol_key, "Kp2#wQ9!zTb");
  EXPECT_EQ(d.cache_key, "Mj8&xRq4%Ln");
  EXPECT_EQ(d.account_key, std::string("\x5A\x13\xC7\x7E\x01\x9B\x42", 7));

  setenv("RAVENQUILL_PROTOCOL_KEY", "proto", 1);
  setenv("RAVENQUILL_CACHE_KEY", "cache", 1);
  // The account key is read as hex in either case: "00ff10Ab" becomes the four bytes 00 ff 10 ab.
  setenv("RAVENQUILL_ACCOUNT_KEY", "00ff10Ab", 1);
  key_settings_t e = load_key_settings();
  EXPECT_EQ(e.protocol_key, "proto");
  EXPECT_EQ(e.cache_key, "cache");
  EXPECT_EQ(e.account_key, std::string("\x00\xff\x10\xab", 4));

  setenv("RAVENQUILL_ACCOUNT_KEY", "xyz", 1);
  // Text that is not valid hex leaves the account key at its default.
  EXPECT_EQ(load_key_settings().account_key, d.account_key) << "malformed hex keeps the default";
  unsetenv("RAVENQUILL_PROTOCOL_KEY");
  unsetenv("RAVENQUILL_CACHE_KEY");
  unsetenv("RAVENQUILL_ACCOUNT_KEY");

  key_settings_t custom = d;
  custom.cache_key = "changed";
  // key_settings() returns whatever set_key_settings last stored.
  set_key_settings(custom);
  EXPECT_EQ(key_settings().cache_key, "changed");
}
