/*
 * Pins down how RelayUrl::parse normalises text and what it refuses. Accepted input must print in
 * one normal form, with lower-case scheme and host, the default port dropped, leading port zeros
 * stripped and a root path added, and reparsing that text must give it back unchanged. The
 * accessors, equality, ordering and hashing are checked against that form, and each refused input
 * must report a fixed parser message through the error's to_string.
 */
#include "varn-base/src/relay_url.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace varn {
namespace {

struct NormalCase {
  const char* input;
  const char* normal;
};

TEST(RelayUrl, ParsesIntoNormalForm) {
  // Port 443 for https and wss and port 80 for http are dropped as defaults, so :0443 vanishes
  // while :08443 becomes :8443; http with :00 reads as port 0, which is not the default and so
  // stays.
  const NormalCase cases[] = {
      {"https://relay.example.com", "https://relay.example.com/"},
      {"HTTPS://Relay.EXAMPLE.com/", "https://relay.example.com/"},
      {"https://relay.example.com:443/", "https://relay.example.com/"},
      {"http://relay.example.com:80", "http://relay.example.com/"},
      {"https://relay.example.com:8443", "https://relay.example.com:8443/"},
      {"http://127.0.0.1:3340/", "http://127.0.0.1:3340/"},
      {"https://[::1]:3340", "https://[::1]:3340/"},
      {"https://na-east-1.relay.example.net.", "https://na-east-1.relay.example.net./"},
      {"wss://relay.example.com:443/relay", "wss://relay.example.com/relay"},
      {"https://relay.example.com:0443/", "https://relay.example.com/"},
      {"https://relay.example.com:08443/path", "https://relay.example.com:8443/path"},
      {"wss://[::1]:0009/x?y", "wss://[::1]:9/x?y"},
      {"http://relay.example.com:00/", "http://relay.example.com:0/"},
      // Without an authority the path is kept as written, so that the text
      // reads back the same.
      {"X:.///relay.example:1/p", "x:.///relay.example:1/p"},
      {"x:/.//relay.example", "x:/.//relay.example"},
      {"q:q:./.././", "q:q:./.././"},
  };
  for (const auto& c : cases) {
    auto url = RelayUrl::parse(c.input);
    ASSERT_TRUE(url) << c.input;
    // Comparing as_str with the expected text is what checks the normal form; the second parse
    // then shows it is stable.
    EXPECT_EQ(url->as_str(), c.normal) << c.input;
    // The normal form is a fixed point.
    EXPECT_EQ(RelayUrl::parse(url->as_str())->as_str(), c.normal);
  }
}

TEST(RelayUrl, ComponentsOfTheNormalForm) {
  // The scheme and host come back lower-cased, an explicit port is reported by both port() and
  // port_or_default(), and https counts as secure.
  auto url = *RelayUrl::parse("HTTPS://User@Relay.Example.com:8443/a/b");
  EXPECT_EQ(url.scheme(), "https");
  EXPECT_EQ(url.host(), "relay.example.com");
  EXPECT_EQ(url.port(), 8443);
  EXPECT_EQ(url.port_or_default(), 8443);
  EXPECT_EQ(url.path(), "/a/b");
  EXPECT_TRUE(url.is_secure());

  auto v6 = *RelayUrl::parse("http://[::1]/");
  // host() keeps the brackets of an IPv6 literal, while host_without_brackets() strips them.
  EXPECT_EQ(v6.host(), "[::1]");
  EXPECT_EQ(v6.host_without_brackets(), "::1");
  // With no port written, port() is empty and port_or_default() falls back to 80 for http.
  EXPECT_EQ(v6.port(), std::nullopt);
  EXPECT_EQ(v6.port_or_default(), 80);
  EXPECT_FALSE(v6.is_secure());

  // A port written with leading zeros is the same port, and the path
  // still starts after it.
  auto zeros = *RelayUrl::parse("https://relay.example.com:08443/relay");
  EXPECT_EQ(zeros, *RelayUrl::parse("https://relay.example.com:8443/relay"));
  EXPECT_EQ(zeros.host(), "relay.example.com");
  EXPECT_EQ(zeros.port(), 8443);
  EXPECT_EQ(zeros.path(), "/relay");

  // A host ending in a dot keeps the dot, and https still defaults to 443.
  auto dotted = *RelayUrl::parse("https://relay.example.");
  EXPECT_EQ(dotted.host(), "relay.example.");
  EXPECT_EQ(dotted.port_or_default(), 443);
}

TEST(RelayUrl, EqualityOrderAndHashFollowTheText) {
  auto upper = *RelayUrl::parse("https://RELAY.example.com");
  auto lower = *RelayUrl::parse("https://relay.example.com/");
  // Equality goes by the normal form, so an upper-case host and a missing slash make no
  // difference; the hash and an unordered_set agree with it.
  EXPECT_EQ(upper, lower);
  EXPECT_EQ(std::hash<RelayUrl>{}(upper), std::hash<RelayUrl>{}(lower));
  std::unordered_set<RelayUrl> set{upper, lower};
  EXPECT_EQ(set.size(), 1u);
  // Ordering follows the normal text, so a.example sorts before b.example.
  EXPECT_LT(*RelayUrl::parse("https://a.example/"), *RelayUrl::parse("https://b.example/"));
  EXPECT_EQ(upper.debug(), "RelayUrl(\"https://relay.example.com/\")");
}

TEST(RelayUrl, RefusesWithTheParserMessage) {
  // A bare host, a path and the empty string all lack a scheme and so read as relative; 99999
  // exceeds 65535 and 12ab is not all digits.
  const std::pair<const char*, const char*> cases[] = {
      {"relay.example.com", "relative URL without a base"},
      {"/relay", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"https://relay.example.com:99999/", "invalid port number"},
      {"https://relay.example.com:12ab/", "invalid port number"},
      {"https:///path", "empty host"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://re lay.example/", "invalid domain character"},
  };
  for (const auto& [input, message] : cases) {
    auto url = RelayUrl::parse(input);
    ASSERT_FALSE(url) << input;
    EXPECT_EQ(url.error().to_string(), message) << input;
  }
}

}  // namespace
}  // namespace varn
