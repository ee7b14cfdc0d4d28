/*
 * Checks the pure helpers behind per-transport IP configuration: which addresses a prefix covers,
 * how a config prints and what it binds, how configs are ordered by prefix length with their
 * default, and which configured sender takes an outgoing datagram. The builders below unwrap each
 * parse or make with `value()`, so a malformed literal stops the test with an exception rather
 * than a failed expectation. Most checks are tables run in a loop, with each failure tagged by its
 * case.
 */
#include "varn/src/socket/transports/ip_config.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace varn::transports {
namespace ip_config_test {

IpAddr ip(std::string_view text) { return IpAddr::parse(text).value(); }

IpNet net(std::string_view addr, std::uint8_t prefix) { return IpNet::make(ip(addr), prefix).value(); }

// Port 0 and not required; only the network and the default mark vary between the IPv4 configs
// built here.
IpConfig v4(std::string_view addr, std::uint8_t prefix, bool is_default = false) {
  return IpConfig::v4(net(addr, prefix), 0, false, is_default).value();
}

IpConfig v6(std::string_view addr, std::uint8_t prefix, std::uint32_t scope, bool is_default = false) {
  return IpConfig::v6(net(addr, prefix), scope, 0, false, is_default).value();
}

// Only the address and the scope id (the last argument) vary between destinations.
SocketAddr dst(std::string_view addr, std::uint32_t scope = 0) { return SocketAddr(ip(addr), 7842, 0, scope); }

// Worked example for the link-local rows: fe80 and febf share their first ten bits (1111111010),
// while fec0 has a 1 in the tenth bit, so fe80::/10 holds the first and not the second.
TEST(IpNet, ContainsComparesThePrefixBitsOfOneFamily) {
  struct Case {
    const char* net;
    std::uint8_t prefix;
    const char* ip;
    bool contained;
  };
  const Case cases[] = {
      {"10.0.0.0", 8, "10.1.2.3", true},
      {"10.0.0.0", 8, "11.0.0.1", false},
      {"192.168.1.0", 23, "192.168.0.5", true},  // the 23rd bit is the last compared
      {"192.168.1.0", 23, "192.168.2.1", false},
      {"192.0.2.7", 32, "192.0.2.7", true},
      {"192.0.2.7", 32, "192.0.2.8", false},
      {"0.0.0.0", 0, "203.0.113.9", true},
      {"0.0.0.0", 0, "2001:db8::1", false},  // never across families
      {"::", 0, "2001:db8::1", true},
      {"::", 0, "192.0.2.1", false},
      {"fe80::", 10, "febf::1", true},
      {"fe80::", 10, "fec0::1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(net(c.net, c.prefix).contains(ip(c.ip)), c.contained) << c.net << "/" << int(c.prefix) << " " << c.ip;
  }
  // A prefix longer than the family's width (32 bits for IPv4, 128 for IPv6) is refused at
  // construction.
  EXPECT_FALSE(IpNet::make(ip("10.0.0.0"), 33).has_value());
  EXPECT_TRUE(IpNet::make(ip("::"), 128).has_value());
  EXPECT_FALSE(IpNet::make(ip("::"), 129).has_value());
}

// The printed form is family, network, the scope (IPv6 only) and the port, with "required" and
// "default" appended only when set; the argument order of `IpConfig::v6` is network, scope, port,
// required, default.
TEST(IpConfig, DefaultsAndFamilies) {
  EXPECT_EQ(IpConfig::default_v4().to_string(), "V4 0.0.0.0/0 port 0 required");
  EXPECT_EQ(IpConfig::default_v4().bind_addr().to_string(), "0.0.0.0:0");
  EXPECT_EQ(IpConfig::default_v6().to_string(), "V6 ::/0 scope 0 port 0");
  EXPECT_EQ(IpConfig::default_v6().bind_addr().to_string(), "[::]:0");
  const IpConfig scoped = IpConfig::v6(net("fe80::1", 64), 3, 4433, true, true).value();
  EXPECT_EQ(scoped.bind_addr().scope_id(), 3u);
  EXPECT_EQ(scoped.bind_addr().port(), 4433);
  EXPECT_EQ(scoped.to_string(), "V6 fe80::1/64 scope 3 port 4433 required default");
  // A network of the other family is refused.
  EXPECT_FALSE(IpConfig::v4(net("::", 0), 0, true, false).has_value());
  EXPECT_FALSE(IpConfig::v6(net("0.0.0.0", 0), 0, 0, true, false).has_value());
}

TEST(IpConfig, LongestPrefixFirstAndTheFirstDefault) {
  const std::vector<IpConfig> configs = {v4("0.0.0.0", 0), v4("10.0.0.0", 8, true), v4("10.1.0.0", 16),
                                         v4("192.168.0.0", 16, true)};
  // Longest prefix first: indices 2 and 3 are both /16 and keep their input order, then the /8 at
  // 1, then the /0 at 0.
  EXPECT_EQ(prefix_order(configs), (std::vector<std::size_t>{2, 3, 1, 0}));
  // Index 3 is also marked default, but only the first marked one counts; with none marked the
  // result is empty.
  EXPECT_EQ(first_default(configs), 1u);
  EXPECT_EQ(first_default(std::vector<IpConfig>{v4("0.0.0.0", 0)}), std::nullopt);
}

// With no source, a sender is chosen by destination network, falling back to the default index
// only when that config is marked default. With a source of the same family, a sender bound to
// exactly that address wins even for a foreign destination, and otherwise one bound to the
// unspecified address takes it. A source of the other family is ignored for routing but also
// disables the default. A scoped sender serves link-local destinations of its own scope only;
// scope 0 serves any.
TEST(SelectIpSender, TheFirstSenderThatServesTheDatagram) {
  const std::vector<IpConfig> routed = {v4("10.0.0.0", 8), v4("0.0.0.0", 0)};
  const std::vector<IpConfig> only_ten = {v4("10.0.0.0", 8)};
  const std::vector<IpConfig> only_ten_default = {v4("10.0.0.0", 8, true)};
  const std::vector<IpConfig> bound = {v4("10.0.0.1", 8), v4("0.0.0.0", 0)};
  const std::vector<IpConfig> scoped = {v6("::", 0, 3)};
  const std::vector<IpConfig> unscoped = {v6("::", 0, 0)};
  struct Case {
    const char* name;
    const std::vector<IpConfig>* configs;
    std::optional<std::size_t> default_index;
    SocketAddr dst;
    std::optional<IpAddr> src;
    std::optional<std::size_t> chosen;
  };
  const Case cases[] = {
      {"by network", &routed, std::nullopt, dst("10.1.2.3"), std::nullopt, 0},
      {"by the catch-all", &routed, std::nullopt, dst("192.0.2.1"), std::nullopt, 1},
      {"no network serves it", &only_ten, std::nullopt, dst("192.0.2.1"), std::nullopt, std::nullopt},
      {"the default serves the rest", &only_ten_default, 0, dst("192.0.2.1"), std::nullopt, 0},
      {"a default index that is not marked default", &only_ten, 0, dst("192.0.2.1"), std::nullopt,
       std::nullopt},
      {"source equals the bound address", &bound, std::nullopt, dst("192.0.2.1"), ip("10.0.0.1"), 0},
      {"source served by the unspecified bind", &bound, std::nullopt, dst("10.1.1.1"), ip("10.0.0.2"), 1},
      {"source of the other family routes by destination", &routed, std::nullopt, dst("10.1.2.3"),
       ip("2001:db8::1"), 0},
      {"source of the other family gets no default", &only_ten_default, 0, dst("192.0.2.1"),
       ip("2001:db8::1"), std::nullopt},
      {"link-local in the sender's scope", &scoped, std::nullopt, dst("fe80::1", 3), std::nullopt, 0},
      {"link-local in another scope", &scoped, std::nullopt, dst("fe80::1", 4), std::nullopt, std::nullopt},
      {"link-local through an unscoped sender", &unscoped, std::nullopt, dst("fe80::1", 4), std::nullopt, 0},
      {"global address ignores the scope", &scoped, std::nullopt, dst("2001:db8::1"), std::nullopt, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(select_ip_sender(*c.configs, c.default_index, c.dst, c.src), c.chosen) << c.name;
  }
}

}  // namespace ip_config_test
}  // namespace varn::transports
