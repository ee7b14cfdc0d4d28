/*
 * Tests RelayMap: one entry per relay URL, with a later configuration replacing an earlier one.
 * Copies share one set of relays, so a change made through either shows in both. Reads hand out
 * snapshots that a later write leaves unchanged, including while another thread writes.
 */
#include "varn-relay/src/relay_map.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace varn {
namespace {

// Builds a config from a URL that must parse; QUIC is on by default and turned off by passing
// std::nullopt.
RelayConfig config(const char* url, std::optional<RelayQuicConfig> quic = RelayQuicConfig{}) {
  return RelayConfig{*RelayUrl::parse(url), quic};
}

TEST(RelayMap, EmptyMap) {
  RelayMap map;
  EXPECT_TRUE(map.is_empty());
  EXPECT_EQ(map.len(), 0u);
  EXPECT_TRUE(map.urls().empty());
  EXPECT_EQ(map.get(*RelayUrl::parse("https://a.example/")), nullptr);
}

TEST(RelayMap, OneConfigurationPerUrl) {
  // The first and third URLs differ only in host case and trailing slash, yet they count as one
  // relay, so len is 2 and the third's QUIC port of 9000 replaces the first's.
  RelayMap map({config("https://a.example"), config("https://b.example", std::nullopt),
                config("https://A.example/", RelayQuicConfig{9000})});
  EXPECT_EQ(map.len(), 2u);
  auto a = map.get(*RelayUrl::parse("https://a.example/"));
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->quic);
  EXPECT_EQ(a->quic->port, 9000);  // the later one wins
  EXPECT_FALSE(map.get(*RelayUrl::parse("https://b.example"))->quic);
  EXPECT_EQ(map.get(*RelayUrl::parse("https://c.example")), nullptr);
}

TEST(RelayMap, CopiesShareTheRelaysAndReadsHandOutSnapshots) {
  RelayMap map({config("https://a.example")});
  RelayMap copy = map;
  auto before = map.relays();
  copy.insert(config("https://b.example"));
  EXPECT_EQ(map.len(), 2u);
  EXPECT_EQ(before.size(), 1u);  // an earlier read is not changed under the reader
  auto removed = map.remove(*RelayUrl::parse("https://a.example"));
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->url.as_str(), "https://a.example/");
  EXPECT_EQ(copy.len(), 1u);
  EXPECT_EQ(before.front()->url.as_str(), "https://a.example/");
}

TEST(RelayMap, ConcurrentReadersAndWriter) {
  RelayMap map({config("https://a.example")});
  // The lambda captures a copy of the map, but copies share the relays, so the writer's inserts
  // and removes are what the main thread's reads see.
  std::thread writer([map]() mutable {
    for (int i = 0; i < 500; ++i) {
      map.insert(config("https://b.example"));
      map.remove(*RelayUrl::parse("https://b.example"));
    }
  });
  for (int i = 0; i < 500; ++i) {
    const auto n = map.relays().size();
    EXPECT_TRUE(n == 1 || n == 2);
  }
  writer.join();
  EXPECT_EQ(map.len(), 1u);
}

}  // namespace
}  // namespace varn
