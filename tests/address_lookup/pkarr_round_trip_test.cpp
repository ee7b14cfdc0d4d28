// Publishing through the pkarr-relay tool and finding the records again over
// its DNS service, all on loopback: publisher → relay → DNS →
// DnsAddressLookup, over HTTP and HTTPS; the relay's refusals as the client
// reports them; and what the publisher put, checked by an independent
// Python implementation.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "tests/dns/dns_fixtures.hpp"
#include "tests/runtime/async_test_support.hpp"
#include "tests/support/pkarr_relay_process.hpp"
#include "varn-base/src/endpoint_info/txt_attrs.hpp"
#include "varn/src/address_lookup/address_lookup_services.hpp"
#include "varn/src/address_lookup/dns/dns_address_lookup.hpp"
#include "varn/src/address_lookup/pkarr/pkarr_publisher.hpp"
#include "varn/src/address_lookup/pkarr/pkarr_relay_client.hpp"

namespace varn::address_lookup {
namespace pkarr_round_trip_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pkarr_test::PkarrRelayProcess;

// The origin domain that both the relay's DNS service and the lookups use.
constexpr const char* kOrigin = "pkarr.test";

// The same seed always gives the same key; each test uses its own seed.
SecretKey key_from(std::uint8_t seed) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(seed);
  return SecretKey::from_bytes(bytes);
}

// One relay URL, one IPv4 and one IPv6 direct address; the user data tells publications apart.
EndpointData sample_data(std::string user_data) {
  EndpointData data;
  data.addrs.insert(RelayUrl::parse("https://relay.example./").value());
  data.addrs.insert(SocketAddr::parse("192.0.2.1:1000").value());
  data.addrs.insert(SocketAddr::parse("[2001:db8::2]:2000").value());
  data.user_data = std::move(user_data);
  return data;
}

// With a PKI the relay serves HTTPS, and without one plain HTTP. A null result means the relay did
// not start, which every test asserts against.
std::unique_ptr<PkarrRelayProcess> start_relay(const dns_test::TestPki* pki = nullptr) {
  return PkarrRelayProcess::start(VARN_PKARR_RELAY_BINARY, kOrigin, pki);
}

// Publishes `data` with a publisher of `key` (no address filter) and looks
// the endpoint up through the DNS service until the answer carries
// `data`'s user data, for at most ten seconds. Yields the last item or
// error seen, as text.
struct RoundTrip {
  // Empty when no answer with the wanted user data arrived in time.
  std::optional<EndpointInfo> found;
  // Text from the latest failed or stale lookup, printed when found stays empty.
  std::string last_error;
};

RoundTrip publish_and_find(const PkarrRelayProcess& relay, const SecretKey& key,
                           std::vector<EndpointData> publications, TlsClientConfig tls = {}) {
  // The coroutine lambda captures nothing and takes its inputs by value, so they are copied into
  // the coroutine frame and stay alive for as long as run_async runs it.
  return testing::run_async([](std::string url, SocketAddr dns, SecretKey key, std::vector<EndpointData> publications,
                               TlsClientConfig tls) -> asio::awaitable<RoundTrip> {
    const auto executor = co_await asio::this_coro::executor;
    const auto resolver = DnsResolver::Builder().with_nameserver(dns, DnsProtocol::Udp).build(executor);
    // An empty AddrFilter is given, so the published records carry the direct addresses as well as
    // the relay.
    auto publisher = PkarrPublisherBuilder()
                         .pkarr_relay(url + "/pkarr")
                         .filter(AddrFilter())
                         .tls_client_config(tls)
                         .dns_resolver(resolver)
                         .build(key, executor);
    // The services hold one DnsAddressLookup that uses the same resolver and origin as the direct
    // lookups.
    AddressLookupServices services;
    services.add(std::make_shared<DnsAddressLookup>(
        DnsAddressLookupBuilder(resolver).origin_domain(kOrigin).build(executor)));
    RoundTrip trip;
    // Publications go out one at a time, and each is awaited before the next, so a later one must
    // replace an earlier one.
    for (const auto& data : publications) {
      publisher.publish(data);
      const auto wanted = data.user_data;
      const auto give_up = Clock::now() + 10s;
      // Cleared so that a match from the previous publication does not end this wait.
      trip.found.reset();
      while (!trip.found && Clock::now() < give_up) {
        // The resolver is asked directly first. While the old record is still served its user data
        // differs, and the loop polls again.
        auto found = co_await resolver.lookup_endpoint(key.public_key(), kOrigin, kDnsTimeout);
        if (found && found->data.user_data == wanted) {
          // The same through the service and the combinator.
          auto stream = services.resolve(key.public_key());
          auto first = co_await stream.next();
          if (first && *first) {
            EXPECT_EQ((*first)->provenance, "dns");
            trip.found = (*first)->endpoint_info;
          }
          break;
        }
        // "stale record" when an answer came back with other user data.
        trip.last_error = found ? "stale record" : found.error().alternate();
        co_await sleep(50ms);
      }
    }
    co_return trip;
  }(relay.url(), relay.dns_addr(), key, std::move(publications), std::move(tls)));
}

