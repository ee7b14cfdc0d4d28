/*
 * Checks KeyCache, which turns byte slices into PublicKey values through key_from_slice and keeps
 * the keys it parses in a least-recently-used map bounded by its capacity. The tests cover
 * eviction order, repeated use of one key, rejected bytes that must leave the map empty, a
 * disabled cache that parses without storing, and copies handed to threads that feed the same map
 * the original then reads through len and contains.
 */
#include "varn-relay/src/key_cache.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/relay/frame_bytes.hpp"

namespace varn::relay {
namespace {

using testing::kNotAPoint;
using testing::test_key;

TEST(KeyCache, KeepsTheMostRecentlyUsedKeys) {
  KeyCache cache(2);
  const PublicKey a = test_key(1), b = test_key(2), c = test_key(3);
  ASSERT_EQ(cache.key_from_slice(a.bytes()).value(), a);
  ASSERT_EQ(cache.key_from_slice(b.bytes()).value(), b);
  // Using a again makes b the least recently used, so c evicts b.
  ASSERT_EQ(cache.key_from_slice(a.bytes()).value(), a);
  // With capacity 2, the order of last use after a, b, a is b then a, so inserting c drops b.
  ASSERT_EQ(cache.key_from_slice(c.bytes()).value(), c);
  EXPECT_EQ(cache.len(), 2u);
  EXPECT_TRUE(cache.contains(a.bytes()));
  EXPECT_FALSE(cache.contains(b.bytes()));
  EXPECT_TRUE(cache.contains(c.bytes()));
}

TEST(KeyCache, OneKeyOverManyFramesTakesOneEntry) {
  KeyCache cache;
  const PublicKey a = test_key(1);
  // A thousand hits return an equal key each time but add no entry, so len stays 1.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(cache.key_from_slice(a.bytes()).value(), a);
  EXPECT_EQ(cache.len(), 1u);
  EXPECT_EQ(cache.capacity(), KeyCache::kDefaultCapacity);
}

TEST(KeyCache, RefusesBadBytesAndRemembersNothingOfThem) {
  struct Case {
    const char* name;
    // Each case holds its own cache by value, so each one starts with an empty map.
    KeyCache cache;
    std::vector<std::uint8_t> bytes;
    KeyParseErrorKind kind;
    std::string text;
  };
  const std::vector<std::uint8_t> not_a_point(kNotAPoint.begin(), kNotAPoint.end());
  // Only 32 bytes avoid InvalidLength in an enabled cache. A disabled cache reports even a 31-byte
  // slice as InvalidKeyData, so the error kind depends on the cache mode.
  const Case cases[] = {
      {"short", KeyCache(), std::vector<std::uint8_t>(31, 1), KeyParseErrorKind::InvalidLength,
       "invalid length"},
      {"long", KeyCache(), std::vector<std::uint8_t>(33, 1), KeyParseErrorKind::InvalidLength,
       "invalid length"},
      {"not a point", KeyCache(), not_a_point, KeyParseErrorKind::InvalidKeyData,
       "data is not a valid public key"},
      {"short, disabled", KeyCache::disabled(), std::vector<std::uint8_t>(31, 1),
       KeyParseErrorKind::InvalidKeyData, "data is not a valid public key"},
      {"not a point, disabled", KeyCache::disabled(), not_a_point,
       KeyParseErrorKind::InvalidKeyData, "data is not a valid public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = c.cache.key_from_slice(c.bytes);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().kind(), c.kind);
    EXPECT_EQ(key.error().to_string(), c.text);
    // A failed parse must store nothing, whatever the error kind.
    EXPECT_EQ(c.cache.len(), 0u);
  }
}

TEST(KeyCache, DisabledCacheParsesEveryTime) {
  const KeyCache cache = KeyCache::disabled();
  const PublicKey a = test_key(1);
  EXPECT_EQ(cache.key_from_slice(a.bytes()).value(), a);
  EXPECT_EQ(cache.len(), 0u);
}

TEST(KeyCache, CopiesShareOneMapAcrossThreads) {
  KeyCache cache(8);
  std::vector<PublicKey> keys;
  for (std::uint8_t i = 1; i <= 12; ++i) keys.push_back(test_key(i));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread captures its own copy. The final len and contains checks run on the original, so
    // they only pass if the copies share its map.
    threads.emplace_back([copy = cache, &keys] {
      for (int round = 0; round < 50; ++round) {
        for (const auto& key : keys) {
          auto got = copy.key_from_slice(key.bytes());
          // std::abort ends the whole test binary on any wrong or failed lookup from a worker
          // thread.
          if (!got || !(*got == key)) std::abort();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Twelve distinct keys through capacity 8 leave exactly 8 entries.
  EXPECT_EQ(cache.len(), 8u);
  // The last eight used are held.
  for (std::size_t i = 4; i < keys.size(); ++i) EXPECT_TRUE(cache.contains(keys[i].bytes())) << i;
}

}  // namespace
}  // namespace varn::relay
