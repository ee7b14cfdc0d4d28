// The socket layer without QUIC: direct addresses from their sources, the
// one form of IPv4 addresses, which addresses a datagram for a remote goes
// to, receive alternation between transports, what the QUIC driver's socket
// does with datagrams from and to synthetic addresses, and the remote-state
// actors' answers and lifetime.
#include "varn/src/socket/socket.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/time.hpp"
#include "runtime/trace_capture.hpp"
#include "tests/runtime/async_test_support.hpp"

namespace varn::socket {
namespace socket_test {

namespace asio = boost::asio;
using varn::testing::bounded;

// Records a non-fatal failure and ends only the current coroutine with co_return, since gtest's
// ASSERT macros use a plain return, which a coroutine body cannot contain; checks after it in that
// coroutine are skipped.
#define CO_ASSERT(cond)                     \
  if (!(cond)) {                            \
    ADD_FAILURE() << "expected: " << #cond; \
    co_return;                              \
  }

// Both helpers take .value() without checking, so every text handed to them here is one that must
// parse.
SocketAddr sa(const char* text) { return SocketAddr::parse(text).value(); }
IpAddr ip(const char* text) { return IpAddr::parse(text).value(); }

// Builds the expected result as a std::set, so the comparison with compute_direct_addrs ignores
// the order in which addresses are listed.
std::set<DirectAddr> addrs(std::initializer_list<std::pair<const char*, DirectAddrType>> list) {
  std::set<DirectAddr> out;
  for (const auto& [a, t] : list) out.insert(DirectAddr{sa(a), t});
  return out;
}

// One IPv4 and one IPv6 regular address plus both loopbacks, with both families flagged as
// available.
NetInterfaces interfaces_with_regular() {
  NetInterfaces n;
  n.regular = {{"eth0", ip("192.168.1.10"), 0}, {"eth0", ip("2001:db8::10"), 0}};
  n.loopback = {{"lo", ip("127.0.0.1"), 0}, {"lo", ip("::1"), 0}};
  n.have_v4 = n.have_v6 = true;
  return n;
}

// A single IPv4 loopback and no regular address; have_v4 and have_v6 keep their defaults.
NetInterfaces only_loopback() {
  NetInterfaces n;
  n.loopback = {{"lo", ip("127.0.0.1"), 0}};
  return n;
}

TEST(DirectAddrs, EachSourceInItsOrderAndTheFirstTypeWins) {
  struct Case {
    const char* name;
    DirectAddrSources sources;
    std::set<DirectAddr> want;
  };
  // behind_nat reports only an IPv4 public address with the flag false; varying adds an IPv6
  // address and sets the flag, which is what the case expecting a Qad4LocalPort entry depends on.
  ReportAddrs behind_nat{sa("203.0.113.5:40000"), std::nullopt, false};
  ReportAddrs varying{sa("203.0.113.5:40000"), sa("[2001:db8::99]:5000"), true};
  const Case cases[] = {
      {"wildcard bind: every regular address with its family's port",
       {std::nullopt, std::nullopt, {sa("0.0.0.0:4000"), sa("[::]:6000")}, interfaces_with_regular(), {}},
       addrs({{"192.168.1.10:4000", DirectAddrType::Local}, {"[2001:db8::10]:6000", DirectAddrType::Local}})},
      {"a family without a socket is left out",
       {std::nullopt, std::nullopt, {sa("0.0.0.0:4000")}, interfaces_with_regular(), {}},
       addrs({{"192.168.1.10:4000", DirectAddrType::Local}})},
      {"only loopback and nothing else: the loopback addresses",
       {std::nullopt, std::nullopt, {sa("0.0.0.0:4000")}, only_loopback(), {}},
       addrs({{"127.0.0.1:4000", DirectAddrType::Local}})},
      {"only loopback but a public address known: loopback no longer used",
       {std::nullopt, behind_nat, {sa("0.0.0.0:4000")}, only_loopback(), {}},
       addrs({{"203.0.113.5:40000", DirectAddrType::Qad}})},
      {"a specific bind is the only local address",
       {std::nullopt, std::nullopt, {sa("192.168.1.10:4000")}, interfaces_with_regular(), {}},
       addrs({{"192.168.1.10:4000", DirectAddrType::Local}})},
      {"port mapper and address discovery agree: listed once, as port-mapped",
       {sa("203.0.113.5:40000"), behind_nat, {sa("192.168.1.10:4000")}, {}, {}},
       addrs({{"203.0.113.5:40000", DirectAddrType::Portmapped}, {"192.168.1.10:4000", DirectAddrType::Local}})},
      {"a mapping that varies by destination adds the public IP with the local port",
       {std::nullopt, varying, {sa("192.168.1.10:4000")}, {}, {}},
       addrs({{"203.0.113.5:40000", DirectAddrType::Qad},
              {"203.0.113.5:4000", DirectAddrType::Qad4LocalPort},
              {"[2001:db8::99]:5000", DirectAddrType::Qad},
              {"192.168.1.10:4000", DirectAddrType::Local}})},
      {"configured addresses, IPv4 ones made plain",
       {std::nullopt, std::nullopt, {}, {}, {sa("[::ffff:198.51.100.7]:9"), sa("[2001:db8::7]:9")}},
       addrs({{"198.51.100.7:9", DirectAddrType::Config}, {"[2001:db8::7]:9", DirectAddrType::Config}})},
  };
  // SCOPED_TRACE tags any mismatch with the case name, and EXPECT_EQ lets the remaining cases run
  // after a failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compute_direct_addrs(c.sources), c.want);
  }
}

// The IPv4-mapped IPv6 form becomes plain IPv4 with its port kept; plain IPv4 and real IPv6 come
// back unchanged.
TEST(CanonicalAddr, IpV4HasOneForm) {
  EXPECT_EQ(canonical_addr(sa("[::ffff:192.0.2.1]:7842")), sa("192.0.2.1:7842"));
  EXPECT_EQ(canonical_addr(sa("192.0.2.1:7842")), sa("192.0.2.1:7842"));
  EXPECT_EQ(canonical_addr(sa("[2001:db8::1]:7842")), sa("[2001:db8::1]:7842"));
}

TEST(RouteTargets, AnAddressHeardFromLatelyIsUsedAlone) {
  auto heard_a = std::make_shared<HeardCell>();
  auto heard_b = std::make_shared<HeardCell>();
  // Two IP addresses each get a HeardCell; the relay address has none (nullptr), so it can never
  // be the one heard from.
  SendRoute route{{transports::Addr::ip(sa("192.0.2.1:1")), heard_a},
                  {transports::Addr::ip(sa("[2001:db8::1]:1")), heard_b},
                  {transports::Addr::relay(RelayUrl::parse("https://relay.example./").value(),
                                           SecretKey::generate().public_key()),
                   nullptr}};
  const Instant now = Clock::now();
  // Converts an Instant to nanoseconds since the clock's epoch, the unit written into
  // HeardCell::at here.
  const auto at = [](Instant t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  // Nothing heard yet: every index, in route order.
  EXPECT_EQ(route_targets(route, now), (std::vector<std::size_t>{0, 1, 2}));
  heard_b->at = at(now - std::chrono::seconds(1));
  // Only b has been heard from, 1 s ago, so only index 1.
  EXPECT_EQ(route_targets(route, now), (std::vector<std::size_t>{1}));
  heard_a->at = at(now - std::chrono::milliseconds(10));
  // a was heard 10 ms ago, later than b's 1 s, so index 0 alone: the most recently heard address
  // wins.
  EXPECT_EQ(route_targets(route, now), (std::vector<std::size_t>{0}));
  // Nothing heard within the window: every address again.
  EXPECT_EQ(route_targets(route, now + kHeardWindow + std::chrono::seconds(1)), (std::vector<std::size_t>{0, 1, 2}));
}

// A custom transport fed by the test: each datagram is one byte, sent from
// its address.
class QueueTransport : public transports::CustomTransport {
 public:
  explicit QueueTransport(CustomAddr addr) : addr_(std::move(addr)) {}
  // The lock lets the test push while the socket reads on another executor thread.
  void push(std::uint8_t byte) {
    std::lock_guard lock(mutex_);
    queue_.push_back(byte);
  }
  // Fills at most one slot per call, however many buffers are given, and returns 0 rather than an
  // error when nothing is queued.
  Result<std::size_t, IoError> try_recv(std::span<const std::span<std::uint8_t>> buffers,
                                        std::span<quic::io::RecvMeta> metas,
                                        std::span<std::optional<transports::Addr>> sources) override {
    std::lock_guard lock(mutex_);
    if (queue_.empty() || buffers.empty()) return std::size_t{0};
    // Assumes the first buffer has room for at least one byte.
    buffers[0][0] = queue_.front();
    queue_.pop_front();
    metas[0] = quic::io::RecvMeta{};
    // len and stride of 1 describe a single one-byte datagram in buffers[0].
    metas[0].len = metas[0].stride = 1;
    // Every datagram claims this transport's own address as its source.
    sources[0] = transports::Addr::custom(addr_);
    return std::size_t{1};
  }
  // No wakeup comes from push, so this polls every millisecond and returns as soon as the queue is
  // non-empty.
  asio::awaitable<void> readable() override {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!queue_.empty()) co_return;
      }
      co_await sleep(std::chrono::milliseconds(1));
    }
  }
  // Matches only its own address, which is how sends to custom(n) find this transport.
  bool serves(const CustomAddr& addr) const override { return addr == addr_; }
  // Ignores the destination, records the contents and reports success.
  Result<bool, IoError> try_send(const CustomAddr&, const quic::io::Transmit& t) override {
    std::lock_guard lock(mutex_);
    sent.push_back(std::vector<std::uint8_t>(t.contents.begin(), t.contents.end()));
    return true;
  }
  std::vector<std::vector<std::uint8_t>> sent;

 private:
  CustomAddr addr_;
  std::mutex mutex_;
  std::deque<std::uint8_t> queue_;
};