TEST(PkarrRoundTripTest, PublishedRecordsAreFoundOverDnsAndChangesReplaceThem) {
  auto relay = start_relay();
  ASSERT_NE(relay, nullptr);
  const auto key = key_from(21);
  // found must equal the second publication in full, which shows that the second replaced the
  // first.
  const auto trip = publish_and_find(*relay, key, {sample_data("first"), sample_data("second")});
  ASSERT_TRUE(trip.found.has_value()) << trip.last_error << "\n" << relay->log();
  EXPECT_EQ(*trip.found, (EndpointInfo{key.public_key(), sample_data("second")}));
}

TEST(PkarrRoundTripTest, AnAnswerTooLongForUdpComesOverTcp) {
  auto relay = start_relay();
  ASSERT_NE(relay, nullptr);
  // About 600 bytes of records under a long name: more than a plain UDP
  // answer may hold.
  auto data = sample_data(std::string(200, 'u'));
  // Twelve more IPv6 addresses plus 200 bytes of user data push the answer past what a plain UDP
  // reply may hold, so the lookup succeeds only if the whole answer still arrives.
  for (std::uint16_t port = 1; port <= 12; ++port) {
    data.addrs.insert(SocketAddr::parse("[2001:db8::1]:" + std::to_string(port)).value());
  }
  const auto key = key_from(22);
  const auto trip = publish_and_find(*relay, key, {data});
  ASSERT_TRUE(trip.found.has_value()) << trip.last_error << "\n" << relay->log();
  EXPECT_EQ(*trip.found, (EndpointInfo{key.public_key(), data}));
}

TEST(PkarrRoundTripTest, HttpsWithTheRelaysRootsAndNotWithoutThem) {
  dns_test::TempDir dir;
  const auto pki = dns_test::TestPki::make(dir);
  ASSERT_TRUE(pki.has_value());
  auto relay = start_relay(&*pki);
  ASSERT_NE(relay, nullptr);
  // The relay must be on HTTPS here, or the later trust failure would prove nothing.
  ASSERT_EQ(relay->url().substr(0, 8), "https://");

  const auto key = key_from(23);
  const auto trip = publish_and_find(*relay, key, {sample_data("over tls")}, TlsClientConfig{pki->ca_file});
  ASSERT_TRUE(trip.found.has_value()) << trip.last_error << "\n" << relay->log();
  EXPECT_EQ(trip.found->data.user_data, "over tls");

  // The system's trust store does not know the test CA.
  PkarrRelayClient client(relay->url() + "/pkarr", TlsClientConfig{});
  const auto packet = SignedPacket::sign(EndpointInfo{key.public_key(), sample_data("x")}, key, 30).value();
  const auto sent = testing::run_async(client.publish(packet));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().to_string(), "Error sending http request");
  EXPECT_NE(sent.error().alternate().find("TLS handshake"), std::string::npos) << sent.error().alternate();
}

