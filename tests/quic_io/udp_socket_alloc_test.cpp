// A steady send and receive loop over UdpSocket allocates nothing per
// datagram once warm: batches and control messages reuse the socket's
// scratch space. A readiness wait costs the runtime's executor (a strand
// behind a polymorphic executor) a few allocations of its own, so the count
// is checked against the waits, which come per batch, not per datagram.
// Global operator new is replaced in this binary to count allocations.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "quic/io/udp_socket.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "tests/runtime/async_test_support.hpp"

#include "tests/support/allocation_counter.hpp"

namespace varn::quic::io {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kSegment = 1200;
// Per round: eight single datagrams and one transmit of four segments.
constexpr std::size_t kSingles = 8;
constexpr std::size_t kSegments = 4;
constexpr std::size_t kDatagramsPerRound = kSingles + kSegments;

struct Buffers {
  Buffers() {
    for (std::size_t i = 0; i < storage.size(); ++i) spans[i] = storage[i];
  }
  std::vector<std::vector<std::uint8_t>> storage =
      std::vector<std::vector<std::uint8_t>>(16, std::vector<std::uint8_t>(kMaxCoalescedBytes));
  std::array<std::span<std::uint8_t>, 16> spans;
  std::array<RecvMeta, 16> metas;

  // Receives until `count` datagrams came; false on an error.
  asio::awaitable<bool> receive(DatagramSocket& socket, std::size_t count) {
    std::span<const std::span<std::uint8_t>> buffers(spans);
    std::span<RecvMeta> records(metas);
    std::size_t seen = 0;
    while (seen < count) {
      auto got = co_await socket.recv(buffers, records);
      if (!got) co_return false;
      for (std::size_t i = 0; i < *got; ++i) {
        seen += (metas[i].len + metas[i].stride - 1) / metas[i].stride;
      }
    }
    co_return true;
  }
};

struct Pair {
  std::unique_ptr<UdpSocket> a;
  std::unique_ptr<UdpSocket> b;
  std::vector<std::uint8_t> single = std::vector<std::uint8_t>(kSegment, 1);
  std::vector<std::uint8_t> segmented = std::vector<std::uint8_t>(kSegment * kSegments, 2);
  std::vector<Transmit> to_a;
  std::vector<Transmit> to_b;

  bool open(const asio::any_io_executor& executor) {
    UdpSocketConfig config;
    config.bind_addr = SocketAddr(IpAddr::v4({127, 0, 0, 1}), 0);
    auto first = UdpSocket::bind(executor, config);
    auto second = UdpSocket::bind(executor, config);
    if (!first || !second) return false;
    a = std::move(*first);
    b = std::move(*second);
    for (std::size_t i = 0; i < kSingles; ++i) {
      to_b.push_back({*b->local_addr(), std::nullopt, EcnCodepoint::Ect0, 0, single});
      to_a.push_back({*a->local_addr(), std::nullopt, EcnCodepoint::Ect0, 0, single});
    }
    to_b.push_back({*b->local_addr(), std::nullopt, EcnCodepoint::Ect0, kSegment, segmented});
    to_a.push_back({*a->local_addr(), std::nullopt, EcnCodepoint::Ect0, kSegment, segmented});
    return true;
  }

