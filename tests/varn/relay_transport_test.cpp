// The relay transport against the relay-server tool: the home relay gets
// connected and says so, datagrams go through the relay to another
// endpoint's transport, a batch of segments is split across the receive
// buffers as whole segments, and a datagram larger than its buffer is dropped
// without holding up the ones after it.
#include "varn/src/socket/transports/relay.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/time.hpp"
#include "runtime/trace_capture.hpp"
#include "tests/relay/relay_test_support.hpp"
#include "tests/runtime/async_test_support.hpp"
#include "varn-dns/src/dns_resolver.hpp"
#include "varn/src/endpoint/endpoint.hpp"
#include "varn/src/endpoint/endpoint_inner.hpp"
#include "varn/src/socket/socket.hpp"
#include "varn/src/socket/mapped_addrs.hpp"

namespace varn::transports {
namespace relay_transport_test {

namespace asio = boost::asio;
using varn::testing::bounded;

#define CO_ASSERT(cond)                     \
  if (!(cond)) {                            \
    ADD_FAILURE() << "expected: " << #cond; \
    co_return;                              \
  }

std::shared_ptr<RelayTransport> start_transport(const asio::any_io_executor& executor, const SecretKey& key,
                                                const CancellationToken& shutdown,
                                                Duration idle = kRelayInactiveCleanupTime) {
  RelayTransportConfig config{key,     std::make_shared<DnsResolver>(DnsResolver::Builder().build(executor)),
                              nullptr, std::nullopt,
                              nullptr, shutdown,
                              std::nullopt, idle};
  return RelayTransport::start(executor, std::move(config));
}

// Receives whatever comes next into `buffers`, waiting for it.
asio::awaitable<std::vector<quic::io::RecvMeta>> receive(RelayTransport& t, std::vector<std::vector<std::uint8_t>>& buffers,
                                                         std::vector<std::optional<Addr>>& sources) {
  std::vector<std::span<std::uint8_t>> spans;
  for (auto& b : buffers) spans.emplace_back(b);
  std::vector<quic::io::RecvMeta> metas(buffers.size());
  sources.assign(buffers.size(), std::nullopt);
  for (;;) {
    auto got = t.try_recv(spans, metas, sources);
    if (!got) co_return std::vector<quic::io::RecvMeta>();
    if (*got > 0) {
      metas.resize(*got);
      co_return metas;
    }
    co_await t.readable();
  }
}

TEST(RelayTransport, DatagramsThroughTheRelayArriveWholeAndSplitBySegment) {
  relay::test::RelayServerProcess server;
  ASSERT_NE(server.port(), 0);
  const RelayUrl url = RelayUrl::parse(server.url()).value();
  trace::ScopedCapture capture;
  varn::testing::run_async([](RelayUrl url) -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    CancellationToken shutdown;
    const SecretKey a_key = SecretKey::generate();
    const SecretKey b_key = SecretKey::generate();
    auto a = start_transport(executor, a_key, shutdown);
    auto b = start_transport(executor, b_key, shutdown);

    // B makes the relay its home and is reachable once connected.
    b->set_preferred_relay(url);
    auto home = b->home_relay();
    auto connected = co_await bounded(
        home.wait_for([](const std::optional<HomeRelay>& h) { return h && h->state == RelayConnState::Connected; }));
    CO_ASSERT(connected && *connected);
    EXPECT_EQ(b->active_relays(), std::vector<RelayUrl>{url});

    // Five segments of 1200 bytes into buffers of 2500: two, two, one.
    std::vector<std::uint8_t> batch(5 * 1200);
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i] = static_cast<std::uint8_t>(i % 251);
    quic::io::Transmit t;
    t.contents = batch;
    t.segment_size = 1200;
    t.ecn = quic::EcnCodepoint::Ect0;
    const RelayPath to_b{url, b_key.public_key()};
    // The relay may take a moment to route to B's fresh connection: resend
    // until something arrives.
    std::vector<std::vector<std::uint8_t>> buffers(3, std::vector<std::uint8_t>(2500));
    std::vector<std::optional<Addr>> sources;
    std::vector<quic::io::RecvMeta> metas;
    for (int attempt = 0; attempt < 50 && metas.empty(); ++attempt) {
      CO_ASSERT(co_await a->send(to_b, t));
      auto got = co_await timeout(std::chrono::milliseconds(200), receive(*b, buffers, sources));
      if (got) metas = std::move(*got);
    }
    CO_ASSERT(metas.size() == 3);
    const std::size_t lens[] = {2400, 2400, 1200};
    std::size_t offset = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(metas[i].len, lens[i]);
      EXPECT_EQ(metas[i].stride, 1200u);
      EXPECT_EQ(metas[i].ecn, quic::EcnCodepoint::Ect0);
      EXPECT_EQ(sources[i], Addr::relay(url, a_key.public_key()));
      EXPECT_TRUE(std::equal(buffers[i].begin(), buffers[i].begin() + lens[i], batch.begin() + offset));
      offset += lens[i];
    }
    EXPECT_EQ(a->active_relays(), std::vector<RelayUrl>{url});

