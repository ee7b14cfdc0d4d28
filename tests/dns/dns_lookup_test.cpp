// Lookups against real name servers, over each protocol: dnsmasq over UDP
// and TCP, and dnsdist in front of it over TLS and HTTPS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/task.hpp"
#include "tests/dns/dns_fixtures.hpp"
#include "tests/dns/dns_test_support.hpp"
#include "varn-dns/src/dns_resolver.hpp"

namespace varn::dns_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Holds the shared name servers. Any member stays null or empty when its start failed, and dnsdist
// is started only once both dnsmasq and the certificates exist. Members are destroyed in reverse
// order, so dnsdist stops before the certificate directory is removed and before its upstream
// dnsmasq stops.
struct Servers {
  std::unique_ptr<Dnsmasq> dnsmasq;
  std::unique_ptr<TempDir> pki_dir;
  std::optional<TestPki> pki;
  std::unique_ptr<Dnsdist> dnsdist;

  // True only when all three started. server_for and test_roots dereference these members without
  // checks, so callers must check this first.
  bool ready() const { return dnsmasq && pki && dnsdist; }
};

// Started once for the whole binary, stopped at exit.
const Servers& servers() {
  // A function-local static runs the lambda once, on the first call, and destroys the servers at
  // exit, which stops the child programs. A failed start does not throw: it fails whichever test
  // made the first call, and later tests find ready() false.
  static const std::unique_ptr<Servers> started = [] {
    auto servers = std::make_unique<Servers>();
    servers->dnsmasq = Dnsmasq::start();
    // The directory is kept alongside the certificates because removing it would delete the files
    // that dnsdist and the resolver read.
    servers->pki_dir = std::make_unique<TempDir>();
    servers->pki = TestPki::make(*servers->pki_dir);
    if (servers->dnsmasq && servers->pki) {
      servers->dnsdist = Dnsdist::start(servers->dnsmasq->addr(), *servers->pki);
    }
    return servers;
  }();
  return *started;
}

// UDP and TCP go straight to dnsmasq with no TLS name. TLS and HTTPS go to dnsdist's two ports
// with `tls_name`, which may be empty so that the certificate is checked against the address
// instead.
NameServerConfig server_for(DnsProtocol protocol, std::string tls_name = kTestServerName) {
  const auto& s = servers();
  switch (protocol) {
    case DnsProtocol::Udp:
    case DnsProtocol::Tcp: return {s.dnsmasq->addr(), protocol, {}};
    case DnsProtocol::Tls: return {s.dnsdist->tls_addr(), protocol, std::move(tls_name)};
    case DnsProtocol::Https: return {s.dnsdist->https_addr(), protocol, std::move(tls_name)};
  }
  // Reached only for a value outside the four enumerators; yields a default configuration.
  return {};
}

// Trusts only the test CA, so a resolver built without this config must reject dnsdist's
// certificate.
TlsClientConfig test_roots() { return TlsClientConfig{servers().pki->ca_file}; }

DnsResolver::Builder builder_for(DnsProtocol protocol) {
  return DnsResolver::Builder().with_nameserver(server_for(protocol)).tls_client_config(test_roots());
}

// Turns the parameter into a test-name suffix by upper-casing the first letter of protocol_name,
// so "udp" becomes "Udp".
std::string protocol_test_name(const ::testing::TestParamInfo<DnsProtocol>& info) {
  std::string name(protocol_name(info.param));
  name[0] = static_cast<char>(std::toupper(name[0]));
  return name;
}

class DnsLookupTest : public ::testing::TestWithParam<DnsProtocol> {
 protected:
  // Stops the test before server_for can dereference a server that never started.
  void SetUp() override { ASSERT_TRUE(servers().ready()) << "the name servers did not start"; }
};

enum class Query { V4, V6, Both };

struct LookupCase {
  std::string host;
  Query query;
  std::string expected;  // as `describe` writes it
};

