#include <gtest/gtest.h>

#include "service/credential_cache.h"
#include "service/password_hash.h"

using namespace RavenquillService;
using namespace std::chrono;

TEST(PasswordHash, SaltedAndVerified) {
  password_record_t a, b;
  ASSERT_TRUE(hash_password("secret", 1000, a));
  ASSERT_TRUE(hash_password("secret", 1000, b));
  EXPECT_EQ(a.salt.size(), 16u);
  EXPECT_EQ(a.hash.size(), 32u);
  EXPECT_NE(a.salt, b.salt);
  EXPECT_NE(a.hash, b.hash);  // same password, different salt
  EXPECT_TRUE(verify_password("secret", a));
  EXPECT_FALSE(verify_password("Secret", a));
  EXPECT_FALSE(verify_password("", a));
  password_record_t broken = a;
  broken.iterations = 1001;
  EXPECT_FALSE(verify_password("secret", broken));
}

TEST(PasswordHash, MatchesAnIndependentPbkdf2) {
  // RFC 7914 section 11 test vector for PBKDF2-HMAC-SHA256 ("passwd", "salt", 1 iteration), first 32 bytes.
  password_record_t r;
  r.salt = {'s', 'a', 'l', 't'};
  r.iterations = 1;
  const unsigned char expected[] = {0x55, 0xac, 0x04, 0x6e, 0x56, 0xe3, 0x08, 0x9f, 0xec, 0x16, 0x91,
                                    0xc2, 0x25, 0x44, 0xb6, 0x05, 0xf9, 0x41, 0x85, 0x21, 0x6d, 0xde,
                                    0x04, 0x65, 0xe6, 0x8b, 0x9d, 0x57, 0xc2, 0x0d, 0xac, 0xbc};
  r.hash.assign(expected, expected + 32);
  EXPECT_TRUE(verify_password("passwd", r));
}

class CredentialCacheTest : public ::testing::Test {
protected:
  steady_clock::time_point now = steady_clock::time_point(hours(1));
  credential_cache cache{2, seconds(300), [this] { return now; }};
  const std::vector<unsigned char> hash1{1, 2, 3}, hash2{4, 5, 6};
};

TEST_F(CredentialCacheTest, RemembersWhileUsedAndForgetsWhenIdle) {
  EXPECT_FALSE(cache.check("alice", "pw", 1, hash1));
  cache.remember("alice", "pw", 1, hash1);
  EXPECT_TRUE(cache.check("alice", "pw", 1, hash1));
  // Each use extends the entry: a client syncing every 299 s stays remembered.
  for (int i = 0; i < 5; ++i) {
    now += seconds(299);
    EXPECT_TRUE(cache.check("alice", "pw", 1, hash1)) << i;
  }
  now += seconds(300);  // idle for the whole expiry
  EXPECT_FALSE(cache.check("alice", "pw", 1, hash1));
  EXPECT_EQ(cache.size(), 0u);  // the expired entry is dropped
}

TEST_F(CredentialCacheTest, AnEntryInUseEndsAtItsLongestAge) {
  credential_cache aged{2, seconds(300), [this] { return now; }, seconds(1000)};
  const auto verified = now;
  aged.remember("alice", "pw", 1, hash1);
  while (now + seconds(200) < verified + seconds(1000)) {
    now += seconds(200);
    EXPECT_TRUE(aged.check("alice", "pw", 1, hash1));
  }
  now = verified + seconds(1000);  // used 200 s ago, but verified by its hash that long ago
  EXPECT_FALSE(aged.check("alice", "pw", 1, hash1));
  aged.remember("alice", "pw", 1, hash1);  // verified again
  EXPECT_TRUE(aged.check("alice", "pw", 1, hash1));
}

TEST_F(CredentialCacheTest, MissesOnAnyDifference) {
  cache.remember("alice", "pw", 1, hash1);
  EXPECT_FALSE(cache.check("alice", "pw2", 1, hash1));
  EXPECT_FALSE(cache.check("Alice", "pw", 1, hash1));
  EXPECT_FALSE(cache.check("alic", "epw", 1, hash1));  // same concatenation, other split
  EXPECT_FALSE(cache.check("alice", "pw", 2, hash1));  // user removed and added again
  cache.remember("alice", "pw", 1, hash1);
  EXPECT_FALSE(cache.check("alice", "pw", 1, hash2));  // password changed in the store
  EXPECT_FALSE(cache.check("alice", "pw", 1, hash1));  // and the stale entry is gone
}

TEST_F(CredentialCacheTest, EvictsLeastRecentlyUsed) {
  cache.remember("a", "1", 1, hash1);
  cache.remember("b", "2", 2, hash1);
  EXPECT_TRUE(cache.check("a", "1", 1, hash1));  // a is now the most recent
  cache.remember("c", "3", 3, hash1);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(cache.check("a", "1", 1, hash1));
  EXPECT_FALSE(cache.check("b", "2", 2, hash1));
  EXPECT_TRUE(cache.check("c", "3", 3, hash1));
}
