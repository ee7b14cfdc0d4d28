/*
 * Binds real UDP sockets on loopback through `IpTransports` and checks the result. Configs are
 * split by family into transport lists sorted longest prefix first, and each default index points
 * into the sorted list. Receiving drains IPv4 before IPv6 and reports sources as plain IP
 * addresses. Sending leaves through the first transport in sorted order that serves the
 * destination. A failed bind is fatal for required configs and skipped for optional ones, and log
 * checks capture trace events under `kTarget`.
 */
#include "varn/src/socket/transports/ip.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/trace_capture.hpp"
#include "tests/runtime/async_test_support.hpp"

namespace varn::transports {
namespace ip_transports_test {

// Log target the transports write under; captured events are filtered by it.
constexpr std::string_view kTarget = "varn::socket::transports::ip";

// Port 0 lets the system pick a free port, so the tests never collide on a fixed one.
IpConfig v4(std::string_view addr, std::uint8_t prefix, bool required, bool is_default = false) {
  return IpConfig::v4(IpNet::make(IpAddr::parse(addr).value(), prefix).value(), 0, required, is_default)
      .value();
}

// Binding returns at once, so this context only supplies an executor and is never run.
class IpTransportsTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
};

TEST_F(IpTransportsTest, EachFamilyIsSortedLongestPrefixFirstWithItsDefault) {
  const std::vector<IpConfig> configs = {v4("0.0.0.0", 0, true, true), v4("127.0.0.1", 32, true),
                                         v4("127.0.0.0", 8, true)};
  auto bound = IpTransports::bind(io.get_executor(), configs);
  ASSERT_TRUE(bound) << bound.error().to_string();
  ASSERT_EQ(bound->v4().size(), 3u);
  EXPECT_EQ(bound->v4()[0].config.ip_net().prefix_len(), 32);
  EXPECT_EQ(bound->v4()[1].config.ip_net().prefix_len(), 8);
  EXPECT_EQ(bound->v4()[2].config.ip_net().prefix_len(), 0);
  // The default was first in the input but sorts last as the /0, so its index is 2.
  EXPECT_EQ(bound->default_v4_index(), 2u);
  EXPECT_TRUE(bound->v6().empty());
  EXPECT_EQ(bound->default_v6_index(), std::nullopt);
  // Each transport publishes the address its socket is bound to.
  const std::vector<SocketAddr> addrs = bound->local_addrs();
  ASSERT_EQ(addrs.size(), 3u);
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    EXPECT_NE(addrs[i].port(), 0) << i;
    EXPECT_EQ(addrs[i], bound->v4()[i].socket->local_addr().value()) << i;
  }
  EXPECT_EQ(addrs[0].ip(), IpAddr::parse("127.0.0.1").value());
  EXPECT_GE(bound->max_transmit_segments().value_or(0), 1u);
  EXPECT_GE(bound->max_receive_segments(), 1u);
}

TEST_F(IpTransportsTest, TheFamiliesAreKeptApart) {
  const std::vector<IpConfig> configs = {
      IpConfig::v6(IpNet::make(IpAddr::parse("::1").value(), 128).value(), 0, 0, true, true).value(),
      v4("127.0.0.1", 32, true)};
  auto bound = IpTransports::bind(io.get_executor(), configs);
  ASSERT_TRUE(bound) << bound.error().to_string();
  ASSERT_EQ(bound->v4().size(), 1u);
  ASSERT_EQ(bound->v6().size(), 1u);
  // The IPv4 config is not marked default, so only IPv6 has a default index.
  EXPECT_EQ(bound->default_v4_index(), std::nullopt);
  EXPECT_EQ(bound->default_v6_index(), 0u);
  const std::vector<SocketAddr> addrs = bound->local_addrs();
  ASSERT_EQ(addrs.size(), 2u);
  // IPv6 was configured first, yet IPv4 addresses come first.
  EXPECT_TRUE(addrs[0].is_v4());
  EXPECT_EQ(addrs[1].ip(), IpAddr::parse("::1").value());
}


