// The resolver's own rules: resolving a URL's host, time bounds, staggered
// attempts against scripted servers, and where the name servers come from.
#include "varn-dns/src/dns_resolver.hpp"

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "runtime/task.hpp"
#include "runtime/trace_capture.hpp"
#include "tests/dns/dns_fixtures.hpp"
#include "tests/dns/dns_test_support.hpp"

namespace varn::dns_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Behaviour = ScriptedServer::Behaviour;

const IpAddr kScripted = IpAddr::v4({192, 0, 2, 50});

// Started on first use and kept until exit. It is null when dnsmasq could not start, which tests
// check before calling addr().
const Dnsmasq* dnsmasq() {
  static const std::unique_ptr<Dnsmasq> started = Dnsmasq::start();
  return started.get();
}

DnsResolver::Builder udp_builder(SocketAddr server) {
  return DnsResolver::Builder().with_nameserver(server, DnsProtocol::Udp);
}

// The preferred family is used when the name has it, otherwise the other family (v6.test without
// the preference still yields its AAAA address); port and path do not matter. URLs with no host
// fail with "missing host", including a bare name without a scheme and the empty string.
TEST(ResolveHostTest, PicksOneAddressOfThePreferredFamilyIfThereIsOne) {
  ASSERT_NE(dnsmasq(), nullptr);
  struct Case {
    std::string url;
    bool prefer_ipv6;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"https://both.test/", false, "192.0.2.2"},
      {"https://both.test/", true, "2001:db8::2"},
      {"https://v6.test/", false, "2001:db8::6"},  // only AAAA records
      {"https://v4.test:8443/relay", true, "192.0.2.1"},
      {"https://missing.test/", false,
       "error: Resolve failed ipv4: DnsError::Resolve, ipv6 DnsError::Resolve"},
      {"mailto:someone@example.org", false, "error: missing host"},
      {"relay.example", false, "error: missing host"},  // no scheme: a path, not a host
      {"file:///etc/hosts", false, "error: missing host"},
      {"", false, "error: missing host"},
  };
  const auto seen = with_resolver<std::vector<std::string>>(
      udp_builder(dnsmasq()->addr()), [&](DnsResolver resolver) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        for (const auto& c : cases) {
          seen.push_back(describe(co_await resolver.resolve_host(c.url, c.prefer_ipv6, 3s)));
        }
        co_return seen;
      });
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(seen[i], cases[i].expected) << cases[i].url << " prefer_ipv6 " << cases[i].prefer_ipv6;
  }
}

// The prefer flag does not matter for literals, and an IPv6 literal is written in brackets. Zero
// queries on the silent server show that no lookup was sent.
TEST(ResolveHostTest, AnAddressLiteralIsReturnedWithoutAnyQuery) {
  // Every query to this server would time out.
  ScriptedServer silent(Behaviour::Silent, kScripted);
  const auto seen = with_resolver<std::vector<std::string>>(
      udp_builder(silent.addr()), [](DnsResolver resolver) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        seen.push_back(describe(co_await resolver.resolve_host("https://[2001:db8::7]:443/", false, 1s)));
        seen.push_back(describe(co_await resolver.resolve_host("http://192.0.2.9/", true, 1s)));
        co_return seen;
      });
  EXPECT_EQ(seen, (std::vector<std::string>{"2001:db8::7", "192.0.2.9"}));
  EXPECT_EQ(silent.queries(), 0);
}