// A one-byte custom address whose byte is n, so each transport in a test gets an address of its
// own.
CustomAddr custom(std::uint8_t n) {
  const std::array<std::uint8_t, 1> bytes{n};
  return CustomAddr::make(0xf0, bytes);
}

TEST(Transports, ReceiveAlternatesBetweenKindsAndDirections) {
  auto first = std::make_shared<QueueTransport>(custom(1));
  auto last = std::make_shared<QueueTransport>(custom(2));
  auto executor = asio::system_executor();
  // No IP sockets, only the two custom transports, in the order first, last.
  auto bound = transports::Transports::bind(executor, {}, {first, last});
  ASSERT_TRUE(bound);
  std::array<std::uint8_t, 8> buffer{};
  const std::span<std::uint8_t> one(buffer);
  std::array<quic::io::RecvMeta, 1> metas{};
  std::array<std::optional<transports::Addr>, 1> sources;
  // Hands try_recv a single one-byte-capable buffer; an error or a count of zero both read as
  // nothing received.
  const auto receive = [&]() -> std::optional<transports::Addr> {
    auto got = bound->try_recv(std::span(&one, 1), metas, sources);
    if (!got || *got == 0) return std::nullopt;
    return sources[0];
  };
  first->push(1);
  first->push(1);
  last->push(2);
  last->push(2);
  // Odd calls ask custom transports from last to first, even calls from first.
  EXPECT_EQ(receive(), transports::Addr::custom(custom(2)));
  EXPECT_EQ(receive(), transports::Addr::custom(custom(1)));
  EXPECT_EQ(receive(), transports::Addr::custom(custom(2)));
  EXPECT_EQ(receive(), transports::Addr::custom(custom(1)));
  // All four queued datagrams are gone, so both transports report zero.
  EXPECT_EQ(receive(), std::nullopt);

  // With only custom transports QUIC is shown the placeholder address.
  EXPECT_EQ(bound->quic_local_addr().value(), transports::kPlaceholderLocalAddr);
  // With neither IP sockets nor custom transports there is no address to show QUIC at all.
  auto none = transports::Transports::bind(executor, {}, {});
  ASSERT_TRUE(none);
  ASSERT_FALSE(none->quic_local_addr());
  EXPECT_EQ(none->quic_local_addr().error().to_string(), "no valid address available");
}

