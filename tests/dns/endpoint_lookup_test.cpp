// Lookups of endpoint records against dnsmasq serving hand-written TXT
// records: what decodes, what fails the whole record set, what a missing
// record gives, and the staggered form's errors.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/dns/dns_fixtures.hpp"
#include "tests/dns/dns_test_support.hpp"
#include "varn-base/src/endpoint_info/txt_attrs.hpp"
#include "varn-dns/src/dns_resolver.hpp"

namespace varn::dns_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Every record below is served under this origin, and the `--local` option makes dnsmasq answer
// for it itself.
constexpr std::string_view kOrigin = "endpoints.test";

// The secret key is 32 copies of `seed`, so each seed gives the same endpoint key on every run.
EndpointId key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(seed);
  return SecretKey::from_bytes(bytes).public_key();
}

// There is one endpoint per case: `kMissing` has no record at all, and `kOtherOrigin` has one only
// under "elsewhere.test".
const EndpointId kFull = key(1);
const EndpointId kUnknownKey = key(2);
const EndpointId kNoEquals = key(3);
const EndpointId kMissing = key(4);
const EndpointId kOtherOrigin = key(5);

// Builds one dnsmasq `--txt-record` option: the record name that `address_lookup::record_name`
// gives for `id` under `origin`, a comma, then the TXT text as it stands.
std::string txt(const EndpointId& id, const std::string& text, std::string_view origin = kOrigin) {
  return "--txt-record=" + address_lookup::record_name(id, origin) + "," + text;
}

// The order of answers is the server's choice, so no endpoint here has two
// user-data records.
const Dnsmasq* server() {
  static const std::unique_ptr<Dnsmasq> started = Dnsmasq::start({
      "--local=/" + std::string(kOrigin) + "/",
      txt(kFull, "relay=https://relay.example./"),
      txt(kFull, "addr=192.0.2.7:4433"),
      txt(kFull, "addr=[2001:db8::7]:4433"),
      txt(kFull, "addr=192.0.2.8:1=2"),
      txt(kFull, "addr=not-an-address"),
      txt(kFull, "user-data=hello=world"),
      txt(kUnknownKey, "relay=https://relay.example./"),
      txt(kUnknownKey, "colour=blue"),
      txt(kNoEquals, "just text"),
      txt(kOtherOrigin, "relay=https://relay.example./", "elsewhere.test"),
  });
  return started.get();
}

std::string describe(const EndpointInfo& info) {
  std::string text;
  for (const auto& addr : info.data.addrs) text += addr.debug() + " ";
  text += "user-data=" + info.data.user_data.value_or("<none>");
  return text;
}

template <class E>
std::string describe(const Result<EndpointInfo, E>& result) {
  // A failure is shown in its alternate form, which carries the causes, so the table can pin the
  // cause text.
  if (!result) return "error: " + result.error().alternate();
  return describe(*result);
}

DnsResolver::Builder builder() {
  // Queries go over UDP only to the started server, so an answer that is absent there cannot come
  // from anywhere else.
  return DnsResolver::Builder().with_nameserver(server()->addr(), DnsProtocol::Udp);
}

class EndpointLookupTest : public ::testing::Test {
 protected:
  // An assertion in `SetUp` ends the test before its body when the server could not be started.
  void SetUp() override { ASSERT_NE(server(), nullptr); }
};

TEST_F(EndpointLookupTest, RecordsDecodeOrFailAsAWhole) {
  struct Case {
    const char* what;
    EndpointId id;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"every kind of record, values that do not parse skipped, '=' kept in values", kFull,
       "Relay(RelayUrl(\"https://relay.example./\")) Ip(192.0.2.7:4433) Ip([2001:db8::7]:4433) user-data=hello=world"},
      {"one unknown key", kUnknownKey,
       "error: Malformed txt from lookup: Could not convert key to Attr"},
      {"one text without =", kNoEquals,
       "error: Malformed txt from lookup: Expected format `key=value`, received `just text`"},
      {"no record under the origin", kMissing, "error: Failed to resolve TXT record: DnsError::Resolve"},
      {"a record under another origin only", kOtherOrigin,
       "error: Failed to resolve TXT record: DnsError::Resolve"},
  };
  // Each case builds its own resolver on a fresh runtime, capturing the id by value.
  for (const auto& c : cases) {
    const auto seen = with_resolver<std::string>(builder(), [id = c.id](DnsResolver resolver) -> asio::awaitable<std::string> {
      co_return describe(co_await resolver.lookup_endpoint(id, std::string(kOrigin), kDnsTimeout));
    });
    // The cause of a resolve failure says which answer came; only its head
    // is fixed here.
    EXPECT_EQ(seen.substr(0, c.expected.size()), c.expected) << c.what;
  }
}

TEST_F(EndpointLookupTest, TheOriginMayBeGivenAbsolute) {
  const auto seen = with_resolver<std::string>(builder(), [](DnsResolver resolver) -> asio::awaitable<std::string> {
    // The same origin with a trailing dot must give exactly the record set of the relative form.
    co_return describe(co_await resolver.lookup_endpoint(kFull, std::string(kOrigin) + ".", kDnsTimeout));
  });
  EXPECT_EQ(seen, "Relay(RelayUrl(\"https://relay.example./\")) Ip(192.0.2.7:4433) Ip([2001:db8::7]:4433) user-data=hello=world");
}

TEST_F(EndpointLookupTest, StaggeredLookupTakesTheFirstAnswer) {
  // The first attempt answers with the clock standing still: if the lookup
  // waited for the later attempts, it would never end.
  PausedLookup<std::string> lookup(builder(), [](DnsResolver resolver) -> asio::awaitable<std::string> {
    // `kDnsStaggerDelays` is the fixtures' delay list; `PausedLookup` keeps the clock still unless
    // the test moves it.
    co_return describe(co_await resolver.staggered_lookup_endpoint(kFull, std::string(kOrigin), kDnsStaggerDelays));
  });
  EXPECT_EQ(lookup.finish(), "Relay(RelayUrl(\"https://relay.example./\")) Ip(192.0.2.7:4433) Ip([2001:db8::7]:4433) user-data=hello=world");
}

TEST_F(EndpointLookupTest, StaggeredLookupKeepsEveryAttemptsError) {
  // One attempt starts at once and one more per delay, so these two delays give three attempts.
  // This runs on the running clock, so the 20 ms wait really passes.
  const std::vector<std::chrono::milliseconds> delays{0ms, 20ms};
  const auto seen = with_resolver<std::vector<std::string>>(builder(), [&](DnsResolver resolver) -> asio::awaitable<std::vector<std::string>> {
    auto found = co_await resolver.staggered_lookup_endpoint(kUnknownKey, std::string(kOrigin), delays);
    std::vector<std::string> errors;
    if (found) co_return errors;
    for (const auto& error : found.error().errors()) errors.push_back(error.alternate());
    co_return errors;
  });
  // Every attempt reads the same records for `kUnknownKey`, so all three fail with the same text,
  // and none is dropped.
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& error : seen) {
    EXPECT_EQ(error, "Malformed txt from lookup: Could not convert key to Attr");
  }
}

}  // namespace
}  // namespace varn::dns_test
