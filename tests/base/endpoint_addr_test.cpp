/*
 * Tests the endpoint address: an id plus a set of transport addresses holding one of each. The set
 * is ordered relay first, then IP, then custom, and by value within a kind.
 */
#include "varn-base/src/endpoint_addr.hpp"

#include <gtest/gtest.h>

namespace varn {
namespace {

EndpointId some_id() { return SecretKey::from_bytes({7}).public_key(); }

TEST(EndpointAddr, FromIdAloneIsEmpty) {
  EndpointAddr addr(some_id());
  EXPECT_TRUE(addr.is_empty());
  EXPECT_EQ(addr.id(), some_id());
  EXPECT_TRUE(addr.relay_urls().empty());
  EXPECT_TRUE(addr.ip_addrs().empty());
}

// Added as custom, IP, relay, yet iterated as relay, IP, custom. The second spelling of the relay
// URL and the repeated IP add nothing, leaving three entries.
TEST(EndpointAddr, SetKeepsOneOfEachInVariantOrder) {
  auto relay = *RelayUrl::parse("https://relay.example/");
  auto ip = *SocketAddr::parse("192.0.2.1:7842");
  const std::uint8_t bytes[] = {1, 2};
  EndpointAddr addr(some_id());
  addr.with_addr(CustomAddr::make(255, bytes));
  addr.with_ip_addr(ip).with_relay_url(relay);
  addr.with_relay_url(*RelayUrl::parse("https://RELAY.example"));  // same URL in another spelling
  addr.with_ip_addr(ip);
  ASSERT_EQ(addr.addrs().size(), 3u);
  auto it = addr.addrs().begin();
  EXPECT_TRUE(it->is_relay());
  EXPECT_TRUE((++it)->is_ip());
  EXPECT_TRUE((++it)->is_custom());
  EXPECT_EQ(addr.relay_urls(), std::vector<RelayUrl>{relay});
  EXPECT_EQ(addr.ip_addrs(), std::vector<SocketAddr>{ip});
}

// debug wraps each value in its variant name, and the custom address prints in its text form.
TEST(TransportAddr, OrdersByVariantThenValue) {
  const TransportAddr relay_b = *RelayUrl::parse("https://b.example/");
  const TransportAddr relay_a = *RelayUrl::parse("https://a.example/");
  const TransportAddr ip = *SocketAddr::parse("10.0.0.1:1");
  const TransportAddr custom = CustomAddr::make(1, {});
  EXPECT_LT(relay_a, relay_b);
  EXPECT_LT(relay_b, ip);
  EXPECT_LT(ip, custom);
  EXPECT_EQ(relay_a.debug(), "Relay(RelayUrl(\"https://a.example/\"))");
  EXPECT_EQ(ip.debug(), "Ip(10.0.0.1:1)");
  EXPECT_EQ(custom.debug(), "Custom(1_)");
}

}  // namespace
}  // namespace varn