// Each of the five calls gets a 300 ms bound against a server that never answers. resolve_host
// fails with both families' errors, like lookup_ipv4_ipv6.
TEST(DnsTimeoutTest, EveryLookupEndsAtItsTimeout) {
  ScriptedServer silent(Behaviour::Silent, kScripted);
  struct Seen {
    std::vector<std::string> results;
    Duration took;
  };
  const auto seen = with_paused_resolver<Seen>(
      udp_builder(silent.addr()), [](DnsResolver resolver) -> asio::awaitable<Seen> {
        const auto begin = Clock::now();
        Seen seen;
        seen.results.push_back(describe(co_await resolver.lookup_ipv4("name.test", 300ms)));
        seen.results.push_back(describe(co_await resolver.lookup_ipv6("name.test", 300ms)));
        seen.results.push_back(describe(co_await resolver.lookup_ipv4_ipv6("name.test", 300ms)));
        seen.results.push_back(describe(co_await resolver.resolve_host("https://name.test/", false, 300ms)));
        auto txt = co_await resolver.lookup_txt("name.test", 300ms);
        seen.results.push_back(txt ? "records" : "error: " + txt.error().alternate());
        seen.took = Clock::now() - begin;
        co_return seen;
      });
  const std::string both = "error: Resolve failed ipv4: DnsError::Timeout, ipv6 DnsError::Timeout";
  EXPECT_EQ(seen.results, (std::vector<std::string>{"error: DnsError::Timeout", "error: DnsError::Timeout",
                                                    both, both, "error: DnsError::Timeout"}));
  // Five bounds of 300 ms, the two-family ones concurrent, on the paused
  // clock: the DNS library's own retries, on real time, never come into it.
  EXPECT_EQ(seen.took, 1500ms);
}

// With no servers at all, the lookup fails as a resolve failure instead of waiting for its bound.
TEST(DnsTimeoutTest, NoNameServersIsAResolveFailure) {
  const auto seen = with_resolver<std::string>(DnsResolver::Builder(), [](DnsResolver resolver) -> asio::awaitable<std::string> {
    co_return describe(co_await resolver.lookup_ipv4("name.test", 1s));
  });
  EXPECT_EQ(seen, "error: DnsError::Resolve: no name servers configured");
}

// The server ignores the first query, so only a later attempt can get an answer.
TEST(StaggeredLookupTest, ADroppedFirstQueryIsCoveredByTheNextAttempt) {
  ScriptedServer server(Behaviour::DropFirst, kScripted);
  PausedLookup<std::string> lookup(udp_builder(server.addr()), [](DnsResolver resolver) -> asio::awaitable<std::string> {
    co_return describe(co_await resolver.staggered_lookup_ipv4("relay.test", kDnsTimeout, kDnsStaggerDelays));
  });
  const auto begin = Clock::now();
  // The first query is out, and every attempt waits on the clock: the first
  // for its timeout, each other one for its delay.
  ASSERT_TRUE(lookup.clock.wait_for_waits(kDnsStaggerDelays.size() + 1));
  ASSERT_TRUE(testing::eventually([&] { return server.queries() == 1; }));
  // The second attempt's delay is the first to end; its query is answered
  // with the clock standing still there. The first attempt would have
  // waited for the DNS library's retransmission (2 s) or its timeout (3 s).
  ASSERT_TRUE(lookup.clock.advance_to_next_wait());
  // Only the clock advance moved time, so this is the earliest deadline, which the test expects
  // between 160 and 240 ms.
  const auto took = Clock::now() - begin;
  EXPECT_GE(took, 160ms);
  EXPECT_LT(took, 240ms);
  EXPECT_EQ(lookup.finish(), "192.0.2.50");
  // The dropped query plus the second attempt's answered one.
  EXPECT_EQ(server.queries(), 2);
}

// The delays of 500 and 1000 ms are never reached, because the answer arrives while the paused
// clock stands at the start.
TEST(StaggeredLookupTest, AQuickAnswerMakesExactlyOneQuery) {
  ScriptedServer server(Behaviour::Answer, kScripted);
  PausedLookup<std::string> lookup(udp_builder(server.addr()), [](DnsResolver resolver) -> asio::awaitable<std::string> {
    const std::vector delays{500ms, 1000ms};
    co_return describe(co_await resolver.staggered_lookup_ipv4("relay.test", kDnsTimeout, delays));
  });
  // The answer comes with the clock standing still, before any delay ends.
  ASSERT_TRUE(testing::eventually([&] { return lookup.finished(); }));
  // The attempts not started are dropped: nothing waits on the clock any
  // more, and moving it past every delay starts none.
  EXPECT_TRUE(testing::eventually([] { return Clock::pending_waits() == 0; }));
  // Advancing past both delays must start no further attempt, so the query count stays at one.
  EXPECT_TRUE(lookup.clock.advance(1500ms));
  EXPECT_EQ(lookup.finish(), "192.0.2.50");
  EXPECT_EQ(server.queries(), 1);
}