TEST(PkarrRoundTripTest, TheRelayKeepsTheNewestPacketAndRefusesOlderOnes) {
  auto relay = start_relay();
  ASSERT_NE(relay, nullptr);
  const auto key = key_from(24);
  const EndpointInfo info{key.public_key(), sample_data("x")};
  PkarrRelayClient client(relay->url() + "/pkarr", TlsClientConfig{});
  const auto publish = [&](const SignedPacket& packet) {
    const auto sent = testing::run_async(client.publish(packet));
    return sent ? std::string("ok") : sent.error().to_string() + " " + std::to_string(sent.error().status());
  };
  // Timestamps are set by hand through sign_at. The identical packet is accepted again, while an
  // older timestamp, and a different packet with the same timestamp, are both refused with 409.
  const auto newer = SignedPacket::sign_at(info, key, 30, 2'000'000).value();
  const auto older = SignedPacket::sign_at(info, key, 30, 1'000'000).value();
  const auto same_time = SignedPacket::sign_at(EndpointInfo{key.public_key(), sample_data("y")}, key, 30, 2'000'000).value();
  EXPECT_EQ(publish(newer), "ok");
  EXPECT_EQ(publish(newer), "ok");  // the same packet again changes nothing
  EXPECT_EQ(publish(older), "Error resolving http request 409");
  EXPECT_EQ(publish(same_time), "Error resolving http request 409");
  EXPECT_NE(relay->log().find("409 older than the stored packet"), std::string::npos) << relay->log();
}