  std::uint64_t waits() const { return a->stats().readiness_waits + b->stats().readiness_waits; }
};

asio::awaitable<bool> send_round(DatagramSocket& socket, std::span<const Transmit> round) {
  while (!round.empty()) {
    auto sent = co_await socket.send(round);
    if (!sent) co_return false;
    round = round.subspan(*sent);
  }
  co_return true;
}

// Echoes every round of `size` datagrams back to its sender, `rounds` times.
asio::awaitable<bool> echo(DatagramSocket& socket, std::span<const Transmit> round,
                           std::size_t size, std::size_t rounds) {
  Buffers buffers;
  for (std::size_t r = 0; r < rounds; ++r) {
    if (!co_await buffers.receive(socket, size)) co_return false;
    if (!co_await send_round(socket, round)) co_return false;
  }
  co_return true;
}

struct Counted {
  std::size_t allocations = 0;
  std::uint64_t waits = 0;
};

constexpr std::size_t kWarmup = 200;
constexpr std::size_t kCounted = 2000;

// One task sends a round each way and receives it; on loopback the
// datagrams are queued by the time the send returns, so the socket rarely
// has to wait.
TEST(UdpSocketAllocation, BatchesAllocateNothing) {
  auto counted = varn::testing::run_async(
      []() -> asio::awaitable<Counted> {
        Pair pair;
        if (!pair.open(co_await asio::this_coro::executor)) {
          ADD_FAILURE() << "bind failed";
          co_return Counted{};
        }
        Buffers buffers;
        std::uint64_t waits_before = 0;
        for (std::size_t r = 0; r < kWarmup + kCounted; ++r) {
          if (r == kWarmup) {
            waits_before = pair.waits();
            g_counting = true;
          }
          const bool ok = co_await send_round(*pair.a, pair.to_b) &&
                          co_await buffers.receive(*pair.b, kDatagramsPerRound) &&
                          co_await send_round(*pair.b, pair.to_a) &&
                          co_await buffers.receive(*pair.a, kDatagramsPerRound);
          if (!ok) {
            g_counting = false;
            ADD_FAILURE() << "send or receive failed";
            co_return Counted{};
          }
        }
        g_counting = false;
        EXPECT_EQ(pair.a->stats().datagrams_received, (kWarmup + kCounted) * kDatagramsPerRound);
        co_return Counted{g_allocations.exchange(0), pair.waits() - waits_before};
      }(),
      1);
  // 48 000 datagrams went through the counted rounds.
  // A loaded machine may defer loopback delivery and make a receive wait
  // now and then; such a wait may cost what one costs in the ping-pong below
  // (8.5 allocations measured), never anything per datagram.
  EXPECT_LE(counted.allocations, 9 * counted.waits) << counted.waits << " waits";
}

// Two tasks play ping-pong with rounds of `size` datagrams from the front of
// the full round, so every receive waits.
Counted ping_pong(std::size_t size) {
  return varn::testing::run_async(
      [](std::size_t size) -> asio::awaitable<Counted> {
        auto executor = co_await asio::this_coro::executor;
        Pair pair;
        if (!pair.open(executor)) {
          ADD_FAILURE() << "bind failed";
          co_return Counted{};
        }
        std::span<const Transmit> to_a = std::span<const Transmit>(pair.to_a).first(size);
        std::span<const Transmit> to_b = std::span<const Transmit>(pair.to_b).first(size);
        auto echoer = spawn(executor, echo(*pair.b, to_a, size, kWarmup + kCounted));
        Buffers buffers;
        std::uint64_t waits_before = 0;
        for (std::size_t r = 0; r < kWarmup + kCounted; ++r) {
          if (r == kWarmup) {
            waits_before = pair.waits();
            g_counting = true;
          }
          const bool ok = co_await send_round(*pair.a, to_b) &&
                          co_await buffers.receive(*pair.a, size);
          if (!ok) {
            g_counting = false;
            ADD_FAILURE() << "send or receive failed";
            co_return Counted{};
          }
        }
        g_counting = false;
        Counted counted{g_allocations.exchange(0), pair.waits() - waits_before};
        auto echoed = co_await echoer.join();
        EXPECT_TRUE(echoed && *echoed);
        co_return counted;
      }(size),
      1);
}

// The allocations follow the waits, not the datagrams: rounds of one
// datagram and rounds of many cost the same.
TEST(UdpSocketAllocation, PingPongAllocatesPerWaitNotPerDatagram) {
  const Counted one = ping_pong(1);
  const Counted many = ping_pong(kSingles);
  std::printf("ping-pong: %zu allocations for %llu waits (1 datagram a round), "
              "%zu for %llu waits (%zu datagrams a round)\n",
              one.allocations, static_cast<unsigned long long>(one.waits), many.allocations,
              static_cast<unsigned long long>(many.waits), kSingles);
  EXPECT_GE(one.waits, kCounted);
  EXPECT_GE(many.waits, kCounted);
  const double per_wait_one = static_cast<double>(one.allocations) / static_cast<double>(one.waits);
  const double per_wait_many =
      static_cast<double>(many.allocations) / static_cast<double>(many.waits);
  EXPECT_LE(per_wait_many, per_wait_one * 1.05 + 0.05);
}

}  // namespace
}  // namespace varn::quic::io
