// The relay client connection against the relay server tool: both ways of
// authenticating over ws and wss, denial, two clients exchanging datagrams
// and batches, dial failures and timeouts, and tunnels through tinyproxy.
#include "varn-relay/src/client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <thread>

#include "tests/relay/relay_test_support.hpp"
#include "tests/runtime/async_test_support.hpp"
#include "varn-relay/src/protos/handshake_error.hpp"

namespace varn::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::RelayServerProcess;
using Transport = RelayServerProcess::Transport;
using Bytes = std::vector<std::uint8_t>;

// ca_file replaces the trust roots for TLS. proxy, when set, routes the dial through that proxy
// URL.
struct Dial {
  std::string url;
  std::optional<std::string> ca_file;
  std::optional<std::string> proxy;
};

// TLS config and proxy are applied only when given, so a bare Dial uses the builder's defaults.
RelayClientBuilder make_builder(const Dial& dial, const SecretKey& key, const DnsResolver& resolver) {
  auto url = RelayUrl::parse(dial.url);
  EXPECT_TRUE(url) << dial.url;
  RelayClientBuilder builder(*url, key, resolver);
  if (dial.ca_file) builder.tls_config(TlsClientConfig{dial.ca_file});
  if (dial.proxy) builder.proxy_url(*dial.proxy);
  return builder;
}

// "key-export V2" / "challenge V1" for a connected client, else the error
// with its causes.
std::string describe(const Result<RelayClient, ConnectError>& result) {
  // A connected client is described as its auth method and version, for example "key-export V2".
  if (!result) return "error: " + result.error().alternate();
  return std::string(to_string(result->auth_method())) + " " +
         std::string(to_string(result->version()));
}

// Connects once and describes the outcome.
std::string connect_once(Dial dial, SecretKey key = SecretKey::generate()) {
  // Each call builds its own resolver on the coroutine's executor and gives up as "hung" after 20
  // s.
  return testing::run_async([](Dial dial, SecretKey key) -> asio::awaitable<std::string> {
    const auto resolver = DnsResolver::Builder().build(co_await asio::this_coro::executor);
    const auto builder = make_builder(dial, key, resolver);
    auto op = connect(builder);
    auto bounded = co_await timeout(20s, std::move(op));
    if (!bounded) co_return std::string("hung");
    co_return describe(*bounded);
  }(std::move(dial), std::move(key)));
}

Dial over(const RelayServerProcess& server, Transport transport) {
  Dial dial{server.url(), std::nullopt, std::nullopt};
  // The wss server presents a certificate from the test PKI, so its CA must be supplied.
  if (transport == Transport::Wss) dial.ca_file = test::test_pki()->ca_cert;
  return dial;
}

TEST(RelayClientUrl, RewritesToTheRelayPathAndAWebsocketScheme) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://relay.example:8443/x?y=1", "wss://relay.example:8443/relay?y=1"},
      {"http://relay.example", "ws://relay.example/relay"},
      {"ws://127.0.0.1:3340/a/b", "ws://127.0.0.1:3340/relay"},
      {"wss://[::1]/", "wss://[::1]/relay"},
      {"https://relay.example./", "wss://relay.example./relay"},
  };
  // The scheme becomes ws or wss, and the path becomes /relay. Host, port, a trailing dot and the
  // query are kept, as the https case shows: "/x?y=1" becomes "/relay?y=1".
  for (const auto& [in, out] : cases) {
    auto url = RelayUrl::parse(in);
    ASSERT_TRUE(url) << in;
    EXPECT_EQ(websocket_url(*url), out) << in;
  }
  EXPECT_EQ(offered_subprotocols(), "varn-relay-v1, varn-relay-v2");
}