// One error is kept per attempt, the first attempt plus one per delay. The aggregate lists each
// error's to_string inside "no calls succeeded: [...]". These cases run on real time, not the
// paused clock.
TEST(StaggeredLookupTest, WhenEveryAttemptFailsEachErrorIsKept) {
  struct Case {
    Behaviour behaviour;
    Duration timeout;
    std::vector<std::chrono::milliseconds> delays;
    std::string each;  // every attempt's error, with its causes
  };
  const std::vector<Case> cases{
      // Once every server has failed, the DNS library reports them as
      // unreachable.
      {Behaviour::ServerFailure, 3s, {20ms, 40ms, 60ms, 80ms, 100ms, 120ms},
       "DnsError::Resolve: connection to name server failed"},
      {Behaviour::Silent, 200ms, {20ms, 40ms}, "DnsError::Timeout"},
  };
  for (const auto& c : cases) {
    ScriptedServer server(c.behaviour, kScripted);
    const auto result = with_resolver<Result<DnsResolver::Addrs, DnsResolver::StaggeredDnsError>>(
        udp_builder(server.addr()),
        [&](DnsResolver resolver) -> asio::awaitable<Result<DnsResolver::Addrs, DnsResolver::StaggeredDnsError>> {
          co_return co_await resolver.staggered_lookup_ipv4("relay.test", c.timeout, c.delays);
        });
    ASSERT_FALSE(result);
    const auto& errors = result.error().errors();
    EXPECT_EQ(errors.size(), c.delays.size() + 1);
    std::string listed;
    for (const auto& error : errors) {
      EXPECT_EQ(error.alternate(), c.each);
      // The separator ", " goes only between entries, so two errors read "a, b".
      listed += (listed.empty() ? "" : ", ") + error.to_string();
    }
    EXPECT_EQ(result.error().to_string(), "no calls succeeded: [" + listed + "]");
  }
}

// Runs every staggered form once against dnsmasq; the TXT form counts the two records of txt.test.
TEST(StaggeredLookupTest, EveryStaggeredFormAnswers) {
  ASSERT_NE(dnsmasq(), nullptr);
  const auto seen = with_resolver<std::vector<std::string>>(
      udp_builder(dnsmasq()->addr()), [](DnsResolver resolver) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        seen.push_back(describe(co_await resolver.staggered_lookup_ipv4("both.test", kDnsTimeout, kDnsStaggerDelays)));
        seen.push_back(describe(co_await resolver.staggered_lookup_ipv6("both.test", kDnsTimeout, kDnsStaggerDelays)));
        seen.push_back(describe(co_await resolver.staggered_lookup_ipv4_ipv6("both.test", kDnsTimeout, kDnsStaggerDelays)));
        auto txt = co_await resolver.staggered_lookup_txt("txt.test", kDnsTimeout, kDnsStaggerDelays);
        seen.push_back(txt ? std::to_string(txt->size()) + " records" : txt.error().to_string());
        co_return seen;
      });
  EXPECT_EQ(seen, (std::vector<std::string>{"192.0.2.2", "2001:db8::2", "192.0.2.2 2001:db8::2",
                                            "2 records"}));
}

// Name server configurations, as text.
std::vector<std::string> listed(const std::vector<NameServerConfig>& servers) {
  std::vector<std::string> out;
  for (const auto& server : servers) {
    out.push_back(server.addr.to_string() + " " + std::string(protocol_name(server.protocol)));
  }
  return out;
}

// Compared with the captured log text, so it must match that text exactly.
constexpr const char* kFallbackMessage =
    "Failed to read the system's DNS config, using fallback DNS servers.";

// A config path that cannot be read makes the resolver use fallback_name_servers, with the servers
// added by with_nameserver after them. The warning is expected exactly once under "varn::dns".
TEST(DnsConfigTest, AnUnreadableSystemConfigurationFallsBackToAPublicService) {
  asio::io_context io;
  trace::ScopedCapture capture;
  const auto extra = SocketAddr(IpAddr::v4({127, 0, 0, 1}), 5353);
  const auto resolver = DnsResolver::Builder()
                            .use_system_defaults(true)
                            .system_config_path("/nonexistent/resolv.conf")
                            .with_nameserver(extra, DnsProtocol::Udp)
                            .build(io.get_executor());
  auto expected = listed(DnsResolver::fallback_name_servers());
  expected.push_back("127.0.0.1:5353 udp");
  EXPECT_EQ(listed(resolver.name_servers()), expected);
  EXPECT_TRUE(capture->once("varn::dns", kFallbackMessage));

  const auto& fallback = DnsResolver::fallback_name_servers();
  // The fallback list holds two IPv4 and two IPv6 servers.
  EXPECT_EQ(std::count_if(fallback.begin(), fallback.end(), [](const auto& s) { return s.addr.is_v4(); }), 2);
  EXPECT_EQ(std::count_if(fallback.begin(), fallback.end(), [](const auto& s) { return s.addr.is_v6(); }), 2);
}