// One request over a fresh connection to 127.0.0.1:`port`; the whole
// response as text.
std::string raw_http(std::uint16_t port, const std::string& request) {
  // Reads until the peer closes, which put_request's Connection: close asks for. A failed connect
  // or a short send returns an empty response, which status_and_text reports as "no response".
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::array<char, 4096> chunk{};
    ssize_t got = 0;
    while ((got = ::recv(fd, chunk.data(), chunk.size(), 0)) > 0) response.append(chunk.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  return response;
}

std::string put_request(const std::string& path, const std::string& body, const std::string& method = "PUT") {
  // Content-Length is always sent, even 0 for GET and DELETE, and the relay is asked to close
  // afterwards.
  return method + " " + path + " HTTP/1.1\r\nHost: relay.test\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// "<status> <first line of the body>".
std::string status_and_text(const std::string& response) {
  // "HTTP/1.1 " is 9 characters, so the status code sits at offsets 9 to 11, and anything shorter
  // than 12 cannot hold it. Only the first line of the body is kept.
  if (response.size() < 12) return "no response";
  const auto body = response.find("\r\n\r\n");
  std::string text = body == std::string::npos ? "" : response.substr(body + 4);
  text = text.substr(0, text.find('\n'));
  return response.substr(9, 3) + " " + text;
}

TEST(PkarrRoundTripTest, TheRelayAnswersMalformedRequestsWithClearErrors) {
  auto relay = start_relay();
  ASSERT_NE(relay, nullptr);
  const auto key = key_from(26);
  const auto z32 = key.public_key().to_z32();
  const auto other = key_from(27);
  // A packet signed by another key. Sent under the first key's path, its signature cannot match
  // that key.
  const auto forged = SignedPacket::sign_at(EndpointInfo{other.public_key(), {}}, other, 30, 3'000'000).value();
  const auto payload = forged.relay_payload();
  const std::string forged_body(payload.begin(), payload.end());

  struct Case {
    const char* what;
    std::string request;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"not a key", put_request("/pkarr/not-a-key", forged_body),
       "400 the last path segment is not a z-base-32 public key"},
      {"too short", put_request("/pkarr/" + z32, std::string(10, 'x')),
       "400 signed packet too short: 10 bytes (min 72)"},
      {"too large", put_request("/pkarr/" + z32, std::string(2000, 'x')),
       "413 signed packet too large: 2000 bytes (max 1072)"},
      {"signed by another key", put_request("/pkarr/" + z32, forged_body), "400 Invalid signature"},
      {"another method", put_request("/pkarr/" + z32, "", "DELETE"), "405 only PUT and GET"},
      {"nothing stored", put_request("/pkarr/" + z32, "", "GET"), "404 no packet stored for this key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_and_text(raw_http(relay->http_port(), c.request)), c.expected) << c.what;
  }
}

struct CheckerRun {
  // Stays -1 when the checker could not start or did not exit normally.
  int exit_code = -1;
  std::string out;
};

CheckerRun run_checker(const std::string& packet_file) {
  // The script and packet paths are wrapped in single quotes for the shell. Only standard output
  // is read, until the pipe ends, and pclose's wait status gives the exit code.
  const std::string command = std::string(VARN_TEST_PYTHON) + " '" VARN_ADDRESS_LOOKUP_TEST_DIR
                              "/check_signed_packet.py' '" + packet_file + "'";
  CheckerRun run;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> chunk{};
  std::size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) run.out.append(chunk.data(), n);
  const int status = ::pclose(pipe);
  if (status != -1 && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

// Lowercase hex, two digits per byte, high nibble first: the byte 0x3d becomes "3d". Reading each
// byte as unsigned char keeps bytes of 0x80 and above from going negative before the shift.
std::string hex(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

TEST(PkarrRoundTripTest, WhatThePublisherPutPassesAnIndependentCheck) {
  auto relay = start_relay();
  ASSERT_NE(relay, nullptr);
  const auto key = key_from(28);
  const auto data = sample_data("checked by python");
  const auto trip = publish_and_find(*relay, key, {data});
  ASSERT_TRUE(trip.found.has_value()) << trip.last_error << "\n" << relay->log();

  // The relay hands back exactly what the publisher put; with the key in
  // front it is a whole signed packet.
  const auto response = raw_http(relay->http_port(), put_request("/pkarr/" + key.public_key().to_z32(), "", "GET"));
  ASSERT_EQ(response.substr(0, 12), "HTTP/1.1 200") << response;
  const auto body = response.substr(response.find("\r\n\r\n") + 4);
  dns_test::TempDir dir;
  const auto file = dir.file("published.bin");
  {
    // The enclosing block closes the ofstream, so the file is complete on disk before the checker
    // reads it.
    std::ofstream out(file, std::ios::binary);
    const auto public_key = key.public_key();
    const auto& key_bytes = public_key.bytes();
    out.write(reinterpret_cast<const char*>(key_bytes.data()), static_cast<std::streamsize>(key_bytes.size()));
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
  }
  const auto run = run_checker(file);
  ASSERT_EQ(run.exit_code, 0) << run.out;

  // The output must start with the packet path and the key. It must then hold one "record <z32> 30
  // <hex>" line for each TXT text from encode_endpoint_info, in the same order; other lines are
  // ignored.
  std::string expected = "packet " + file + "\nkey " + key.public_key().to_string() + "\n";
  std::istringstream lines(run.out);
  std::string line;
  std::vector<std::string> records;
  while (std::getline(lines, line)) {
    if (line.starts_with("record ")) records.push_back(line);
  }
  std::vector<std::string> wanted;
  for (const auto& text : encode_endpoint_info(EndpointInfo{key.public_key(), data})) {
    wanted.push_back("record " + key.public_key().to_z32() + " 30 " + hex(text));
  }
  EXPECT_EQ(records, wanted);
  EXPECT_TRUE(run.out.starts_with(expected)) << run.out;
}

}  // namespace pkarr_round_trip_test
}  // namespace varn::address_lookup
