// Two endpoints in one process over loopback UDP: dialling by id with a
// direct address, accepting with the client's proven id, streams and
// datagrams both ways, closes seen by the other side, and every early
// failure of a dial with its error chain.
#include "varn/src/endpoint/endpoint.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "runtime/task.hpp"
#include "runtime/trace_capture.hpp"
#include "tests/runtime/async_test_support.hpp"
#include "varn/src/address_lookup/address_lookup_error.hpp"
#include "varn/src/endpoint/endpoint_inner.hpp"
#include "varn/src/socket/socket.hpp"

namespace varn {
namespace endpoint_test {

namespace asio = boost::asio;
using varn::testing::bounded;
using varn::testing::run_async;

const std::string kAlpn = "varn-test/echo";

// ASSERT_* for coroutines: fails the test and leaves the coroutine.
#define CO_ASSERT(cond)                          \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "expected: " << #cond;      \
    co_return;                                   \
  }

// Brace lists inside coroutines trip g++ 12; these build them outside.
std::vector<std::string> one_alpn() { return {kAlpn}; }
std::vector<std::string> no_alpn() { return {}; }
std::vector<transports::IpConfig> no_transports() { return {}; }

SocketAddr loopback4() { return SocketAddr(IpAddr::v4({127, 0, 0, 1}), 0); }
SocketAddr loopback6() { return SocketAddr(IpAddr::parse("::1").value(), 0); }

asio::awaitable<Endpoint> bind_endpoint(std::vector<std::string> alpns, SocketAddr at = loopback4()) {
  auto bound = co_await Endpoint::builder().alpns(std::move(alpns)).ip_transports(no_transports()).bind_addr(at).bind();
  if (!bound) throw std::runtime_error(bound.error().alternate());
  co_return std::move(*bound);
}

// The address a peer dials: the id and the one bound socket.
EndpointAddr addr_of(const Endpoint& e) {
  EndpointAddr addr(e.id());
  for (const SocketAddr& s : e.bound_sockets()) addr.with_ip_addr(s);
  return addr;
}

// Echoes every bidirectional stream and every datagram until the connection ends.
asio::awaitable<void> echo(Connection c) {
  auto datagrams = spawn([](Connection c) -> asio::awaitable<void> {
    for (;;) {
      auto d = co_await c.read_datagram();
      if (!d) co_return;
      (void)c.send_datagram(*d);
    }
  }(c));
  for (;;) {
    auto stream = co_await c.accept_bi();
    if (!stream) co_return;
    auto bytes = co_await stream->second.read_to_end(1 << 20);
    if (!bytes) co_return;
    (void)co_await stream->first.write_all(*bytes);
    (void)stream->first.finish();
  }
}

// Parameter: over IPv6 rather than IPv4.
class EndpointPair : public ::testing::TestWithParam<bool> {};

SocketAddr loopback(bool v6) { return v6 ? loopback6() : loopback4(); }

TEST_P(EndpointPair, DialByIdAcceptWithProvenIdStreamsAndDatagrams) {
  run_async([](bool v6) -> asio::awaitable<void> {
    Endpoint server = co_await bind_endpoint(one_alpn(), loopback(v6));
    Endpoint client = co_await bind_endpoint(no_alpn(), loopback(v6));
    auto accepted = spawn([](Endpoint s) -> asio::awaitable<std::optional<Connection>> {
      co_return co_await s.accept();
    }(server));

    auto connection = co_await bounded(client.connect(addr_of(server), kAlpn));
    if (!connection || !*connection) co_return ADD_FAILURE() << (*connection).error().alternate();
    Connection& c = **connection;
    EXPECT_EQ(c.remote_id(), server.id());
    EXPECT_EQ(c.alpn(), kAlpn);
    EXPECT_EQ(c.side(), quic::Role::Client);
    // QUIC dials the stand-in address of the remote, not its IP address.
    CO_ASSERT(c.remote_address());
    EXPECT_EQ(socket::classify(*c.remote_address()).kind(), socket::ClassifiedAddr::Kind::Mixed);

    auto on_server = co_await bounded(accepted.join());
    if (!on_server || !*on_server || !**on_server) co_return ADD_FAILURE() << "no connection accepted";
    Connection s = ***on_server;
    EXPECT_EQ(s.remote_id(), client.id());
    EXPECT_EQ(s.alpn(), kAlpn);
    EXPECT_EQ(s.side(), quic::Role::Server);
    auto serving = spawn(echo(s));

    // A stream larger than a few packets, and a datagram, come back whole.
    std::vector<std::uint8_t> payload(300'000);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i % 251);
    auto stream = co_await c.open_bi();
    if (!stream) co_return ADD_FAILURE() << stream.error().to_string();
    EXPECT_TRUE(co_await stream->first.write_all(payload));
    EXPECT_TRUE(stream->first.finish());
    auto back = co_await bounded(stream->second.read_to_end(1 << 20));
    CO_ASSERT(back && *back);
    EXPECT_EQ(**back, payload);

    const std::vector<std::uint8_t> ping(4, 0x5a);
    EXPECT_TRUE(c.send_datagram(ping));
    auto pong = co_await bounded(c.read_datagram());
    CO_ASSERT(pong && *pong);
    EXPECT_EQ(**pong, ping);

    // The client closes: the server sees the application close with its code.
    c.close(7, "bye");
    auto reason = co_await bounded(s.closed());
    CO_ASSERT(reason);
    EXPECT_TRUE(reason->remote);
    EXPECT_EQ(reason->error_code, 7u);

    co_await client.close();
    co_await server.close();
    EXPECT_TRUE(client.is_closed());
  }(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Families, EndpointPair, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "ipv6" : "ipv4"); });

TEST(Endpoint, ServerCloseReachesTheClient) {
  run_async([]() -> asio::awaitable<void> {
    Endpoint server = co_await bind_endpoint(one_alpn());
    Endpoint client = co_await bind_endpoint(no_alpn());
    auto accepted = spawn(server.accept());
    auto c = co_await bounded(client.connect(addr_of(server), kAlpn));
    CO_ASSERT(c && *c);
    auto s = co_await bounded(accepted.join());
    CO_ASSERT(s && *s && **s);
    (**s)->close(42, "server says bye");
    auto reason = co_await bounded((**c).closed());
    CO_ASSERT(reason);
    EXPECT_TRUE(reason->remote);
    EXPECT_EQ(reason->error_code, 42u);
    co_await client.close();
    co_await server.close();
  }());
}

// A server bound to one IPv4 and one IPv6 address answers an IPv4 client:
// QUIC names the first IPv6 address as the source of everything it sends,
// which must not keep the reply from leaving through the IPv4 socket.
TEST(Endpoint, ServerOnSpecificAddressesOfBothFamiliesAnswersEither) {
  run_async([]() -> asio::awaitable<void> {
    auto bound = co_await Endpoint::builder()
                     .alpns(one_alpn())
                     .ip_transports(no_transports())
                     .bind_addr(loopback4())
                     .bind_addr(loopback6())
                     .bind();
    CO_ASSERT(bound);
    Endpoint server = std::move(*bound);
    CO_ASSERT(server.bound_sockets().size() == 2);
    auto serving = spawn([](Endpoint s) -> asio::awaitable<void> {
      while (auto c = co_await s.accept()) spawn(echo(*c)).detach();
    }(server));
    for (const SocketAddr& target : server.bound_sockets()) {
      Endpoint client = co_await bind_endpoint(no_alpn(), target.is_v4() ? loopback4() : loopback6());
      auto c = co_await bounded(client.connect(EndpointAddr(server.id()).with_ip_addr(target), kAlpn));
      EXPECT_TRUE(c && *c) << target.to_string();
      co_await client.close();
    }
    co_await server.close();
  }());
}

// The client's socket moves to a new port mid-connection (as after a NAT
// rebinding): the server follows it and the connection carries on.
TEST(Endpoint, ConnectionSurvivesTheClientMovingToANewPort) {
  run_async([]() -> asio::awaitable<void> {
    Endpoint server = co_await bind_endpoint(one_alpn());
    Endpoint client = co_await bind_endpoint(no_alpn());
    auto accepted = spawn(server.accept());
    auto c = co_await bounded(client.connect(addr_of(server), kAlpn));
    CO_ASSERT(c && *c);
    auto s = co_await bounded(accepted.join());
    CO_ASSERT(s && *s && **s);
    Connection on_server = ***s;
    auto serving = spawn(echo(on_server));
    const auto round_trip = [](Connection& conn, std::uint8_t seed) -> asio::awaitable<bool> {
      std::vector<std::uint8_t> bytes(20'000, seed);
      auto stream = co_await conn.open_bi();
      if (!stream) co_return false;
      if (!co_await stream->first.write_all(bytes) || !stream->first.finish()) co_return false;
      auto back = co_await stream->second.read_to_end(1 << 20);
      co_return back && *back == bytes;
    };
    EXPECT_TRUE(co_await bounded(round_trip(**c, 1)));
    const SocketAddr before = client.bound_sockets().at(0);
    CO_ASSERT(on_server.remote_address() == before);

    CO_ASSERT(client.inner()->socket->rebind());
    const SocketAddr after = client.bound_sockets().at(0);
    EXPECT_NE(after.port(), before.port());
    auto moved = co_await bounded(round_trip(**c, 2));
    EXPECT_TRUE(moved && *moved);
    EXPECT_EQ(on_server.remote_address(), after);
    EXPECT_FALSE((**c).close_reason());
    co_await client.close();
    co_await server.close();
  }());
}

// A hook that refuses every dial.
class RefuseAll : public EndpointHooks {
 public:
  bool before_connect(const EndpointAddr&, std::string_view) override { return false; }
};

// What a dial that fails before its handshake reports.
TEST(Endpoint, EarlyDialFailuresCarryTheirCause) {
  run_async([]() -> asio::awaitable<void> {
    Endpoint server = co_await bind_endpoint(one_alpn());
    Endpoint client = co_await bind_endpoint(no_alpn());

    // Ourself: refused at once.
    auto self = co_await client.connect(addr_of(client), kAlpn);
    CO_ASSERT(!(self));
    EXPECT_EQ(self.error().kind(), ConnectErrorKind::Connect);
    EXPECT_EQ(self.error().to_string(), "ConnectError::Connect");
    const auto* cause = self.error().cause()->as<StartConnectError>();
    CO_ASSERT(cause != nullptr);
    EXPECT_EQ(cause->kind(), StartConnectErrorKind::SelfConnect);
    EXPECT_EQ(cause->to_string(), "Connecting to ourself is not supported");

    // No address and nothing to look it up with.
    auto nowhere = co_await client.connect(EndpointAddr(server.id()), kAlpn);
    CO_ASSERT(!(nowhere));
    const auto* no_address = nowhere.error().cause()->as<StartConnectError>();
    CO_ASSERT(no_address != nullptr);
    EXPECT_EQ(no_address->kind(), StartConnectErrorKind::NoAddress);
    EXPECT_EQ(no_address->to_string(), "No addressing information available");

    // A hook that says no: nothing is sent.
    auto hooked = co_await Endpoint::builder().ip_transports(no_transports()).bind_addr(loopback4()).hooks(std::make_shared<RefuseAll>()).bind();
    CO_ASSERT(hooked);
    auto rejected = co_await hooked->connect(addr_of(server), kAlpn);
    CO_ASSERT(!(rejected));
    EXPECT_EQ(rejected.error().cause()->as<StartConnectError>()->kind(), StartConnectErrorKind::LocallyRejected);
    
    co_await hooked->close();

    // A closed endpoint dials nothing.
    co_await client.close();
    auto closed = co_await client.connect(addr_of(server), kAlpn);
    CO_ASSERT(!(closed));
    EXPECT_EQ(closed.error().cause()->as<StartConnectError>()->to_string(), "Endpoint is closed");
    auto watch = client.watch_direct_addrs();
    CO_ASSERT(!(watch));
    EXPECT_EQ(watch.error().to_string(), "Endpoint is closed");
    co_await server.close();
  }());
}

// Handshakes that complete on the wire but must not give a connection.
TEST(Endpoint, WrongAlpnAndWrongIdentityFailTheHandshake) {
  run_async([]() -> asio::awaitable<void> {
    Endpoint server = co_await bind_endpoint(one_alpn());
    Endpoint client = co_await bind_endpoint(no_alpn());
    auto serving = spawn([](Endpoint s) -> asio::awaitable<void> {
      while (auto c = co_await s.accept()) ADD_FAILURE() << "accepted a connection that should fail";
    }(server));

    auto wrong_alpn = co_await bounded(client.connect(addr_of(server), "not-served/1"));
    CO_ASSERT(wrong_alpn);
    CO_ASSERT(!(*wrong_alpn));
    EXPECT_EQ(wrong_alpn->error().to_string(), "ConnectError::Connecting");
    EXPECT_EQ(wrong_alpn->error().cause()->as<ConnectingError>()->kind(), ConnectingErrorKind::ConnectionError);

    // The server's address under another id: its key does not match the name.
    EndpointAddr impostor(SecretKey::generate().public_key());
    for (const SocketAddr& s : server.bound_sockets()) impostor.with_ip_addr(s);
    auto wrong_id = co_await bounded(client.connect(impostor, kAlpn));
    CO_ASSERT(wrong_id);
    CO_ASSERT(!(*wrong_id));
    EXPECT_EQ(wrong_id->error().cause()->as<ConnectingError>()->kind(), ConnectingErrorKind::ConnectionError);

    co_await client.close();
    co_await server.close();
  }());
}

TEST(Endpoint, IdentityAndReleaseWithoutClose) {
  trace::ScopedCapture capture;
  run_async([]() -> asio::awaitable<void> {
    const SecretKey key = SecretKey::generate();
    auto a = co_await Endpoint::builder().secret_key(key).ip_transports(no_transports()).bind_addr(loopback4()).bind();
    auto b = co_await Endpoint::builder().ip_transports(no_transports()).bind_addr(loopback4()).bind();
    CO_ASSERT(a && b);
    EXPECT_EQ(a->id(), key.public_key());
    EXPECT_NE(a->id(), b->id());
    co_await b->close();
    // `a` goes without close; `b` was closed.
  }());
  EXPECT_TRUE(capture->once("varn::endpoint", "Endpoint dropped without calling `Endpoint::close`. Aborting ungracefully."));
}

// Address-lookup services are made by builders that are given the bound
// endpoint: what a service is given is that endpoint, and what the endpoint
// publishes reaches it.
class RecordingLookup final : public address_lookup::AddressLookup {
 public:
  void publish(const EndpointData& data) override {
    std::lock_guard lock(mutex);
    published.push_back(data);
  }
  std::vector<EndpointData> snapshot() {
    std::lock_guard lock(mutex);
    return published;
  }
  std::mutex mutex;
  std::vector<EndpointData> published;
};

class RecordingBuilder final : public AddressLookupBuilder {
 public:
  Result<std::shared_ptr<address_lookup::AddressLookup>, address_lookup::AddressLookupBuilderError> build(
      const Endpoint& endpoint) override {
    given = endpoint.id();
    std::shared_ptr<address_lookup::AddressLookup> made = service;
    return made;
  }
  std::optional<EndpointId> given;
  std::shared_ptr<RecordingLookup> service = std::make_shared<RecordingLookup>();
};

class FailingBuilder final : public AddressLookupBuilder {
 public:
  Result<std::shared_ptr<address_lookup::AddressLookup>, address_lookup::AddressLookupBuilderError> build(
      const Endpoint&) override {
    return address_lookup::AddressLookupBuilderError::user("test", AnyError::from_message("no such service"));
  }
};

TEST(Endpoint, LookupServicesAreBuiltForTheBoundEndpointAndSeeItsAddresses) {
  auto builder = std::make_shared<RecordingBuilder>();
  run_async([](std::shared_ptr<RecordingBuilder> builder) -> asio::awaitable<void> {
    auto bound = co_await Endpoint::builder().ip_transports(no_transports()).bind_addr(loopback4())
                     .address_lookup(builder).bind();
    CO_ASSERT(bound);
    EXPECT_EQ(builder->given, bound->id());
    // The bound socket is a direct address: it is published.
    const SocketAddr socket = bound->bound_sockets().at(0);
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i) {
      for (const EndpointData& data : builder->service->snapshot()) {
        seen = seen || data.addrs.contains(TransportAddr(socket));
      }
      if (!seen) co_await sleep(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen) << socket.to_string();
    co_await bound->close();

    // The preset's builders refuse a closed endpoint.
    for (const auto& preset : {pkarr_publisher_builder("http://127.0.0.1:9/pkarr", std::nullopt),
                               dns_lookup_builder("lookup.test")}) {
      auto made = preset->build(*bound);
      CO_ASSERT(!made);
      EXPECT_EQ(made.error().kind(), address_lookup::AddressLookupBuilderErrorKind::EndpointClosed);
    }
  }(builder));
}

TEST(Endpoint, ALookupServiceThatCannotBeBuiltFailsTheBind) {
  trace::ScopedCapture capture;
  run_async([]() -> asio::awaitable<void> {
    auto failing = std::make_shared<FailingBuilder>();
    auto bound = co_await Endpoint::builder().ip_transports(no_transports()).bind_addr(loopback4())
                     .address_lookup(failing).bind();
    CO_ASSERT(!bound);
    EXPECT_EQ(bound.error().kind(), BindErrorKind::AddressLookup);
    EXPECT_EQ(bound.error().to_string(), "Failed to create an address lookup service");
  }());
  // The endpoint made before the failure is released unclosed.
  EXPECT_TRUE(capture->once("varn::endpoint", "Endpoint dropped without calling `Endpoint::close`. Aborting ungracefully."));
}

}  // namespace endpoint_test
}  // namespace varn