TEST(RelayClientConnect, AuthenticatesAsTheRelayAllows) {
  // Every wss case depends on the CA made by openssl.
  ASSERT_TRUE(test::test_pki()) << "openssl could not make the test CA";
  struct Case {
    Transport transport;
    std::string mode;
    std::string expected;
  };
  const std::string denied_at_once =
      "error: ConnectError::Handshake: Unexpected tag, got ServerDeniesAuth, but expected one of "
      "[ServerChallenge, ServerConfirmsAuth]";
  // With both methods allowed, the result follows the transport: key export over wss, challenge
  // over ws.
  const std::vector<Case> cases = {
      {Transport::Ws, "both", "challenge V2"},
      {Transport::Wss, "both", "key-export V2"},
      {Transport::Wss, "challenge", "challenge V2"},
      {Transport::Wss, "key-export", "key-export V2"},
      // Over plain ws there is no key export to offer.
      {Transport::Ws, "key-export", denied_at_once},
      {Transport::Ws, "deny", "denied"},
      {Transport::Wss, "deny", "denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.transport == Transport::Ws ? "ws " : "wss ") + c.mode);
    RelayServerProcess server(c.transport, c.mode);
    ASSERT_NE(server.port(), 0);
    const std::string seen = connect_once(over(server, c.transport));
    // Only the prefix is compared, because the denial reason comes from the server.
    if (c.expected == "denied") {
      EXPECT_TRUE(seen.starts_with(
          "error: ConnectError::Handshake: The relay denied our authentication ("))
          << seen;
    } else if (c.expected.starts_with("error")) {
      EXPECT_TRUE(seen.starts_with(c.expected)) << seen;
    } else {
      EXPECT_EQ(seen, c.expected);
    }
    // A rejected or denied client must not bring the relay process down.
    EXPECT_TRUE(server.running());
  }
}

TEST(RelayClientConnect, TlsChecksTheRelayCertificate) {
  ASSERT_TRUE(test::test_pki());
  RelayServerProcess server(Transport::Wss);
  // The test CA is in no system store.
  std::string seen = connect_once(Dial{server.url(), std::nullopt, std::nullopt});
  EXPECT_TRUE(seen.starts_with("error: tls connection failed: ")) << seen;
  // A missing CA file fails while the roots load, and the OS message is passed through.
  seen = connect_once(Dial{"https://127.0.0.1:" + std::to_string(server.port()) + "/",
                           "/nonexistent/ca.pem", std::nullopt});
  EXPECT_EQ(seen,
            "error: tls connection failed: cannot load the TLS roots from /nonexistent/ca.pem: "
            "No such file or directory");
}

// A listening socket whose accept queue is full: further connects get no
// answer at all, like a host that drops SYNs.
class BlackHole {
 public:
  BlackHole() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding port 0 lets the kernel choose; getsockname reads the port back.
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // With a backlog of 0 and nothing ever accepting, the four filler connections below take up
    // the queue.
    listen(listener_, 0);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 4; ++i) {
      // Nonblocking, so each connect returns at once instead of waiting on the full queue.
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(fd);
    }
    // Gives the fillers 100 ms to settle before the test dials.
    usleep(100000);
  }
  ~BlackHole() {
    for (int fd : fillers_) close(fd);
    close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_;
  std::uint16_t port_;
  std::vector<int> fillers_;
};

TEST(RelayClientConnect, DialFailuresAreDialErrors) {
  // free_port yields a port nothing listens on, so the connect is refused.
  const std::uint16_t closed_port = test::free_port();
  struct Case {
    std::string url;
    std::string expected;
  };
  // foo has no default port, which gives "Invalid target port". The .invalid name never resolves,
  // and its DNS error tail varies, so only prefixes are compared.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/",
       "error: ConnectError::Dial: DialError::Io: Connection refused"},
      {"foo://127.0.0.1/", "error: ConnectError::Dial: Invalid target port"},
      {"http://relay.invalid/",
       "error: ConnectError::Dial: DialError::Dns: "},
  };
  for (const auto& c : cases) {
    // The second connect in the message runs only when the check fails, to show what was seen.
    EXPECT_TRUE(connect_once(Dial{c.url, std::nullopt, std::nullopt}).starts_with(c.expected))
        << c.url << ": " << connect_once(Dial{c.url, std::nullopt, std::nullopt});
  }
}