// Servers read from resolv.conf get port 53 over UDP and come first. The added servers are
// expected TCP before TLS, even though the TLS one was added first. No fallback warning is
// expected.
TEST(DnsConfigTest, TheSystemsServersComeFirstThenTheAddedOnes) {
  asio::io_context io;
  TempDir dir;
  const auto path = dir.file("resolv.conf");
  // The temporary ofstream is flushed and closed at the end of this statement, before build reads
  // the file.
  std::ofstream(path) << "nameserver 192.0.2.53\nnameserver 2001:db8::53\n";
  trace::ScopedCapture capture;
  const auto resolver = DnsResolver::Builder()
                            .use_system_defaults(true)
                            .system_config_path(path)
                            .with_nameserver(SocketAddr(IpAddr::v4({127, 0, 0, 1}), 853), DnsProtocol::Tls)
                            .with_nameserver(SocketAddr(IpAddr::v4({127, 0, 0, 1}), 5300), DnsProtocol::Tcp)
                            .build(io.get_executor());
  EXPECT_EQ(listed(resolver.name_servers()),
            (std::vector<std::string>{"192.0.2.53:53 udp", "[2001:db8::53]:53 udp", "127.0.0.1:5300 tcp",
                                      "127.0.0.1:853 tls"}));
  EXPECT_EQ(capture->count("varn::dns", kFallbackMessage), 0u);
}

// The file does not exist when the resolver is built, so it starts on the fallback list. Writing
// the file changes nothing until reset() reads it again, and the copy made earlier sees the new
// list too.
TEST(DnsConfigTest, ResetReadsTheSystemConfigurationAgain) {
  asio::io_context io;
  TempDir dir;
  const auto path = dir.file("resolv.conf");
  auto resolver =
      DnsResolver::Builder().use_system_defaults(true).system_config_path(path).build(io.get_executor());
  const auto copy = resolver;
  EXPECT_EQ(listed(resolver.name_servers()), listed(DnsResolver::fallback_name_servers()));

  std::ofstream(path) << "nameserver 192.0.2.54\n";
  EXPECT_EQ(listed(resolver.name_servers()), listed(DnsResolver::fallback_name_servers()));
  resolver.reset();
  EXPECT_EQ(listed(resolver.name_servers()), (std::vector<std::string>{"192.0.2.54:53 udp"}));
  EXPECT_EQ(listed(copy.name_servers()), (std::vector<std::string>{"192.0.2.54:53 udp"}))
      << "copies share one resolver";
}

// The server answers 300 ms late, so the first lookup is still waiting when reset() runs 50 ms in.
// That lookup must still get its answer, and a lookup made after the reset must work too.
TEST(DnsConfigTest, ALookupRunningDuringAResetStillGetsItsAnswer) {
  ScriptedServer late(Behaviour::AnswerLate, kScripted);
  const auto seen = with_resolver<std::vector<std::string>>(
      udp_builder(late.addr()), [](DnsResolver resolver) -> asio::awaitable<std::vector<std::string>> {
        const auto executor = co_await asio::this_coro::executor;
        // Spawned instead of awaited, so that the reset happens while the lookup is in flight.
        auto running = spawn(executor, resolver.lookup_ipv4("relay.test", 3s));
        co_await sleep(50ms);
        resolver.reset();
        std::vector<std::string> seen;
        auto before = co_await running.join();
        seen.push_back(before ? describe(*before) : before.error().to_string());
        seen.push_back(describe(co_await resolver.lookup_ipv4("relay.test", 3s)));
        co_return seen;
      });
  EXPECT_EQ(seen, (std::vector<std::string>{"192.0.2.50", "192.0.2.50"}));
}

}  // namespace
}  // namespace varn::dns_test