TEST(IpTransportsReceive, IpV4FirstWithPlainSources) {
  namespace asio = boost::asio;
  using quic::io::UdpSocket;
  varn::testing::run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    const std::vector<IpConfig> configs = {
        IpConfig::v6(IpNet::make(IpAddr::parse("::1").value(), 128).value(), 0, 0, true, false).value(),
        v4("127.0.0.1", 32, true)};
    auto bound = IpTransports::bind(executor, configs);
    if (!bound) co_return ADD_FAILURE() << bound.error().to_string();
    quic::io::UdpSocketConfig config4;
    config4.bind_addr = SocketAddr::parse("127.0.0.1:0").value();
    quic::io::UdpSocketConfig config6;
    config6.bind_addr = SocketAddr::parse("[::1]:0").value();
    auto peer4 = UdpSocket::bind(executor, config4);
    auto peer6 = UdpSocket::bind(executor, config6);
    if (!peer4 || !peer6) co_return ADD_FAILURE() << "no peer sockets";

    // Two receive buffers of the largest coalesced size; `metas` and `sources` are filled at the
    // same indices as the buffers.
    std::vector<std::vector<std::uint8_t>> storage(2, std::vector<std::uint8_t>(quic::io::kMaxCoalescedBytes));
    const std::array<std::span<std::uint8_t>, 2> buffers = {std::span<std::uint8_t>(storage[0]),
                                                            std::span<std::uint8_t>(storage[1])};
    std::array<quic::io::RecvMeta, 2> metas;
    std::array<std::optional<Addr>, 2> sources;
    // With nothing queued, `try_recv` returns a count of 0 instead of waiting.
    auto nothing = bound->try_recv(buffers, metas, sources);
    EXPECT_TRUE(nothing && *nothing == 0);

    // One datagram to each family, the IPv6 one first.
    const std::vector<std::uint8_t> six = {6, 6};
    const std::vector<std::uint8_t> four = {4};
    const quic::io::Transmit to_v6{bound->v6()[0].local_addr.value(), std::nullopt,
                                   quic::EcnCodepoint::NotEct, 0, six};
    const quic::io::Transmit to_v4{bound->v4()[0].local_addr.value(), std::nullopt,
                                   quic::EcnCodepoint::NotEct, 0, four};
    // `try_recv` does not wait, so each socket is first awaited readable; `bounded` caps each wait
    // so a lost datagram fails rather than hangs.
    EXPECT_TRUE(co_await (*peer6)->send(std::span(&to_v6, 1)));
    EXPECT_TRUE(co_await (*peer4)->send(std::span(&to_v4, 1)));
    EXPECT_TRUE(co_await varn::testing::bounded(bound->v6()[0].socket->readable()));
    EXPECT_TRUE(co_await varn::testing::bounded(bound->v4()[0].socket->readable()));
    EXPECT_TRUE(co_await varn::testing::bounded(bound->readable()));

    const SocketAddr from4 = (*peer4)->local_addr().value();
    const SocketAddr from6 = (*peer6)->local_addr().value();
    // One datagram per call is expected even with two buffers free, and the IPv4 one first
    // although IPv6 was sent first.
    auto first = bound->try_recv(buffers, metas, sources);
    if (!first || *first != 1) co_return ADD_FAILURE() << "expected the IPv4 datagram first";
    EXPECT_EQ(metas[0].len, four.size());
    // One form everywhere: an IPv4 peer is a plain IPv4 address.
    EXPECT_EQ(metas[0].source, from4);
    EXPECT_EQ(sources[0], Addr::ip(from4));
    auto second = bound->try_recv(buffers, metas, sources);
    if (!second || *second != 1) co_return ADD_FAILURE() << "expected the IPv6 datagram";
    EXPECT_EQ(metas[0].len, six.size());
    EXPECT_EQ(metas[0].source, from6);
    EXPECT_EQ(sources[0], Addr::ip(from6));
    // Both queues are now empty, so the count is 0 again.
    auto drained = bound->try_recv(buffers, metas, sources);
    EXPECT_TRUE(drained && *drained == 0);
  }());
}

