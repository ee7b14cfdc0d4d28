/*
 * Checks SocketAddr parsing and printing for IPv4 and bracketed IPv6, the one error message given
 * for every malformed input, the ordering used by sorted containers, and the IpAddr classification
 * helpers. Accepted input is compared with a fixed printed form, and every refused input with the
 * same fixed message.
 */
#include "varn-base/src/socket_addr.hpp"

#include <gtest/gtest.h>

#include <set>

namespace varn {
namespace {

TEST(SocketAddr, ParsesAndPrintsBothFamilies) {
  // IPv6 prints in compressed form: runs of zero groups collapse to ::, leading zeros go, a
  // v4-mapped address keeps its dotted tail and a numeric zone after % is kept.
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.1:7842", "192.0.2.1:7842"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[2001:db8::1]:7842", "[2001:db8::1]:7842"},
      {"[2001:0db8:0000:0000:0000:0000:0000:0001]:1", "[2001:db8::1]:1"},
      {"[::ffff:192.0.2.1]:80", "[::ffff:192.0.2.1]:80"},
      {"[fe80::1%3]:443", "[fe80::1%3]:443"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
  };
  for (const auto& [input, text] : cases) {
    auto addr = SocketAddr::parse(input);
    ASSERT_TRUE(addr) << input;
    EXPECT_EQ(addr->to_string(), text);
  }
}

TEST(SocketAddr, RefusesMalformedText) {
  // Refused are missing, signed or out-of-range ports, IPv6 without brackets or port, IPv4 in
  // brackets, host names, leading space, a leading zero in an octet and a non-numeric zone.
  const char* cases[] = {
      "192.0.2.1",        "192.0.2.1:",       "192.0.2.1:65536", "192.0.2.1:-1",
      "192.0.2:80",       "2001:db8::1:80",   "[2001:db8::1]",   "[2001:db8::1]80",
      "[192.0.2.1]:80",   "localhost:80",     "",                ":80",
      " 192.0.2.1:80",    "192.0.2.1:+80",    "01.2.3.4:80",     "[::1%x]:80",
  };
  for (const char* input : cases) {
    auto addr = SocketAddr::parse(input);
    ASSERT_FALSE(addr) << input;
    EXPECT_EQ(addr.error().to_string(), "invalid socket address syntax");
  }
  EXPECT_EQ(IpAddr::parse("not-an-ip").error().to_string(), "invalid IP address syntax");
}

TEST(SocketAddr, OrdersV4BeforeV6ThenAddressThenPort) {
  std::set<SocketAddr> set{*SocketAddr::parse("[::1]:1"), *SocketAddr::parse("10.0.0.2:1"),
                           *SocketAddr::parse("10.0.0.1:9"), *SocketAddr::parse("10.0.0.1:2")};
  std::vector<std::string> order;
  for (const auto& a : set) order.push_back(a.to_string());
  EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.1:2", "10.0.0.1:9", "10.0.0.2:1", "[::1]:1"}));
}

TEST(IpAddr, Classification) {
  EXPECT_TRUE(IpAddr::parse("127.0.0.5")->is_loopback());
  EXPECT_TRUE(IpAddr::parse("::1")->is_loopback());
  EXPECT_FALSE(IpAddr::parse("::2")->is_loopback());
  EXPECT_TRUE(IpAddr::parse("0.0.0.0")->is_unspecified());
  EXPECT_TRUE(IpAddr::parse("::")->is_unspecified());
  // Only the ::ffff: prefix maps to IPv4; the ::a.b.c.d form gives no mapping.
  EXPECT_EQ(IpAddr::parse("::ffff:10.1.2.3")->to_v4_mapped(), IpAddr::parse("10.1.2.3").value());
  EXPECT_EQ(IpAddr::parse("::10.1.2.3")->to_v4_mapped(), std::nullopt);
  // The same four bytes as IPv4 and as IPv6 are different addresses.
  EXPECT_NE(*IpAddr::parse("0.0.0.1"), *IpAddr::parse("::1"));
}

}  // namespace
}  // namespace varn