TEST(RelayClientConnect, ATcpConnectWithoutAnswerTimesOutAfterOneAndAHalfSeconds) {
  BlackHole hole;
  const auto start = Clock::now();
  const std::string seen =
      connect_once(Dial{"http://127.0.0.1:" + std::to_string(hole.port()) + "/", std::nullopt,
                        std::nullopt});
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(seen, "error: ConnectError::Dial: DialError::Timeout");
  // The client's connect bound is 1.5 s. The checks allow 100 ms early and leave headroom to 5 s.
  EXPECT_GE(elapsed, 1400ms);
  EXPECT_LT(elapsed, 5s);
}

// The next datagrams message, skipping notices the relay may send.
asio::awaitable<std::optional<RelayToClientMessage>> next_of_interest(RelayClientStream& stream) {
  // Health and Status notices are skipped. A timeout of 10 s, the end of the stream or an error
  // all give nullopt.
  for (;;) {
    auto op = stream.next();
    auto next = co_await timeout(10s, std::move(op));
    if (!next || !*next || !**next) co_return std::nullopt;
    auto message = std::move(***next);
    if (std::holds_alternative<RelayToClientMessage::Health>(message.value) ||
        std::holds_alternative<RelayToClientMessage::Status>(message.value)) {
      continue;
    }
    co_return message;
  }
}

// Two clients with different keys dial the same relay one after another. Each send is addressed to
// the peer's public key, and each delivery carries the sender's key.
asio::awaitable<std::vector<std::string>> exchange(Dial dial) {
  std::vector<std::string> log;
  const auto resolver = DnsResolver::Builder().build(co_await asio::this_coro::executor);
  const SecretKey key_a = SecretKey::generate();
  const SecretKey key_b = SecretKey::generate();
  const auto builder_a = make_builder(dial, key_a, resolver);
  const auto builder_b = make_builder(dial, key_b, resolver);
  auto connect_a = connect(builder_a);
  auto a = co_await std::move(connect_a);
  auto connect_b = connect(builder_b);
  auto b = co_await std::move(connect_b);
  if (!a || !b) {
    log.push_back("connect failed: " + describe(a) + " / " + describe(b));
    co_return log;
  }
  EXPECT_TRUE(a->local_addr().ip().is_loopback());
  // split consumes the client into a stream for reading and a sink for writing.
  auto [a_stream, a_sink] = std::move(*a).split();
  auto [b_stream, b_sink] = std::move(*b).split();

  // Two bytes, no segment size, and the CE mark. The equality check on arrival shows the relay
  // keeps the mark and the contents.
  const Datagrams single(Bytes{'h', 'i'}, std::nullopt, EcnCodepoint::Ce);
  EXPECT_TRUE(a_sink.send({ClientToRelayMessage::Datagrams{key_b.public_key(), single}}));
  auto flushed = co_await a_sink.flush();
  EXPECT_TRUE(flushed);
  auto got = co_await next_of_interest(b_stream);
  log.push_back(got && *got == RelayToClientMessage{RelayToClientMessage::Datagrams{
                                   key_a.public_key(), single}}
                    ? "b got the datagram"
                    : "b missed the datagram");

  // Two messages in one flush: a batch of three segments and a ping.
  const Datagrams batch(Bytes(2500, 0x42), std::uint16_t{1000}, std::nullopt);
  const PingData ping = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(b_sink.send({ClientToRelayMessage::Datagrams{key_a.public_key(), batch}}));
  // The ping is queued behind the batch in the same flush, and the relay answers b with a Pong
  // carrying the same 8 bytes.
  EXPECT_TRUE(b_sink.send({ClientToRelayMessage::Ping{ping}}));
  flushed = co_await b_sink.flush();
  EXPECT_TRUE(flushed);
  got = co_await next_of_interest(a_stream);
  log.push_back(got && *got == RelayToClientMessage{RelayToClientMessage::Datagrams{
                                   key_b.public_key(), batch}}
                    ? "a got the batch"
                    : "a missed the batch");
  got = co_await next_of_interest(b_stream);
  log.push_back(got && *got == RelayToClientMessage{RelayToClientMessage::Pong{ping}}
                    ? "b got its pong"
                    : "b missed its pong");

  // Checked before anything is buffered.
  const auto too_big = b_sink.send({ClientToRelayMessage::Datagrams{
      key_a.public_key(), Datagrams(Bytes(kMaxPacketSize - 33, 0))}});
  EXPECT_EQ(too_big ? "sent" : too_big.error().to_string(), "Exceeds max packet size (65536): 65537");
  // An empty payload is refused as well.
  const auto empty = b_sink.send({ClientToRelayMessage::Datagrams{key_a.public_key(), Datagrams(Bytes{})}});
  EXPECT_EQ(empty ? "sent" : empty.error().to_string(), "Attempted to send empty packet");

  // Closing a's sink makes the relay tell b that a is gone and ends a's own stream.
  auto closed = co_await a_sink.close();
  EXPECT_TRUE(closed);
  got = co_await next_of_interest(b_stream);
  log.push_back(got && *got == RelayToClientMessage{RelayToClientMessage::EndpointGone{
                                   key_a.public_key()}}
                    ? "b heard a is gone"
                    : "b missed the departure");
  // No timeout is applied here; the relay is expected to end a's stream promptly.
  auto end = co_await a_stream.next();
  log.push_back(end ? "a's stream goes on" : "a's stream ended");
  co_return log;
}