// The cases run one after another through one resolver inside a single coroutine, and the results
// are compared only after it returns. "No records found" (the name exists but has no record of
// that type) and "domain name not found" (NXDOMAIN) are distinct errors. A two-family lookup fails
// only when both families fail.
TEST_P(DnsLookupTest, AddressLookupsAnswerOrFailAsTheZoneSays) {
  const std::vector<LookupCase> cases{
      {"v4.test", Query::V4, "192.0.2.1"},
      {"both.test", Query::V4, "192.0.2.2"},
      {"both.test", Query::V6, "2001:db8::2"},
      {"both.test", Query::Both, "192.0.2.2 2001:db8::2"},
      // One family failing leaves the other's addresses.
      {"v6.test", Query::Both, "2001:db8::6"},
      {"v4.test", Query::Both, "192.0.2.1"},
      {"alias.test", Query::Both, "192.0.2.2 2001:db8::2"},
      {"v6.test", Query::V4, "error: DnsError::Resolve: no records found"},
      {"missing.test", Query::V6, "error: DnsError::Resolve: domain name not found"},
      {"missing.test", Query::Both,
       "error: Resolve failed ipv4: DnsError::Resolve, ipv6 DnsError::Resolve"},
  };
  const auto seen = with_resolver<std::vector<std::string>>(
      builder_for(GetParam()), [&](DnsResolver resolver) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        for (const auto& c : cases) {
          switch (c.query) {
            case Query::V4: seen.push_back(describe(co_await resolver.lookup_ipv4(c.host, 3s))); break;
            case Query::V6: seen.push_back(describe(co_await resolver.lookup_ipv6(c.host, 3s))); break;
            case Query::Both:
              seen.push_back(describe(co_await resolver.lookup_ipv4_ipv6(c.host, 3s)));
              break;
          }
        }
        co_return seen;
      });
  // Checked first so the loop below never indexes past `seen`.
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(seen[i], cases[i].expected) << cases[i].host << " query " << static_cast<int>(cases[i].query);
  }
}

// The server's record order is not fixed, so the records are sorted by text() before comparing.
// text() joins a record's strings with no separator.
TEST_P(DnsLookupTest, TxtLookupsKeepEachRecordsStrings) {
  struct Seen {
    Result<std::vector<TxtRecord>, DnsError> records;
    Result<std::vector<TxtRecord>, DnsError> none;
    Result<std::vector<TxtRecord>, DnsError> missing;
  };
  const auto seen = with_resolver<Seen>(builder_for(GetParam()), [](DnsResolver resolver) -> asio::awaitable<Seen> {
    auto records = co_await resolver.lookup_txt("txt.test", 3s);
    auto none = co_await resolver.lookup_txt("v4.test", 3s);
    auto missing = co_await resolver.lookup_txt("missing.test", 3s);
    co_return Seen{std::move(records), std::move(none), std::move(missing)};
  });
  ASSERT_TRUE(seen.records) << seen.records.error().alternate();
  auto records = *seen.records;
  // "hello worldsecond string" sorts before "k=v", so records[0] is the record with two strings.
  std::sort(records.begin(), records.end(),
            [](const TxtRecord& a, const TxtRecord& b) { return a.text() < b.text(); });
  std::vector<std::vector<std::string>> strings;
  for (const auto& record : records) strings.push_back(record.strings);
  const std::vector<std::vector<std::string>> expected{{"hello world", "second string"}, {"k=v"}};
  ASSERT_EQ(strings, expected);
  EXPECT_EQ(records[0].text(), "hello worldsecond string");
  // v4.test exists but has no TXT records, while missing.test does not exist, so the two errors
  // differ.
  ASSERT_FALSE(seen.none);
  EXPECT_EQ(seen.none.error().alternate(), "DnsError::Resolve: no records found");
  ASSERT_FALSE(seen.missing);
  EXPECT_EQ(seen.missing.error().alternate(), "DnsError::Resolve: domain name not found");
}

// All sixteen tasks are spawned before any is joined, so their lookups overlap on one executor.
// Even tasks ask both families for both.test, odd ones ask AAAA for v6.test, and each answer is
// checked by its index.
TEST_P(DnsLookupTest, ConcurrentLookupsFromManyTasksAllGetTheirAnswers) {
  constexpr int kTasks = 16;
  const auto answers = with_resolver<std::vector<std::string>>(
      builder_for(GetParam()), [](DnsResolver resolver) -> asio::awaitable<std::vector<std::string>> {
        const auto executor = co_await asio::this_coro::executor;
        std::vector<JoinHandle<std::string>> tasks;
        for (int i = 0; i < kTasks; ++i) {
          // The resolver and index are parameters, not captures. A coroutine lambda's captures
          // live in the temporary lambda object, which is gone once the call returns, while
          // parameters are copied into the coroutine frame.
          tasks.push_back(spawn(executor, [](DnsResolver resolver, int i) -> asio::awaitable<std::string> {
            if (i % 2 == 0) co_return describe(co_await resolver.lookup_ipv4_ipv6("both.test", 5s));
            co_return describe(co_await resolver.lookup_ipv6("v6.test", 5s));
          }(resolver, i)));
        }
        std::vector<std::string> answers;
        for (auto& task : tasks) {
          auto joined = co_await task.join();
          // A failed join becomes text, so it shows up as a mismatch instead of ending the test.
          answers.push_back(joined ? *joined : joined.error().to_string());
        }
        co_return answers;
      });
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_EQ(answers[static_cast<std::size_t>(i)], i % 2 == 0 ? "192.0.2.2 2001:db8::2" : "2001:db8::6");
  }
}