    // Too large for its buffer: dropped; the next datagram still arrives.
    std::vector<std::uint8_t> big(3000, 0x11);
    std::vector<std::uint8_t> small(100, 0x22);
    quic::io::Transmit big_t;
    big_t.contents = big;
    quic::io::Transmit small_t;
    small_t.contents = small;
    CO_ASSERT(co_await a->send(to_b, big_t));
    CO_ASSERT(co_await a->send(to_b, small_t));
    std::vector<std::vector<std::uint8_t>> one(1, std::vector<std::uint8_t>(2500));
    auto after = co_await bounded(receive(*b, one, sources));
    CO_ASSERT(after && after->size() == 1);
    EXPECT_EQ((*after)[0].len, small.size());
    EXPECT_EQ(one[0][0], 0x22);

    // Stopped by the signal, both close their connections and end.
    shutdown.cancel();
    EXPECT_TRUE(co_await bounded(a->stopped()));
    EXPECT_TRUE(co_await bounded(b->stopped()));
    EXPECT_TRUE(a->active_relays().empty());
  }(url));
  EXPECT_EQ(capture->count("varn::socket::transports::relay", "receive buffer too small for the datagram"), 1u);
}

// A relay other than the home relay lives while it delivers or receives
// datagrams: one that keeps receiving stays, one that goes quiet ends, and
// one that cannot be reached ends too (what waited for it is dropped and
// counted), though it never stops dialling.
TEST(RelayTransport, AQuietOrUnreachableRelayEnds) {
  relay::test::RelayServerProcess server;
  ASSERT_NE(server.port(), 0);
  const RelayUrl url = RelayUrl::parse(server.url()).value();
  varn::testing::run_async([](RelayUrl url) -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    CancellationToken shutdown;
    const SecretKey a_key = SecretKey::generate();
    const SecretKey b_key = SecretKey::generate();
    const Duration idle = std::chrono::seconds(1);
    auto a = start_transport(executor, a_key, shutdown, idle);
    auto b = start_transport(executor, b_key, shutdown);
    b->set_preferred_relay(url);
    auto home = b->home_relay();
    CO_ASSERT(co_await bounded(
        home.wait_for([](const std::optional<HomeRelay>& h) { return h && h->state == RelayConnState::Connected; })));

    // A says something once (its relay is not its home), then only hears.
    std::vector<std::uint8_t> hello(50, 1);
    quic::io::Transmit t;
    t.contents = hello;
    CO_ASSERT(co_await a->send(RelayPath{url, b_key.public_key()}, t));
    std::vector<std::vector<std::uint8_t>> buffers(1, std::vector<std::uint8_t>(1500));
    std::vector<std::optional<Addr>> sources;
    CO_ASSERT(co_await bounded(receive(*b, buffers, sources)));
    const Instant until = Clock::now() + std::chrono::milliseconds(2500);
    while (Clock::now() < until) {
      CO_ASSERT(co_await b->send(RelayPath{url, a_key.public_key()}, t));
      co_await sleep(std::chrono::milliseconds(150));
      (void)a->try_recv(std::span<const std::span<std::uint8_t>>(), std::span<quic::io::RecvMeta>(),
                        std::span<std::optional<Addr>>());
    }
    EXPECT_EQ(a->active_relays(), std::vector<RelayUrl>{url}) << "receiving keeps the relay";
    // Quiet now: it ends within about the idle time.
    const Instant quiet = Clock::now();
    while (!a->active_relays().empty() && Clock::now() - quiet < std::chrono::seconds(10)) {
      co_await sleep(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(a->active_relays().empty());

    // A relay nobody can reach: the datagram waiting for it is dropped at the
    // 3 s flush, and the actor ends once the idle time passed.
    auto c = start_transport(executor, SecretKey::generate(), shutdown, std::chrono::seconds(4));
    const RelayUrl nowhere = RelayUrl::parse("http://127.0.0.1:1/").value();
    CO_ASSERT(co_await c->send(RelayPath{nowhere, b_key.public_key()}, t));
    const Instant started = Clock::now();
    co_await sleep(std::chrono::milliseconds(500));
    EXPECT_EQ(c->active_relays(), std::vector<RelayUrl>{nowhere});
    while (!c->active_relays().empty() && Clock::now() - started < std::chrono::seconds(15)) {
      co_await sleep(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(c->active_relays().empty());
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(8));
    EXPECT_EQ(c->undeliverable_dropped(), 1u);

    shutdown.cancel();
    EXPECT_TRUE(co_await bounded(a->stopped()));
    EXPECT_TRUE(co_await bounded(b->stopped()));
    EXPECT_TRUE(co_await bounded(c->stopped()));
  }(url));
}

std::vector<std::string> alpns() { return {"varn-test/relay"}; }
std::vector<RelayUrl> relays(const RelayUrl& url) { return {url}; }
std::vector<IpConfig> loopback_only() {
  return {*IpConfig::v4(*IpNet::make(IpAddr::v4({127, 0, 0, 1}), 32), 0, true, true)};
}

// The home relay is the one the network report measured: a relay listed first
// that answers nothing is passed over for one that answers its latency probe,
// and the report says so.
TEST(RelayTransport, NetworkReportChoosesTheHomeRelay) {
  relay::test::RelayServerProcess server;
  ASSERT_NE(server.port(), 0);
  const RelayUrl live = RelayUrl::parse(server.url()).value();
  const RelayUrl dead = RelayUrl::parse("http://127.0.0.1:" + std::to_string(relay::test::free_port())).value();
  varn::testing::run_async([](RelayUrl live, RelayUrl dead) -> asio::awaitable<void> {
    std::vector<RelayUrl> urls;
    urls.push_back(dead);
    urls.push_back(live);
    auto host = co_await Endpoint::builder().alpns(alpns()).ip_transports(loopback_only()).relay_urls(urls).bind();
    CO_ASSERT(host);
    auto home = host->home_relay();
    auto connected = co_await bounded(
        home.wait_for([](const std::optional<HomeRelay>& h) { return h && h->state == RelayConnState::Connected; }));
    CO_ASSERT(connected && *connected);
    EXPECT_EQ(home.value()->url, live);
    EXPECT_EQ(host->addr().relay_urls(), std::vector<RelayUrl>{live});

    const auto state = host->inner()->socket->net_report().value();
    CO_ASSERT(state.report);
    EXPECT_EQ(state.report->preferred_relay, live);
    EXPECT_TRUE(state.report->relay_latency.https().contains(live));
    EXPECT_FALSE(state.report->relay_latency.https().contains(dead));
    co_await host->close();
  }(live, dead));
}

// Two endpoints that know each other only by the relay: the dial goes through
// it, QUIC sees the relay path as a synthetic address, and streams work.
TEST(RelayTransport, EndpointsConnectThroughTheRelayAlone) {
  relay::test::RelayServerProcess server;
  ASSERT_NE(server.port(), 0);
  const RelayUrl url = RelayUrl::parse(server.url()).value();
  varn::testing::run_async([](RelayUrl url) -> asio::awaitable<void> {
    auto host = co_await Endpoint::builder().alpns(alpns()).ip_transports(loopback_only()).relay_urls(relays(url)).bind();
    auto dialer = co_await Endpoint::builder().ip_transports(loopback_only()).relay_urls(relays(url)).bind();
    CO_ASSERT(host && dialer);
    auto home = host->home_relay();
    auto connected = co_await bounded(
        home.wait_for([](const std::optional<HomeRelay>& h) { return h && h->state == RelayConnState::Connected; }));
    CO_ASSERT(connected && *connected);
    EXPECT_EQ(host->addr().relay_urls(), std::vector<RelayUrl>{url});

    auto accepted = spawn(host->accept());
    auto c = co_await bounded(dialer->connect(EndpointAddr(host->id()).with_relay_url(url), "varn-test/relay"));
    CO_ASSERT(c && *c);
    auto s = co_await bounded(accepted.join());
    CO_ASSERT(s && *s && **s);
    Connection on_host = ***s;
    EXPECT_EQ(on_host.remote_id(), dialer->id());
    // The host sees the dialer at a relay path's stand-in address.
    CO_ASSERT(on_host.remote_address());
    EXPECT_EQ(socket::classify(*on_host.remote_address()).kind(), socket::ClassifiedAddr::Kind::Relay);

    auto echo = spawn([](Connection c) -> asio::awaitable<void> {
      auto stream = co_await c.accept_bi();
      if (!stream) co_return;
      auto bytes = co_await stream->second.read_to_end(1 << 20);
      if (!bytes) co_return;
      (void)co_await stream->first.write_all(*bytes);
      (void)stream->first.finish();
      (void)co_await stream->first.finished();
    }(on_host));
    std::vector<std::uint8_t> payload(100'000);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i % 251);
    auto stream = co_await (**c).open_bi();
    CO_ASSERT(stream);
    CO_ASSERT(co_await stream->first.write_all(payload));
    CO_ASSERT(stream->first.finish());
    auto back = co_await bounded(stream->second.read_to_end(1 << 20));
    CO_ASSERT(back && *back);
    EXPECT_EQ(**back, payload);

    co_await dialer->close();
    co_await host->close();
  }(url));
}

}  // namespace relay_transport_test
}  // namespace varn::transports
