// The DNS lookup service against dnsmasq with hand-written endpoint records,
// alone and behind the combinator.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "tests/dns/dns_fixtures.hpp"
#include "tests/runtime/async_test_support.hpp"
#include "varn-base/src/endpoint_info/txt_attrs.hpp"
#include "varn/src/address_lookup/address_lookup_services.hpp"
#include "varn/src/address_lookup/dns/dns_address_lookup.hpp"

namespace varn::address_lookup {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The same origin is given to the DNS service's builder, so the names `record_name` makes for the
// server match the names the service queries.
constexpr std::string_view kOrigin = "endpoints.test";

EndpointId key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(seed);
  return SecretKey::from_bytes(bytes).public_key();
}

const EndpointId kPublished = key(11);
// No record is served for this id, so every lookup for it fails.
const EndpointId kMissing = key(13);

// A server argument serving one TXT string at `id`'s record name. The two calls for `kPublished`
// give one name two strings, which the expected result shows merged into a single item.
std::string txt(const EndpointId& id, const std::string& text) {
  return "--txt-record=" + record_name(id, kOrigin) + "," + text;
}

const dns_test::Dnsmasq* server() {
  // The function-local static starts one server, on first use, for every test in this binary, and
  // later calls reuse it. `SetUp` checks that the pointer is not null.
  static const std::unique_ptr<dns_test::Dnsmasq> started = dns_test::Dnsmasq::start({
      "--local=/" + std::string(kOrigin) + "/",
      txt(kPublished, "relay=https://relay.example./"),
      txt(kPublished, "addr=192.0.2.9:7000"),
  });
  return started.get();
}

// Every result of one resolve through the combinator with the DNS service,
// as text: "item <provenance> <addresses>" or "error <text>".
std::vector<std::string> resolve_all(EndpointId id) {
  return testing::run_async([](EndpointId id) -> asio::awaitable<std::vector<std::string>> {
    const auto executor = co_await asio::this_coro::executor;
    const auto resolver =
        DnsResolver::Builder().with_nameserver(server()->addr(), DnsProtocol::Udp).build(executor);
    AddressLookupServices services;
    services.add(std::make_shared<DnsAddressLookup>(
        DnsAddressLookupBuilder(resolver).origin_domain(std::string(kOrigin)).build(executor)));
    auto stream = services.resolve(id);
    std::vector<std::string> seen;
    // Collects results until `next` yields nothing, which marks the end of the merged stream.
    while (auto result = co_await stream.next()) {
      if (!*result) {
        seen.push_back("error " + result->error().to_string());
        continue;
      }
      std::string text = "item " + std::string((*result)->provenance);
      for (const auto& addr : (*result)->endpoint_info.data.addrs) text += " " + addr.debug();
      EXPECT_EQ((*result)->endpoint_id(), id);
      // Items from this service carry no last-updated time.
      EXPECT_FALSE((*result)->last_updated.has_value());
      seen.push_back(text);
    }
    co_return seen;
  }(id));
}

class DnsAddressLookupTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(server(), nullptr); }
};

TEST_F(DnsAddressLookupTest, APublishedRecordIsOneItemFromDns) {
  EXPECT_EQ(resolve_all(kPublished),
            std::vector<std::string>{"item dns Relay(RelayUrl(\"https://relay.example./\")) Ip(192.0.2.9:7000)"});
}

TEST_F(DnsAddressLookupTest, AFailedLookupIsOneServiceErrorThenNoResults) {
  // Every staggered attempt has to fail first: this takes about 3 s.
  EXPECT_EQ(resolve_all(kMissing),
            (std::vector<std::string>{
                "error Service 'dns' failed",
                "error All address lookup services failed or produced no results\n    Service 'dns' failed"}));
}

TEST(DnsAddressLookupBuilderTest, DefaultsToTheProductionOrigin) {
  testing::run_async([]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    // No `origin_domain` is set, so the builder's default origin is what the lookup reports.
    const auto lookup = DnsAddressLookupBuilder(DnsResolver::Builder().build(executor)).build(executor);
    EXPECT_EQ(lookup.origin_domain(), "dns.varn.network");
  }());
}

}  // namespace
}  // namespace varn::address_lookup