TEST(RelayClientConnect, TwoClientsExchangeDatagramsAndBatches) {
  ASSERT_TRUE(test::test_pki());
  // The same exchange runs over both transports against a fresh server each.
  for (Transport transport : {Transport::Ws, Transport::Wss}) {
    SCOPED_TRACE(transport == Transport::Ws ? "ws" : "wss");
    RelayServerProcess server(transport);
    const auto log = testing::run_async(exchange(over(server, transport)));
    EXPECT_EQ(log, (std::vector<std::string>{"b got the datagram", "a got the batch",
                                             "b got its pong", "b heard a is gone",
                                             "a's stream ended"}));
  }
}

// An HTTPS proxy: TLS with the test certificate in front of a plain proxy,
// bytes passed both ways. Serves the connections of one test.
class TlsFront {
 public:
  // Terminates TLS with the test server certificate and relays the plain bytes to backend on
  // loopback.
  explicit TlsFront(std::uint16_t backend)
      : backend_(backend), tls_(asio::ssl::context::tls_server), acceptor_(io_) {
    tls_.use_certificate_chain_file(test::test_pki()->server_cert);
    tls_.use_private_key_file(test::test_pki()->server_key, asio::ssl::context::pem);
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    // The first accept is queued before io_ runs on the thread.
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsFront() {
    // Stopping io_ abandons pending handlers, so join returns even with connections open.
    io_.stop();
    thread_.join();
  }
  std::string url() const {
    return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  using TlsSocket = asio::ssl::stream<asio::ip::tcp::socket>;
  // One client connection: front is TLS to the client and back is plain TCP to the backend. up and
  // down are the buffers for each direction, and the shared_ptr kept by the handlers holds the
  // pair alive.
  struct Pair {
    Pair(asio::io_context& io, asio::ssl::context& tls) : front(io, tls), back(io) {}
    TlsSocket front;
    asio::ip::tcp::socket back;
    std::array<char, 16384> up{}, down{};
  };

  void accept() {
    auto pair = std::make_shared<Pair>(io_, tls_);
    acceptor_.async_accept(pair->front.next_layer(), [this, pair](boost::system::error_code error) {
      if (error) return;
      // Accepting again first lets later connections be served while this one handshakes.
      accept();
      pair->front.async_handshake(asio::ssl::stream_base::server, [this, pair](boost::system::error_code error) {
        if (error) return;
        pair->back.async_connect({asio::ip::make_address("127.0.0.1"), backend_},
                                 [pair](boost::system::error_code error) {
                                   if (error) return;
                                   // Two pumps run at once, one in each direction, each with its
                                   // own buffer.
                                   pump(pair, pair->front, pair->back, pair->up);
                                   pump(pair, pair->back, pair->front, pair->down);
                                 });
      });
    });
  }

  template <class From, class To>
  static void pump(std::shared_ptr<Pair> pair, From& from, To& to, std::array<char, 16384>& buffer) {
    from.async_read_some(asio::buffer(buffer), [pair, &from, &to, &buffer](boost::system::error_code error,
                                                                         std::size_t n) {
      if (error) {
        boost::system::error_code ignored;
        pair->back.close(ignored);
        pair->front.next_layer().close(ignored);
        return;
      }
      asio::async_write(to, asio::buffer(buffer.data(), n),
                        [pair, &from, &to, &buffer](boost::system::error_code error, std::size_t) {
                          if (!error) pump(pair, from, to, buffer);
                        });
    });
  }

  std::uint16_t backend_;
  asio::io_context io_;
  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST(RelayClientProxy, TunnelsThroughAnHttpProxy) {
  ASSERT_TRUE(test::test_pki());
  test::Tinyproxy open_proxy;
  test::Tinyproxy guarded_proxy(std::pair<std::string, std::string>{"relay", "s3cret"});
  // The https proxy is TLS in front of open_proxy.
  TlsFront https_proxy(open_proxy.port());
  RelayServerProcess ws_server(Transport::Ws);
  RelayServerProcess wss_server(Transport::Wss);
  struct Case {
    std::string name;
    Dial dial;
    std::string expected;
  };
  auto through = [](Dial dial, std::string proxy) {
    dial.proxy = std::move(proxy);
    return dial;
  };
  auto with_ca = [](Dial dial) {
    dial.ca_file = test::test_pki()->ca_cert;
    return dial;
  };
  const std::vector<Case> cases = {
      {"ws, open proxy", through(over(ws_server, Transport::Ws), open_proxy.url()), "challenge V2"},
      {"wss, open proxy", through(over(wss_server, Transport::Wss), open_proxy.url()),
       "key-export V2"},
      {"ws, credentials", through(over(ws_server, Transport::Ws), guarded_proxy.url("relay:s3cret")),
       "challenge V2"},
      {"wss, credentials",
       through(over(wss_server, Transport::Wss), guarded_proxy.url("relay:s3cret")),
       "key-export V2"},
      // TLS to the proxy, and for wss TLS to the relay inside that.
      {"ws, https proxy",
       with_ca(through(over(ws_server, Transport::Ws), https_proxy.url())), "challenge V2"},
      {"wss, https proxy", through(over(wss_server, Transport::Wss), https_proxy.url()),
       "key-export V2"},
      {"https proxy not trusted", through(over(ws_server, Transport::Ws), https_proxy.url()),
       "error: ConnectError::Dial: failed to establish proxy connection: "},
      {"no credentials", through(over(ws_server, Transport::Ws), guarded_proxy.url()),
       "error: ConnectError::Dial: Failed proxy connection: 407"},
      // tinyproxy answers wrong credentials with 401, missing ones with 407.
      {"wrong password", through(over(ws_server, Transport::Ws), guarded_proxy.url("relay:nope")),
       "error: ConnectError::Dial: Failed proxy connection: 401"},
      {"not a proxy URL", through(over(ws_server, Transport::Ws), "socks5://127.0.0.1:1080"),
       "error: ConnectError::Dial: Invalid Proxy URL socks5://127.0.0.1:1080"},
      {"proxy not listening",
       through(over(ws_server, Transport::Ws),
               "http://127.0.0.1:" + std::to_string(test::free_port())),
       "error: ConnectError::Dial: DialError::Io: Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string seen = connect_once(c.dial);
    // An expected text ending in ": " marks a prefix, because its tail varies.
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(seen.starts_with(c.expected)) << seen;
    } else {
      EXPECT_EQ(seen, c.expected);
    }
  }
}

}  // namespace
}  // namespace varn::relay
