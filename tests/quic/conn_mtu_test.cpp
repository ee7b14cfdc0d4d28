// Path MTU discovery: the search on its own (sizes tried, give-up after lost
// probes, the raise interval, black holes), loss recovery's treatment of
// lost probes, and whole connections over links that carry datagrams up to
// a given size, including one whose MTU shrinks mid-transfer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quic/connection/connection.hpp"
#include "quic/recovery/loss_detection.hpp"
#include "quic/recovery/path_mtu_discovery.hpp"
#include "tests/quic/conn_harness.hpp"
#include "tests/quic/recovery_test_support.hpp"

namespace varn::quic {
namespace {

using test::Pair;

constexpr std::size_t kGranularity = PathMtuConfig{}.granularity;

// --- the search ---------------------------------------------------------------

// Runs the search against a path that carries datagrams up to `path_mtu`:
// every probe within it is acknowledged 50 ms later, every larger one lost.
// Returns the sizes probed, in order.
std::vector<std::size_t> run_search(PathMtuDiscovery& d, std::size_t path_mtu, Instant& now) {
  std::vector<std::size_t> probes;
  while (auto size = d.probe_size(now)) {
    EXPECT_GT(*size, d.current());
    EXPECT_LE(*size, d.upper_bound());
    d.on_probe_sent(*size);
    probes.push_back(*size);
    now += Duration::milliseconds(50);
    if (*size <= path_mtu) {
      d.on_probe_acked(*size, now);
    } else {
      d.on_probe_lost(*size, now);
    }
    if (probes.size() > 100) {
      ADD_FAILURE() << "the search does not end";
      break;
    }
  }
  return probes;
}

struct SearchCase {
  const char* name;
  std::size_t path_mtu;
  std::optional<std::uint64_t> peer_limit;
  bool enabled;
  std::size_t expected;  // the largest size the search can find
};

class MtuSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(MtuSearch, SettlesWithinTheGranularityBelowWhatThePathCarries) {
  const SearchCase& tc = GetParam();
  PathMtuConfig config;
  config.enabled = tc.enabled;
  PathMtuDiscovery d(config);
  if (tc.peer_limit) d.set_peer_limit(*tc.peer_limit);
  Instant now = Instant() + Duration::seconds(1);
  const auto probes = run_search(d, tc.path_mtu, now);
  EXPECT_LE(d.current(), tc.expected);
  EXPECT_GT(d.current() + kGranularity, tc.expected);
  if (!tc.enabled) {
    EXPECT_TRUE(probes.empty());
    EXPECT_EQ(d.current(), 1200u);
    return;
  }
  EXPECT_EQ(d.state(), PathMtuDiscovery::State::Complete);
  // The upper bound goes first: on most paths one probe settles it.
  ASSERT_FALSE(probes.empty());
  EXPECT_EQ(probes.front(), d.upper_bound());
  // A size that failed was tried exactly kMaxProbes times, back to back.
  for (std::size_t i = 0; i < probes.size();) {
    std::size_t j = i;
    while (j < probes.size() && probes[j] == probes[i]) ++j;
    EXPECT_EQ(j - i, probes[i] <= tc.path_mtu ? 1u : PathMtuDiscovery::kMaxProbes) << "size " << probes[i];
    i = j;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, MtuSearch,
    ::testing::Values(SearchCase{"nothing_above_1200", 1200, std::nullopt, true, 1200},
                      SearchCase{"ipv6_minimum_1280", 1232, std::nullopt, true, 1232},
                      SearchCase{"mtu_1400", 1352, std::nullopt, true, 1352},
                      SearchCase{"ethernet_1500", 1452, std::nullopt, true, 1452},
                      SearchCase{"jumbo_capped_at_max", 8952, std::nullopt, true, 1452},
                      SearchCase{"peer_limit_1300", 8952, 1300, true, 1300},
                      SearchCase{"peer_limit_below_path", 1280, 1250, true, 1250},
                      SearchCase{"disabled", 1452, std::nullopt, false, 1200}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MtuSearchSteps, ASizeIsRetriedUntilItsThirdLoss) {
  PathMtuDiscovery d;
  const Instant now = Instant() + Duration::seconds(1);
  for (std::uint32_t loss = 0; loss < PathMtuDiscovery::kMaxProbes; ++loss) {
    const auto size = d.probe_size(now);
    ASSERT_EQ(size, std::optional<std::size_t>(1452)) << "loss " << loss;
    d.on_probe_sent(*size);
    // One probe at a time.
    EXPECT_EQ(d.probe_size(now), std::nullopt);
    d.on_probe_lost(*size, now);
  }
  EXPECT_EQ(d.current(), 1200u);
  EXPECT_EQ(d.probe_size(now), std::optional<std::size_t>(1200 + (1452 - 1200) / 2));
}

TEST(MtuSearchSteps, ACompleteSearchStartsAgainAfterTheRaiseInterval) {
  PathMtuDiscovery d;
  Instant now = Instant() + Duration::seconds(1);
  run_search(d, 1352, now);
  ASSERT_EQ(d.state(), PathMtuDiscovery::State::Complete);
  ASSERT_LT(d.current(), 1452u);
  const Instant again = now + PathMtuConfig{}.raise_interval;
  EXPECT_EQ(d.probe_size(again - Duration::nanoseconds(1)), std::nullopt);
  // The path has grown meanwhile: the new search finds it.
  now = again;
  run_search(d, 1452, now);
  EXPECT_EQ(d.current(), 1452u);
}

TEST(MtuSearchSteps, ALateAcknowledgmentOfAGivenUpSizeStillRaisesIt) {
  PathMtuDiscovery d;
  const Instant now = Instant() + Duration::seconds(1);
  for (std::uint32_t loss = 0; loss < PathMtuDiscovery::kMaxProbes; ++loss) {
    d.on_probe_sent(*d.probe_size(now));
    d.on_probe_lost(1452, now);
  }
  ASSERT_EQ(d.current(), 1200u);
  d.on_probe_acked(1452, now);
  EXPECT_EQ(d.current(), 1452u);
}

TEST(MtuSearchSteps, AResetReturnsToTheInitialSizeUnderThePeersLimit) {
  PathMtuConfig config;
  config.initial = 1250;
  PathMtuDiscovery d(config);
  d.set_peer_limit(1400);
  Instant now = Instant() + Duration::seconds(1);
  run_search(d, 1452, now);
  ASSERT_EQ(d.current(), 1400u);
  d.reset();
  EXPECT_EQ(d.current(), 1250u);
  EXPECT_EQ(d.state(), PathMtuDiscovery::State::Idle);
  EXPECT_EQ(d.probe_size(now), std::optional<std::size_t>(1400));
}

// Black hole detection, fed a sequence of packet fates after a search
// settled at 1452 on a path that carried it:
//   L  a full-size (1452) packet lost        M  a 1300-byte packet acknowledged
//   A  a small (1000) packet acknowledged     B  a full-size packet acknowledged
struct BlackHoleCase {
  const char* name;
  std::size_t settled_on;  // what the path carried during the search
  const char* fates;
  bool falls_back;
};

class MtuBlackHole : public ::testing::TestWithParam<BlackHoleCase> {};

TEST_P(MtuBlackHole, FallsBackOnlyWhenLargePacketsKeepVanishing) {
  const BlackHoleCase& tc = GetParam();
  PathMtuDiscovery d;
  Instant now = Instant() + Duration::seconds(1);
  run_search(d, tc.settled_on, now);
  const std::size_t before = d.current();
  for (const char* f = tc.fates; *f != '\0'; ++f) {
    now += Duration::milliseconds(10);
    switch (*f) {
      case 'L': d.on_packet_lost(1452, now); break;
      case 'A': d.on_packet_acked(1000); break;
      case 'M': d.on_packet_acked(1300); break;
      case 'B': d.on_packet_acked(1452); break;
      default: FAIL() << "unknown fate " << *f;
    }
  }
  if (!tc.falls_back) {
    EXPECT_EQ(d.current(), before);
    EXPECT_EQ(d.black_holes(), 0u);
    return;
  }
  EXPECT_EQ(d.current(), 1200u);
  EXPECT_EQ(d.black_holes(), 1u);
  // And searches again at once, from the top.
  EXPECT_EQ(d.probe_size(now), std::optional<std::size_t>(1452));
}

INSTANTIATE_TEST_SUITE_P(
    Fates, MtuBlackHole,
    ::testing::Values(BlackHoleCase{"three_bursts_small_ones_arrive", 1452, "LLLALLLALL", true},
                      BlackHoleCase{"many_bursts_of_one", 1452, "LALALALALALALAL", true},
                      BlackHoleCase{"smaller_large_packets_arrive", 1452, "LLLMLLLMLL", true},
                      BlackHoleCase{"three_bursts_too_few_losses", 1452, "LALALA", false},
                      BlackHoleCase{"one_long_burst", 1452, "LLLLLLLLLLLLLLLL", false},
                      BlackHoleCase{"two_bursts", 1452, "LLLLALLLLA", false},
                      BlackHoleCase{"full_size_gets_through_between", 1452, "LLLALLLBLLLALL", false},
                      BlackHoleCase{"already_at_the_base", 1200, "LLLALLLALLLA", false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- loss recovery --------------------------------------------------------------

// Two packets lost two seconds apart, far beyond the persistent congestion
// duration (about 1 s at a 100 ms RTT), while later ones are acknowledged.
// As MTU probes they leave flight and nothing else; as ordinary packets they
// cut the window down to the minimum.
TEST(MtuProbeLoss, IsNoCongestionSignal) {
  for (const bool probes : {true, false}) {
    SCOPED_TRACE(probes ? "MTU probes" : "ordinary packets");
    LossDetectionConfig config;
    config.role = Role::Client;
    config.handshake_path = false;
    LossDetection ld(config);
    test::RecordingVisitor visitor;
    auto send = [&](std::uint64_t pn, Instant at, std::uint32_t size, bool probe) {
      SentPacketInfo info = test::data_packet(pn, at, size);
      info.mtu_probe = probe;
      ld.on_packet_sent(PacketNumberSpace::Application, info, {});
    };
    auto ack = [&](std::uint64_t smallest, std::uint64_t largest, Instant at) {
      ReceivedAck received;
      const test::Ack ranges({AckRange{smallest, largest}});
      received.ranges = ranges.ranges();
      auto outcome = ld.on_ack_received(PacketNumberSpace::Application, received, at, visitor);
      EXPECT_TRUE(outcome.has_value());
      return outcome.has_value() ? *outcome : AckOutcome{};
    };
    send(0, test::at_ms(0), 1200, false);
    ack(0, 0, test::at_ms(100));
    send(1, test::at_ms(200), 1452, probes);
    send(2, test::at_ms(2200), 1452, probes);
    for (std::uint64_t pn = 3; pn <= 5; ++pn) send(pn, test::at_ms(2200), 1200, false);
    const std::uint64_t window = ld.congestion().congestion_window();
    const AckOutcome outcome = ack(3, 5, test::at_ms(2300));
    EXPECT_EQ(visitor.lost, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(ld.congestion().bytes_in_flight(), 0u);
    EXPECT_EQ(outcome.congestion_event, !probes);
    EXPECT_EQ(outcome.persistent_congestion, !probes);
    if (probes) {
      // Still in slow start, grown by what was acknowledged.
      EXPECT_EQ(ld.congestion().congestion_window(), window + 3 * 1200);
    } else {
      EXPECT_LT(ld.congestion().congestion_window(), window);
    }
  }
}

// --- whole connections ----------------------------------------------------------

// Both directions carry datagrams up to `payload` bytes and drop larger
// ones; the largest each side sent is remembered.
struct SizedLink {
  std::size_t payload = 0;  // 0: any size
  std::size_t largest_to_server = 0;
  std::size_t largest_to_client = 0;
  std::uint64_t dropped = 0;

  void attach(Pair& pair) {
    pair.filter = [this](test::Datagram& d) {
      std::size_t& largest = d.to_server ? largest_to_server : largest_to_client;
      largest = std::max(largest, d.bytes.size());
      if (payload != 0 && d.bytes.size() > payload) {
        ++dropped;
        return false;
      }
      return true;
    };
  }
};

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = 0x9e3779b9u;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

// Client to server on one stream, checked byte for byte; `each_step` runs
// after every step of the run.
bool transfer(Pair& pair, std::size_t n, Duration limit, const std::function<void()>& each_step = {}) {
  auto id = pair.c().open_stream(false);
  if (!id) return false;
  const auto data = pattern(n);
  auto written = pair.c().write(*id, data, true);
  if (!written || *written != n) return false;
  std::vector<std::uint8_t> received;
  std::vector<std::uint8_t> buffer(65536);
  bool fin = false;
  const bool done = pair.run_until(
      [&] {
        if (each_step) each_step();
        while (!fin) {
          auto r = pair.s().read(*id, buffer);
          if (!r || (r->bytes == 0 && !r->fin)) break;
          received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r->bytes));
          fin = r->fin;
        }
        return fin;
      },
      limit);
  return done && received == data;
}

std::size_t mtu_of(Connection& c) { return c.stats().paths.at(0).mtu; }

// Lets the connections finish whatever searching is left.
void settle(Pair& pair) { pair.run_until([] { return false; }, Duration::seconds(20)); }

struct LinkCase {
  const char* name;
  std::size_t link_payload;  // UDP payload the link's MTU leaves (IP MTU - 48 for IPv6)
  std::size_t max_mtu;
  std::size_t expected;
};

class ConnMtuLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(ConnMtuLink, ConvergesToTheLargestWorkingSizeWhileDataFlows) {
  const LinkCase& tc = GetParam();
  TransportConfig config;
  config.max_mtu = tc.max_mtu;
  Pair pair(test::raw_key_client_options(), test::raw_key_server_options(), config, config);
  SizedLink link{tc.link_payload};
  link.attach(pair);
  ASSERT_TRUE(pair.handshake());
  std::size_t largest_used = 0;
  ASSERT_TRUE(transfer(pair, 2'000'000, Duration::seconds(60),
                       [&] { largest_used = std::max(largest_used, mtu_of(pair.c())); }));
  settle(pair);
  for (Connection* c : {&pair.c(), &pair.s()}) {
    SCOPED_TRACE(c->side() == Role::Client ? "client" : "server");
    EXPECT_LE(mtu_of(*c), tc.expected);
    EXPECT_GT(mtu_of(*c) + kGranularity, tc.expected);
  }
  // Never raised to a size the link dropped.
  EXPECT_LE(largest_used, tc.expected);
}

INSTANTIATE_TEST_SUITE_P(Links, ConnMtuLink,
                         ::testing::Values(LinkCase{"nothing_above_1200", 1200, 1452, 1200},
                                           LinkCase{"ipv6_minimum_1280", 1232, 1452, 1232},
                                           LinkCase{"mtu_1400", 1352, 1452, 1352},
                                           LinkCase{"ethernet_1500", 1452, 1452, 1452},
                                           LinkCase{"jumbo_9000_capped", 8952, 1452, 1452},
                                           LinkCase{"jumbo_9000_allowed", 8952, 8952, 8952}),
                         [](const auto& info) { return std::string(info.param.name); });

// On a link that drops everything above 1232 bytes, the client's probes of
// larger sizes are lost again and again; its window never shrinks for it.
TEST(ConnMtu, LostProbesLeaveTheCongestionWindowAlone) {
  Pair pair;
  SizedLink link{1232};
  link.attach(pair);
  ASSERT_TRUE(pair.handshake());
  const auto before = pair.c().stats().paths.at(0);
  settle(pair);
  const auto after = pair.c().stats().paths.at(0);
  ASSERT_GE(after.packets_lost - before.packets_lost, PathMtuDiscovery::kMaxProbes);
  EXPECT_GT(link.dropped, 0u);
  EXPECT_GE(after.congestion_window, before.congestion_window);
  EXPECT_GT(after.mtu + kGranularity, 1232u);
}

// The path's MTU falls from 1452 to 1352 in the middle of a transfer: every
// full-size packet vanishes from then on. The client falls back to the base
// size, finds the new limit and the transfer completes.
TEST(ConnMtu, BlackHoleMidTransferFallsBackAndRecovers) {
  Pair pair;
  SizedLink link{1452};
  link.attach(pair);
  ASSERT_TRUE(pair.handshake());
  ASSERT_TRUE(pair.run_until([&] { return mtu_of(pair.c()) == 1452; }));
  bool shrunk = false;
  Instant shrunk_at;
  std::size_t lowest_after = SIZE_MAX;
  std::size_t largest_late = 0;
  Instant fell_back_at = Instant::infinite();
  ASSERT_TRUE(transfer(pair, 4'000'000, Duration::seconds(60), [&] {
    if (!shrunk && pair.s().stats().paths.at(0).bytes_received > 1'000'000) {
      link.payload = 1352;
      shrunk = true;
      shrunk_at = pair.now;
    }
    if (!shrunk) return;
    const std::size_t mtu = mtu_of(pair.c());
    lowest_after = std::min(lowest_after, mtu);
    if (mtu == 1200 && fell_back_at.is_infinite()) fell_back_at = pair.now;
    if (!fell_back_at.is_infinite()) largest_late = std::max(largest_late, mtu);
  }));
  ASSERT_TRUE(shrunk);
  std::printf("fell back %lld ms after the MTU shrank; transfer done %lld ms after\n",
              static_cast<long long>((fell_back_at - shrunk_at).count_milliseconds()),
              static_cast<long long>((pair.now - shrunk_at).count_milliseconds()));
  EXPECT_EQ(lowest_after, 1200u);
  // The search after the fall back never went past what the link carries.
  EXPECT_LE(largest_late, 1352u);
  settle(pair);
  EXPECT_LE(mtu_of(pair.c()), 1352u);
  EXPECT_GT(mtu_of(pair.c()) + kGranularity, 1352u);
  EXPECT_FALSE(pair.c().is_closed());
}

// With keep-alives to give it send opportunities, an idle connection looks
// again after the raise interval and finds that its path has grown.
TEST(ConnMtu, IdleConnectionFindsAGrownPathAfterTheRaiseInterval) {
  TransportConfig config;
  config.keep_alive_interval = Duration::seconds(5);
  Pair pair(test::raw_key_client_options(), test::raw_key_server_options(), config, config);
  SizedLink link{1352};
  link.attach(pair);
  ASSERT_TRUE(pair.handshake());
  settle(pair);
  const std::size_t found = mtu_of(pair.c());
  ASSERT_LE(found, 1352u);
  link.payload = 1452;
  const Instant grown = pair.now;
  pair.run_until([] { return false; }, PathMtuConfig{}.raise_interval - Duration::seconds(30));
  EXPECT_EQ(mtu_of(pair.c()), found);
  ASSERT_TRUE(pair.run_until([&] { return mtu_of(pair.c()) == 1452; }, Duration::seconds(60)));
  EXPECT_GE(pair.now - grown, PathMtuConfig{}.raise_interval - Duration::seconds(20));
  EXPECT_FALSE(pair.c().is_closed());
}

// Limits from either side's configuration and the peer's transport
// parameter, over a link that carries anything.
struct BoundCase {
  const char* name;
  TransportConfig client;
  TransportConfig server;
  std::size_t client_mtu;
  std::size_t server_mtu;
};

TransportConfig with(const std::function<void(TransportConfig&)>& change) {
  TransportConfig config;
  change(config);
  return config;
}

class ConnMtuBounds : public ::testing::TestWithParam<BoundCase> {};

TEST_P(ConnMtuBounds, NoDatagramExceedsTheBound) {
  const BoundCase& tc = GetParam();
  Pair pair(test::raw_key_client_options(), test::raw_key_server_options(), tc.client, tc.server);
  SizedLink link;
  link.attach(pair);
  ASSERT_TRUE(pair.handshake());
  ASSERT_TRUE(transfer(pair, 500'000, Duration::seconds(30)));
  settle(pair);
  EXPECT_EQ(mtu_of(pair.c()), tc.client_mtu);
  EXPECT_EQ(mtu_of(pair.s()), tc.server_mtu);
  // Probes included.
  EXPECT_EQ(link.largest_to_server, tc.client_mtu);
  EXPECT_LE(link.largest_to_client, tc.server_mtu);
}

INSTANTIATE_TEST_SUITE_P(
    Configs, ConnMtuBounds,
    ::testing::Values(
        BoundCase{"defaults", {}, {}, 1452, 1452},
        BoundCase{"peer_max_udp_payload_size", {}, with([](auto& c) { c.max_udp_payload_size = 1300; }), 1300,
                  1452},
        BoundCase{"own_max_mtu", with([](auto& c) { c.max_mtu = 1350; }), {}, 1350, 1452},
        BoundCase{"discovery_off", with([](auto& c) { c.mtu_discovery = false; }), {}, 1200, 1452},
        BoundCase{"discovery_off_larger_initial", with([](auto& c) {
                    c.mtu_discovery = false;
                    c.initial_mtu = 1350;
                  }),
                  {}, 1350, 1452}),
    [](const auto& info) { return std::string(info.param.name); });

struct ConfigCase {
  const char* name;
  std::function<void(TransportConfig&)> change;
  bool valid;
};

TEST(ConnMtuConfig, SizesMustBeOrderedAndWithinUdp) {
  const ConfigCase cases[] = {
      {"defaults", [](TransportConfig&) {}, true},
      {"initial_between", [](TransportConfig& c) { c.initial_mtu = 1300; }, true},
      {"all_equal", [](TransportConfig& c) { c.initial_mtu = c.min_mtu = c.max_mtu = 1300; }, true},
      {"jumbo", [](TransportConfig& c) { c.max_mtu = 8952; }, true},
      {"min_below_1200", [](TransportConfig& c) { c.min_mtu = 1199; }, false},
      {"initial_below_min", [](TransportConfig& c) { c.min_mtu = 1300; }, false},
      {"initial_above_max", [](TransportConfig& c) { c.initial_mtu = 1500; }, false},
      {"max_above_udp", [](TransportConfig& c) { c.max_mtu = 65528; }, false},
      {"advertised_below_1200", [](TransportConfig& c) { c.max_udp_payload_size = 1199; }, false},
      {"advertised_above_udp", [](TransportConfig& c) { c.max_udp_payload_size = 65528; }, false},
  };
  for (const ConfigCase& tc : cases) {
    TransportConfig config;
    tc.change(config);
    EXPECT_EQ(validate(config).has_value(), tc.valid) << tc.name;
  }
}

}  // namespace
}  // namespace varn::quic