// Each test runs once per protocol, with the suffix from protocol_test_name.
INSTANTIATE_TEST_SUITE_P(Protocols, DnsLookupTest,
                         ::testing::Values(DnsProtocol::Udp, DnsProtocol::Tcp, DnsProtocol::Tls,
                                           DnsProtocol::Https),
                         protocol_test_name);

// Inherits the readiness check. It is instantiated for TLS and HTTPS only, since UDP and TCP carry
// no certificate.
class EncryptedDnsTest : public DnsLookupTest {};

// Each case builds its own resolver, and the test roots are added only when the case asks for
// them. The empty name reaches the resolver as "".
TEST_P(EncryptedDnsTest, TheServersCertificateMustChainToTheRootsAndNameTheServer) {
  struct Case {
    std::string tls_name;
    bool test_roots;
    std::string expected;
  };
  const std::string refused = "error: DnsError::Resolve: TLS with name server failed: ";
  const std::vector<Case> cases{
      {kTestServerName, true, "192.0.2.1"},
      // No name: the certificate must carry the server's address, which it does.
      {"", true, "192.0.2.1"},
      {"other.test", true, refused},
      {kTestServerName, false, refused},  // the system's roots do not know the test CA
  };
  for (const auto& c : cases) {
    auto builder = DnsResolver::Builder().with_nameserver(server_for(GetParam(), c.tls_name));
    if (c.test_roots) builder.tls_client_config(test_roots());
    const auto seen = with_resolver<std::string>(builder, [](DnsResolver resolver) -> asio::awaitable<std::string> {
      co_return describe(co_await resolver.lookup_ipv4("v4.test", 3s));
    });
    // A refusal names the TLS library's reason after the common text.
    EXPECT_EQ(seen.substr(0, c.expected.size()), c.expected)
        << "name '" << c.tls_name << "', test roots " << c.test_roots << ": " << seen;
    // A refusal must carry some reason after the common prefix, not the prefix alone.
    if (c.expected == refused) {
      EXPECT_GT(seen.size(), refused.size()) << seen;
    }
  }
}

TEST_P(EncryptedDnsTest, RootsThatCannotBeLoadedFailEveryLookup) {
  const auto builder = DnsResolver::Builder()
                           .with_nameserver(server_for(GetParam()))
                           .tls_client_config(TlsClientConfig{"/nonexistent/roots.pem"});
  const auto seen = with_resolver<std::string>(builder, [](DnsResolver resolver) -> asio::awaitable<std::string> {
    co_return describe(co_await resolver.lookup_ipv4("v4.test", 3s));
  });
  // rfind at position 0 is a starts-with check; the text after the path comes from the TLS library
  // and is not compared.
  EXPECT_EQ(seen.rfind("error: DnsError::Resolve: TLS with name server failed: cannot load the TLS roots from /nonexistent/roots.pem", 0), 0u) << seen;
}

INSTANTIATE_TEST_SUITE_P(Protocols, EncryptedDnsTest,
                         ::testing::Values(DnsProtocol::Tls, DnsProtocol::Https), protocol_test_name);

// The UDP server answers SERVFAIL, so the resolver must move on to the HTTPS server. At least one
// query on the failing server proves it was asked first.
TEST(DnsServerOrderTest, AFailingServerIsFollowedByTheNextOne) {
  ASSERT_TRUE(servers().ready());
  ScriptedServer failing(ScriptedServer::Behaviour::ServerFailure, IpAddr::v4({192, 0, 2, 99}));
  const auto builder = DnsResolver::Builder()
                           .with_nameserver(failing.addr(), DnsProtocol::Udp)
                           .with_nameserver(server_for(DnsProtocol::Https))
                           .tls_client_config(test_roots());
  const auto seen = with_resolver<std::string>(builder, [](DnsResolver resolver) -> asio::awaitable<std::string> {
    co_return describe(co_await resolver.lookup_ipv4("v4.test", 3s));
  });
  EXPECT_EQ(seen, "192.0.2.1");
  EXPECT_GE(failing.queries(), 1);
}

