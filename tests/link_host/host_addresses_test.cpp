// The addresses link-host prints for a bind: wildcards spread over the
// interface addresses of their family, with their own port.
#include "tools/link-host/host_addresses.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varn::link_host {
namespace {

// Both helpers call value() on the parse result, so every text given to them must parse.
SocketAddr sock(const char* text) { return SocketAddr::parse(text).value(); }
LocalIp ip(const char* text, std::uint32_t scope = 0) {
  return LocalIp{IpAddr::parse(text).value(), scope};
}

// Space-separated `to_string` forms, so a whole result compares as one string.
std::string joined(const std::vector<SocketAddr>& addrs) {
  std::string out;
  for (const auto& a : addrs) out += (out.empty() ? "" : " ") + a.to_string();
  return out;
}

TEST(HostAddresses, WildcardsStandForTheInterfaceAddressesOfTheirFamily) {
  const std::vector<LocalIp> interfaces = {ip("127.0.0.1"),  ip("192.0.2.7"),   ip("::1"),
                                           ip("fe80::1", 2), ip("2001:db8::5"), ip("192.0.2.7")};
  struct Case {
    std::vector<SocketAddr> bound;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{sock("0.0.0.0:7000"), sock("[::]:7001")},
       "127.0.0.1:7000 192.0.2.7:7000 [::1]:7001 [2001:db8::5]:7001 [fe80::1%2]:7001"},
      {{sock("0.0.0.0:7000")}, "127.0.0.1:7000 192.0.2.7:7000"},
      {{sock("127.0.0.1:7000")}, "127.0.0.1:7000"},
      {{sock("[::1]:9"), sock("0.0.0.0:8")}, "127.0.0.1:8 192.0.2.7:8 [::1]:9"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(joined(dialable_addrs(c.bound, interfaces)), c.expected);
  // A wildcard with no interface address of its family yields nothing at all.
  EXPECT_EQ(joined(dialable_addrs({sock("[::]:5")}, {ip("10.0.0.1")})), "");
}

}  // namespace
}  // namespace varn::link_host
