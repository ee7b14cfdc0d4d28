// The pkarr relay client against a one-shot HTTP server on loopback: the
// URL it publishes to, the request it sends, and the error for each way a
// relay can fail it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "tests/dns/dns_fixtures.hpp"
#include "tests/runtime/async_test_support.hpp"
#include "varn/src/address_lookup/pkarr/pkarr_relay_client.hpp"

namespace varn::address_lookup {
namespace {

namespace asio = boost::asio;

// A fixed seed, so each call gives the same key, and the z32 path and the signature checks agree
// between the client side and the server side of a test.
SecretKey test_key() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(9);
  return SecretKey::from_bytes(seed);
}

// Accepts one connection on 127.0.0.1, reads one request (head and body by
// its Content-Length), writes `answer` and closes.
class OneShotHttpServer {
 public:
  // sin_port stays zero from the value-initialisation, so bind lets the kernel pick a free port,
  // and getsockname reads it back. The listen backlog queues the client's connection even before
  // the thread reaches accept, so the port is usable as soon as the constructor returns.
  explicit OneShotHttpServer(std::string answer) : answer_(std::move(answer)) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(socket_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // shutdown wakes a thread still blocked in accept when no client came, as in the
  // refused-connection test, so join does not hang. The socket is closed only after the thread is
  // done with it.
  ~OneShotHttpServer() {
    ::shutdown(socket_, SHUT_RDWR);
    thread_.join();
    ::close(socket_);
  }

  std::uint16_t port() const { return port_; }
  // Valid once the client has its answer.
  const std::string& request() const { return request_; }

 private:
  // Reads until the head and its body are in. wanted stays npos until the blank line appears, then
  // becomes the head length plus Content-Length: a blank line at offset 100 and "Content-Length:
  // 150" give 100 + 4 + 150 = 254. The field is found by its exact spelling, 16 characters with
  // the space; without it no body is awaited. A closed or failed read also stops the loop. The
  // answer is sent even when empty, so "" means a close with no response. MSG_NOSIGNAL keeps a
  // client that has gone from raising SIGPIPE.
  void serve() {
    const int connection = ::accept(socket_, nullptr, nullptr);
    if (connection < 0) return;
    char buffer[4096];
    std::size_t wanted = std::string::npos;
    while (wanted == std::string::npos || request_.size() < wanted) {
      const auto got = ::recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request_.append(buffer, static_cast<std::size_t>(got));
      const auto head_end = request_.find("\r\n\r\n");
      if (wanted == std::string::npos && head_end != std::string::npos) {
        const auto field = request_.find("Content-Length: ");
        const std::size_t body = field == std::string::npos ? 0 : std::stoul(request_.substr(field + 16));
        wanted = head_end + 4 + body;
      }
    }
    ::send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    ::close(connection);
  }

  std::string answer_;
  int socket_ = -1;
  std::uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

// A packet carrying only the relay URL, with TTL 30, signed by test_key.
SignedPacket packet() {
  EndpointInfo info{test_key().public_key(), {}};
  info.data.addrs.insert(RelayUrl::parse("https://relay.example./").value());
  return SignedPacket::sign(info, test_key(), 30).value();
}

// A fresh client with default TLS settings, with the publication run to completion before
// returning.
Result<void, PkarrRelayError> publish_to(const std::string& url) {
  PkarrRelayClient client(url, TlsClientConfig{});
  return testing::run_async(client.publish(packet()));
}

// The key becomes exactly one path segment. A trailing slash is not doubled, an empty path gets
// one slash, and bracketed IPv6 hosts and ports are kept. Anything but an absolute http or https
// URL is refused, and the error keeps the relay string.
TEST(PkarrRelayClientTest, PublishUrlAddsTheKeyAsOnePathSegment) {
  const auto z32 = test_key().public_key().to_z32();
  struct Case {
    std::string relay;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"https://dns.example/pkarr", "https://dns.example/pkarr/" + z32},
      {"https://dns.example/pkarr/", "https://dns.example/pkarr/" + z32},
      {"https://dns.example", "https://dns.example/" + z32},
      {"http://127.0.0.1:8080/a/b", "http://127.0.0.1:8080/a/b/" + z32},
      {"http://[::1]:8080/", "http://[::1]:8080/" + z32},
      {"mailto:someone@dns.example", "error: Invalid relay URL"},
      {"ftp://dns.example/pkarr", "error: Invalid relay URL"},
      {"/pkarr", "error: Invalid relay URL"},
      {"not a url", "error: Invalid relay URL"},
  };
  for (const auto& c : cases) {
    const auto url = PkarrRelayClient::publish_url(c.relay, test_key().public_key());
    // Folds success and error into one string, so a single comparison covers both.
    EXPECT_EQ(url ? *url : "error: " + url.error().to_string(), c.expected) << c.relay;
    if (!url) {
      EXPECT_EQ(url.error().url(), c.relay);
    }
  }
}

// The key travels in the path and not in the body, so the body is handed to from_relay_payload
// together with the key. The decoded endpoint info is compared rather than the bytes.
TEST(PkarrRelayClientTest, APutOfTheSignedPacketWithoutItsKeyAndA2xxIsSuccess) {
  OneShotHttpServer server("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  const auto sent = publish_to("http://127.0.0.1:" + std::to_string(server.port()) + "/pkarr");
  ASSERT_TRUE(sent.has_value()) << sent.error().alternate();

  const auto& request = server.request();
  const auto expected_packet = packet();
  const std::string head = "PUT /pkarr/" + test_key().public_key().to_z32() + " HTTP/1.1\r\n";
  EXPECT_EQ(request.substr(0, head.size()), head);
  const auto body = request.substr(request.find("\r\n\r\n") + 4);
  // Signature, timestamp and DNS message: 72 + n bytes.
  EXPECT_EQ(body.size(), 72 + expected_packet.dns_message().size());
  const std::vector<std::uint8_t> body_bytes(body.begin(), body.end());
  auto received = SignedPacket::from_relay_payload(test_key().public_key(), body_bytes);
  ASSERT_TRUE(received.has_value()) << received.error().alternate();
  EXPECT_EQ(received->endpoint_info().value(), expected_packet.endpoint_info().value());
}

TEST(PkarrRelayClientTest, EachWayARelayFailsHasItsError) {
  struct Case {
    const char* what;
    std::string answer;
    std::string expected;
    unsigned status;
  };
  // Statuses outside 2xx, redirects included, are reported with their status. An answer that is
  // not HTTP, and a close with no answer at all, both report status 0.
  const std::vector<Case> cases{
      {"a status outside 2xx", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
       "Error resolving http request", 500},
      {"a redirect is not followed", "HTTP/1.1 301 Moved\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n",
       "Error resolving http request", 301},
      {"an answer that is not HTTP", "hello there\r\n\r\n", "Http payload error", 0},
      {"no answer at all", "", "Error sending http request", 0},
  };
  for (const auto& c : cases) {
    OneShotHttpServer server(c.answer);
    const auto sent = publish_to("http://127.0.0.1:" + std::to_string(server.port()) + "/pkarr");
    ASSERT_FALSE(sent.has_value()) << c.what;
    EXPECT_EQ(sent.error().to_string(), c.expected) << c.what;
    EXPECT_EQ(sent.error().status(), c.status) << c.what;
  }
}

TEST(PkarrRelayClientTest, ARefusedConnectionIsASendError) {
  // A port that was just free: nothing listens there.
  std::uint16_t port;
  {
    OneShotHttpServer closed("");
    port = closed.port();
  }
  const auto sent = publish_to("http://127.0.0.1:" + std::to_string(port) + "/pkarr");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().to_string(), "Error sending http request");
  EXPECT_NE(sent.error().alternate().find("Connection refused"), std::string::npos) << sent.error().alternate();
}

TEST(PkarrRelayClientTest, RootsThatCannotBeLoadedFailHttpsPublications) {
  // Port 1 is never reached: the roots are loaded when the request client is made, and that
  // failure comes first.
  PkarrRelayClient client("https://127.0.0.1:1/pkarr", TlsClientConfig{"/nonexistent/roots.pem"});
  const auto sent = testing::run_async(client.publish(packet()));
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().alternate().starts_with(
      "Error sending http request: failed to create request client: cannot load the TLS roots"))
      << sent.error().alternate();
}

// The resolver is built on the coroutine's own executor and asks only the given name server, over
// UDP. The client uses it to look up the relay host.
asio::awaitable<Result<void, PkarrRelayError>> publish_through(SocketAddr name_server, std::string url) {
  const auto resolver =
      DnsResolver::Builder().with_nameserver(name_server, DnsProtocol::Udp).build(co_await asio::this_coro::executor);
  PkarrRelayClient client(std::move(url), TlsClientConfig{}, resolver);
  co_return co_await client.publish(packet());
}

TEST(PkarrRelayClientTest, HostNamesAreLookedUpThroughTheGivenResolver) {
  const auto dnsmasq = dns_test::Dnsmasq::start({"--host-record=pkarr-relay.test,127.0.0.1"});
  ASSERT_NE(dnsmasq, nullptr);
  OneShotHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  const auto port = std::to_string(server.port());
  const auto sent = testing::run_async(publish_through(dnsmasq->addr(), "http://pkarr-relay.test:" + port + "/pkarr"));
  ASSERT_TRUE(sent.has_value()) << sent.error().alternate();
  EXPECT_NE(server.request().find("\r\nHost: pkarr-relay.test:" + port + "\r\n"), std::string::npos)
      << server.request();

  // A name the resolver does not know fails before any connection.
  const auto unknown = testing::run_async(publish_through(dnsmasq->addr(), "http://missing.test:" + port + "/pkarr"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().alternate().starts_with("Error sending http request: Resolve failed ipv4: "))
      << unknown.error().alternate();
}

}  // namespace
}  // namespace varn::address_lookup