// A fresh public key each time; the interfaces callback returns an empty NetInterfaces, so no host
// interface ever shows up in the socket's addresses.
SocketOptions options_with(std::vector<std::shared_ptr<transports::CustomTransport>> custom) {
  SocketOptions o(SecretKey::generate().public_key());
  o.custom_transports = std::move(custom);
  o.interfaces = [] { return NetInterfaces{}; };
  return o;
}

TEST(QuicSocket, SyntheticSourcesAndDestinations) {
  varn::testing::run_async([]() -> asio::awaitable<void> {
    auto transport = std::make_shared<QueueTransport>(custom(9));
    auto bound = Socket::bind(co_await asio::this_coro::executor, options_with(std::vector<std::shared_ptr<transports::CustomTransport>>(1, transport)));
    CO_ASSERT(bound);
    std::shared_ptr<Socket> socket = *bound;
    // The socket view used by the QUIC driver, which sees SocketAddr values rather than transport
    // addresses.
    auto quic_socket = socket->quic_socket();

    // A datagram from a custom transport has the same synthetic source each time.
    std::vector<std::uint8_t> buffer(8);
    const std::span<std::uint8_t> one(buffer);
    std::vector<quic::io::RecvMeta> metas(1);
    transport->push(7);
    transport->push(8);
    std::vector<SocketAddr> seen;
    for (int i = 0; i < 2; ++i) {
      // Every layer has to succeed: the wrapper, the receive itself, and a count of exactly one
      // datagram.
      auto got = co_await bounded(quic_socket->recv(std::span(&one, 1), metas));
      CO_ASSERT(got && *got && **got == 1);
      seen.push_back(metas[0].source);
    }
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(classify(seen[0]).kind(), ClassifiedAddr::Kind::Custom);
    // Both counters see the two datagrams, one from each pass of the loop.
    EXPECT_EQ(socket->metrics().recv_data_custom.load(), 2u);
    EXPECT_EQ(socket->metrics().recv_datagrams.load(), 2u);

    // Sending back to that address reaches the transport; an unknown relay
    // address is dropped but reported as sent.
    trace::ScopedCapture capture;
    const std::vector<std::uint8_t> payload(3, 0x42);
    std::vector<quic::io::Transmit> transmits(2);
    transmits[0].destination = seen[0];
    transmits[0].contents = payload;
    // A freshly generated relay-mapped address that the socket has never been told about.
    transmits[1].destination = RelayMappedAddr::generate().socket_addr();
    transmits[1].contents = payload;
    auto sent = co_await quic_socket->send(transmits);
    CO_ASSERT(sent);
    // The count covers both transmits even though only one reached the transport.
    EXPECT_EQ(*sent, 2u);
    EXPECT_EQ(transport->sent.size(), 1u);
    EXPECT_TRUE(capture->once("varn::socket", "unknown RelayMappedAddr, dropped transmit"));

    // Once closed nothing is sent.
    socket->abort();
    // Only the first transmit is sent, the one that succeeded before the abort.
    auto refused = co_await quic_socket->send(std::span<const quic::io::Transmit>(transmits).first(1));
    CO_ASSERT(!refused);
    EXPECT_EQ(refused.error().kind(), IoErrorKind::NotConnected);
    EXPECT_EQ(refused.error().to_string(), "connection closed");
  }());
}

