// The per-address connection limit: which addresses count together, and that
// every ticket gives its place back.
#include "tools/relay-server/connection_limit.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace varn::relay_server {
namespace {

boost::asio::ip::address ip(const std::string& text) {
  return boost::asio::ip::make_address(text);
}

TEST(ConnectionLimit, CountsAddressesAsTheirOwnersHoldThem) {
  struct Case {
    std::string first;
    std::string second;
    bool same;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"192.0.2.1", "::ffff:192.0.2.1", true},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      // An IPv4 address and the IPv6 prefix with the same leading bytes.
      {"192.0.2.1", "c000:201::1", false},
      {"::1", "::2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " then " + c.second);
    ConnectionLimit limit(2);
    auto first = limit.admit(ip(c.first));
    auto second = limit.admit(ip(c.second));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(limit.count(ip(c.first)), c.same ? 2u : 1u);
    // The third is refused only when both count against the first's place.
    EXPECT_EQ(limit.admit(ip(c.first)).has_value(), !c.same);
  }
}

TEST(ConnectionLimit, TicketsGiveTheirPlaceBack) {
  ConnectionLimit limit(2);
  const auto address = ip("198.51.100.7");
  std::optional<ConnectionLimit::Ticket> a = limit.admit(address);
  std::optional<ConnectionLimit::Ticket> b = limit.admit(address);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(limit.admit(address));
  EXPECT_EQ(limit.count(address), 2u);

  // A moved ticket still holds one place, and only one.
  std::optional<ConnectionLimit::Ticket> moved(std::move(*a));
  a.reset();
  EXPECT_EQ(limit.count(address), 2u);
  EXPECT_FALSE(limit.admit(address));

  moved.reset();
  EXPECT_EQ(limit.count(address), 1u);
  auto again = limit.admit(address);
  EXPECT_TRUE(again);

  // Assigning over a ticket gives back the place it held.
  *b = std::move(*again);
  EXPECT_EQ(limit.count(address), 1u);
  b.reset();
  again.reset();
  EXPECT_EQ(limit.count(address), 0u);
}

TEST(ConnectionLimit, ZeroAdmitsEveryone) {
  ConnectionLimit limit(0);
  std::vector<ConnectionLimit::Ticket> tickets;
  for (int i = 0; i < 1000; ++i) {
    auto ticket = limit.admit(ip("203.0.113.9"));
    ASSERT_TRUE(ticket) << i;
    tickets.push_back(std::move(*ticket));
  }
  EXPECT_EQ(limit.count(ip("203.0.113.9")), 1000u);
  tickets.clear();
  EXPECT_EQ(limit.count(ip("203.0.113.9")), 0u);
}

}  // namespace
}  // namespace varn::relay_server
