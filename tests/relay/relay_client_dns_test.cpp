// Dialling a relay by name: the host is resolved through our resolver (here
// against dnsmasq on loopback), and the IPv6 selector is asked on every
// connect which family to prefer.
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "tests/dns/dns_fixtures.hpp"
#include "tests/relay/relay_test_support.hpp"
#include "tests/runtime/async_test_support.hpp"
#include "varn-relay/src/client.hpp"

namespace varn::relay {
namespace {

namespace asio = boost::asio;
using test::RelayServerProcess;

TEST(RelayClientDns, ResolvesTheRelayAndPrefersIpv6WhenTheSelectorSaysSo) {
  // One relay per family on the same port, so the name reaches either.
  RelayServerProcess v4(RelayServerProcess::Transport::Ws);
  ASSERT_NE(v4.port(), 0);
  RelayServerProcess v6(RelayServerProcess::Transport::Ws, "both",
                        "[::1]:" + std::to_string(v4.port()));
  ASSERT_EQ(v6.port(), v4.port()) << "port taken on ::1";
  const auto dnsmasq = dns_test::Dnsmasq::start({"--host-record=relay.test,127.0.0.1,::1"});
  ASSERT_NE(dnsmasq, nullptr);

  const std::string url = "http://relay.test:" + std::to_string(v4.port()) + "/";
  const SocketAddr name_server = dnsmasq->addr();
  const auto seen = testing::run_async([](std::string url, SocketAddr name_server)
                                           -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    const auto resolver = DnsResolver::Builder()
                              .with_nameserver(name_server, DnsProtocol::Udp)
                              .build(co_await asio::this_coro::executor);
    auto prefer_ipv6 = std::make_shared<bool>(false);
    RelayClientBuilder builder(*RelayUrl::parse(url), SecretKey::generate(), resolver);
    builder.prefer_ipv6([prefer_ipv6] { return *prefer_ipv6; });
    for (const bool v6 : {false, true, false}) {
      *prefer_ipv6 = v6;
      auto op = connect(builder);
      auto client = co_await std::move(op);
      seen.push_back(client ? client->local_addr().ip().to_string() : client.error().alternate());
    }
    co_return seen;
  }(url, name_server));
  EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.1", "::1", "127.0.0.1"}));
}

}  // namespace
}  // namespace varn::relay