TEST(RemoteState, ResolveKeepsOneFormAndSaysWhenNothingIsKnown) {
  varn::testing::run_async([]() -> asio::awaitable<void> {
    auto bound = Socket::bind(co_await asio::this_coro::executor, options_with(std::vector<std::shared_ptr<transports::CustomTransport>>()));
    CO_ASSERT(bound);
    std::shared_ptr<Socket> socket = *bound;
    // Started on the same executor before any remote request is made.
    socket->start(co_await asio::this_coro::executor);
    const EndpointId remote = SecretKey::generate().public_key();

    // An id with no addresses: the call itself succeeds, while the inner result carries an
    // AddressLookup error.
    auto none = co_await bounded(socket->resolve_remote(EndpointAddr(remote)));
    CO_ASSERT(none && !*none);
    EXPECT_EQ(none->error().kind(), ResolveRemoteErrorKind::AddressLookup);

    // The same IPv4 address in both forms is one known address, plain.
    EndpointAddr addr(remote);
    addr.with_ip_addr(sa("[::ffff:192.0.2.1]:7842"));
    addr.with_ip_addr(sa("192.0.2.1:7842"));
    auto mapped = co_await bounded(socket->resolve_remote(addr));
    CO_ASSERT(mapped && *mapped);
    // The mapped address handed back looks up to the same endpoint id.
    EXPECT_EQ(socket->mapped_addrs().endpoint_addrs.lookup(**mapped), remote);
    auto info = co_await bounded(socket->remote_info(remote));
    CO_ASSERT(info && *info);
    CO_ASSERT((**info).addrs.size() == 1);
    EXPECT_EQ((**info).addrs[0].addr, transports::Addr::ip(sa("192.0.2.1:7842")));
    // The address is known but not reported open.
    EXPECT_FALSE((**info).addrs[0].open);
    socket->abort();
  }());
}

TEST(RemoteState, AnIdleActorStopsAndIsForgotten) {
  // Created outside the run so that the trace lines checked after it returns are kept.
  trace::ScopedCapture capture;
  varn::testing::run_paused([]() -> asio::awaitable<void> {
    auto bound = Socket::bind(co_await asio::this_coro::executor, options_with(std::vector<std::shared_ptr<transports::CustomTransport>>()));
    CO_ASSERT(bound);
    std::shared_ptr<Socket> socket = *bound;
    socket->start(co_await asio::this_coro::executor);
    const EndpointId remote = SecretKey::generate().public_key();
    auto mapped = co_await socket->resolve_remote(EndpointAddr(remote).with_ip_addr(sa("192.0.2.1:1")));
    CO_ASSERT(mapped);
    EXPECT_TRUE(co_await socket->remote_info(remote));
    // Waits one second past the idle timeout before asking again.
    co_await sleep(kRemoteIdleTimeout + std::chrono::seconds(1));
    // Once the actor has stopped, the remote is no longer known.
    EXPECT_FALSE(co_await socket->remote_info(remote));
    socket->abort();
  }());
  // Each message must appear exactly once.
  EXPECT_TRUE(capture->once("varn::socket::remote_state", "idle timeout expired and still idle: terminate actor"));
  EXPECT_TRUE(capture->once("varn::socket::actor", "cleaned up RemoteStateActor"));
}

}  // namespace socket_test
}  // namespace varn::socket