TEST(IpTransportsSend, EachDatagramLeavesThroughTheFirstTransportThatServesIt) {
  namespace asio = boost::asio;
  using quic::io::UdpSocket;
  varn::testing::run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // Sorted, the loopback network's transport comes before the catch-all.
    const std::vector<IpConfig> configs = {v4("0.0.0.0", 0, true), v4("127.0.0.1", 8, true)};
    auto bound = IpTransports::bind(executor, configs);
    if (!bound) co_return ADD_FAILURE() << bound.error().to_string();
    quic::io::UdpSocketConfig peer_config;
    peer_config.bind_addr = SocketAddr::parse("127.0.0.1:0").value();
    auto peer = UdpSocket::bind(executor, peer_config);
    if (!peer) co_return ADD_FAILURE() << peer.error().to_string();

    const std::vector<std::uint8_t> hello = {1, 2, 3};
    const quic::io::Transmit to_peer{(*peer)->local_addr().value(), std::nullopt,
                                     quic::EcnCodepoint::NotEct, 0, hello};
    // Sending is synchronous; the inner bool reports whether the datagram went out.
    auto sent = bound->try_send(to_peer);
    EXPECT_TRUE(sent && *sent);
    std::vector<std::uint8_t> storage(quic::io::kMaxCoalescedBytes);
    const std::array<std::span<std::uint8_t>, 1> buffers = {std::span<std::uint8_t>(storage)};
    std::array<quic::io::RecvMeta, 1> metas;
    EXPECT_TRUE(co_await varn::testing::bounded((*peer)->readable()));
    auto got = (*peer)->try_recv(buffers, metas);
    if (!got || *got != 1) co_return ADD_FAILURE() << "the datagram did not arrive";
    // The peer sees the /8 transport's address as the source, proving the datagram left through
    // transport 0 and not the catch-all at 1.
    EXPECT_EQ(metas[0].source, bound->v4()[0].local_addr.value());
    EXPECT_EQ(bound->v4()[0].config.ip_net().prefix_len(), 8);

    // No transport of the family, and none marked default: dropped with a reason.
    trace::ScopedCapture capture;
    const quic::io::Transmit to_v6{SocketAddr::parse("[2001:db8::1]:9").value(), std::nullopt,
                                   quic::EcnCodepoint::NotEct, 0, hello};
    // No IPv6 transport and no IPv6 default exist, so the send fails instead of picking an IPv4
    // socket.
    auto refused = bound->try_send(to_v6);
    EXPECT_TRUE(!refused && refused.error().to_string() == "no valid transport available");
    EXPECT_TRUE(capture->once(kTarget, "no valid transport available", {{"dst", "[2001:db8::1]:9"}}));
  }());
}

TEST_F(IpTransportsTest, BindFailures) {
  // 192.0.2.1 is not an address of this machine, so binding it fails.
  struct Case {
    const char* name;
    std::vector<IpConfig> configs;
    bool ok;
    std::string error;     // when not ok: the error's text
    std::string_view log;  // a message that must be logged once
  };
  // The first case must fail with the address-not-available kind; the second keeps only the
  // loopback transport; the third is refused for its two defaults, and its log is not checked.
  const Case cases[] = {
      {"a required failure fails the bind", {v4("192.0.2.1", 32, true), v4("127.0.0.1", 32, true)}, false,
       "", "failed to bind: "},
      {"an optional failure is skipped", {v4("192.0.2.1", 32, false), v4("127.0.0.1", 32, true)}, true, "",
       "ignoring non required bind failure: "},
      {"two IPv4 defaults", {v4("127.0.0.1", 32, true, true), v4("0.0.0.0", 0, true, true)}, false,
       "can only have a single IPv4 default transport", ""},
  };
  for (const Case& c : cases) {
    // A fresh capture per case keeps one case's log lines from counting in the next.
    trace::ScopedCapture capture;
    auto bound = IpTransports::bind(io.get_executor(), c.configs);
    EXPECT_EQ(bound.has_value(), c.ok) << c.name;
    // An empty expected text means the failure comes from the system bind, so only its kind is
    // compared.
    if (!c.ok && !c.error.empty()) {
      EXPECT_EQ(bound.error().to_string(), c.error) << c.name;
    } else if (!c.ok) {
      EXPECT_EQ(bound.error().kind(), IoErrorKind::AddrNotAvailable) << c.name;
    } else {
      EXPECT_EQ(bound->v4().size(), 1u) << c.name;
    }
    if (!c.log.empty()) {
      std::size_t logged = 0;
      // Exactly one event under `kTarget` must start with the expected text; the rest of the
      // message is not checked.
      for (const auto& event : capture->matching(kTarget)) logged += event.message.starts_with(c.log) ? 1 : 0;
      EXPECT_EQ(logged, 1u) << c.name;
    }
  }
}

}  // namespace ip_transports_test
}  // namespace varn::transports