// A TCP port that takes connections without ever answering, and tells
// whether anyone connected.
class TcpListener {
 public:
  // The socket is non-blocking, so connected() returns at once when nothing waits. Binding with
  // port zero lets the kernel choose a free port, which getsockname reads back. The kernel
  // completes a client's handshake and queues it in the backlog of 8 without accept, so clients
  // see a connection that never answers.
  TcpListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    addr_ = SocketAddr(IpAddr::v4({127, 0, 0, 1}), ntohs(addr.sin_port));
  }
  ~TcpListener() { close(fd_); }

  SocketAddr addr() const { return addr_; }
  // Takes a connection, if one was made, and closes it.
  bool connected() {
    // On the non-blocking socket, accept fails at once when no connection is pending. Each call
    // takes at most one connection.
    const int peer = accept(fd_, nullptr, nullptr);
    if (peer < 0) return false;
    close(peer);
    return true;
  }
  // Whether a connection waits to be taken, leaving it be.
  bool connection_waiting() const {
    // A zero timeout polls without waiting. A listening socket reads as ready while a connection
    // sits in its queue, and this check leaves it there.
    pollfd waiting{fd_, POLLIN, 0};
    return poll(&waiting, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  SocketAddr addr_;
};

// NXDOMAIN from the first server ends the lookup. Had the resolver tried the TCP server, the
// kernel would have queued that connection, and connected() would find it after the lookup
// returned.
TEST(DnsServerOrderTest, ANameThatDoesNotExistIsFinal) {
  ASSERT_TRUE(servers().ready());
  TcpListener next;
  const auto builder = DnsResolver::Builder()
                           .with_nameserver(server_for(DnsProtocol::Udp))
                           .with_nameserver(next.addr(), DnsProtocol::Tcp);
  const auto seen = with_resolver<std::string>(builder, [](DnsResolver resolver) -> asio::awaitable<std::string> {
    co_return describe(co_await resolver.lookup_ipv4("missing.test", 3s));
  });
  EXPECT_EQ(seen, "error: DnsError::Resolve: domain name not found");
  EXPECT_FALSE(next.connected()) << "the next server was asked";
}

// Runs once for each encrypted protocol, each time with a fresh listener and a lookup on the
// paused clock.
TEST(EncryptedDnsTimeoutTest, AServerThatNeverCompletesTheHandshakeTimesOut) {
  for (const auto protocol : {DnsProtocol::Tls, DnsProtocol::Https}) {
    // The kernel takes the connection; nothing ever speaks TLS on it.
    TcpListener mute;
    const auto builder = DnsResolver::Builder().with_nameserver({mute.addr(), protocol, kTestServerName});
    PausedLookup<std::string> lookup(builder, [](DnsResolver resolver) -> asio::awaitable<std::string> {
      co_return describe(co_await resolver.lookup_ipv4("v4.test", 300ms));
    });
    const auto begin = Clock::now();
    // Once connected, only the lookup's timeout can end it.
    ASSERT_TRUE(testing::eventually([&] { return mute.connection_waiting(); })) << protocol_name(protocol);
    ASSERT_TRUE(lookup.clock.wait_for_waits(1)) << protocol_name(protocol);
    EXPECT_EQ(Clock::pending_waits(), 1u) << protocol_name(protocol);
    // The clock is paused, so the only wait falls exactly 300 ms after begin; advancing to it is
    // what times the lookup out.
    EXPECT_EQ(Clock::next_wait_deadline(), begin + 300ms) << protocol_name(protocol);
    ASSERT_TRUE(lookup.clock.advance_to_next_wait()) << protocol_name(protocol);
    EXPECT_EQ(lookup.finish(), "error: DnsError::Timeout") << protocol_name(protocol);
    // Proves the resolver really connected before giving up.
    EXPECT_TRUE(mute.connected()) << protocol_name(protocol);
  }
}

}  // namespace
}  // namespace varn::dns_test
