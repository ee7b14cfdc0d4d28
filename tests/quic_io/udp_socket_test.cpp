// UdpSocket over loopback, on IPv4 and IPv6 (skipped where ::1 is missing):
// what goes in one end comes out the other with its ECN mark, segment
// layout, source and local destination; batches larger than one system call
// are accounted transmit by transmit; errors are reported per transmit and
// ICMP reports about earlier datagrams do not break the socket.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quic/io/udp_socket.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "tests/runtime/async_test_support.hpp"

namespace varn::quic::io {
namespace {

namespace asio = boost::asio;
using varn::testing::bounded;
using varn::testing::run_async;

enum class Family { V4, V6 };

// Builds the address from its sixteen bytes: all zero but the last, which is 1, for the IPv6
// loopback ::1 named in the file's header.
IpAddr loopback(Family family) {
  if (family == Family::V4) return IpAddr::v4({127, 0, 0, 1});
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = 1;
  return IpAddr::v6(bytes);
}

// Binding to this address lets the socket accept datagrams sent to any of the host's addresses;
// UdpSocketPacketInfo and UdpSocketDualStack rely on that.
IpAddr wildcard(Family family) {
  return family == Family::V4 ? IpAddr::v4({0, 0, 0, 0}) : IpAddr::v6({});
}

// Byte i is seed + 7 * i, truncated to eight bits: seed 1 gives 1, 8, 15, …, and at i = 37, 260
// wraps to 4. Different seeds or sizes give different contents, so a swapped or truncated datagram
// fails the comparison.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

// Receives into `count` buffers of the largest coalesced size.
class Receiver {
 public:
  // Each buffer holds kMaxCoalescedBytes, so one record can take a whole coalesced run. The
  // default count matches the socket's batch size, so one call can fill every record.
  explicit Receiver(std::size_t count = UdpSocket::kBatchSize)
      : storage_(count, std::vector<std::uint8_t>(kMaxCoalescedBytes)), metas_(count) {
    // buffers_ views the heap storage of each inner vector. storage_ keeps its size after
    // construction, so these views are built once and reused by every receive.
    for (auto& buffer : storage_) buffers_.emplace_back(buffer);
  }

  // The datagrams of one receive call, split at the stride.
  asio::awaitable<std::vector<std::pair<RecvMeta, std::vector<std::uint8_t>>>> receive(
      DatagramSocket& socket) {
    // The views and records are reused on every call, so each call overwrites what the previous
    // one wrote into storage_ and metas_.
    std::span<const std::span<std::uint8_t>> buffers(buffers_);
    std::span<RecvMeta> metas(metas_);
    std::vector<std::pair<RecvMeta, std::vector<std::uint8_t>>> out;
    // bounded wraps the call. If its outer result is empty, the list comes back empty without
    // failing the test here, and receive_n stops on that. A socket error inside it is a test
    // failure.
    auto got = co_await bounded(socket.recv(buffers, metas));
    if (!got) co_return out;
    if (!*got) {
      ADD_FAILURE() << got->error().to_string();
      co_return out;
    }
    // Records the number of records filled, which is the number of buffers used, before they are
    // split into datagrams. receive_n folds this into max_count_.
    last_count_ = **got;
    for (std::size_t i = 0; i < **got; ++i) {
      const RecvMeta& meta = metas_[i];
      // Cuts a record at each stride. For example, len 2500 and stride 1000 give pieces at 0, 1000
      // and 2000, of 1000, 1000 and 500 bytes. Each piece carries a copy of the whole record's
      // meta, including its len and stride.
      for (std::size_t at = 0; at < meta.len; at += meta.stride) {
        const std::size_t size = std::min(meta.stride, meta.len - at);
        // The bytes are copied out because the next call reuses storage_.
        out.emplace_back(meta, std::vector<std::uint8_t>(storage_[i].begin() + at,
                                                         storage_[i].begin() + at + size));
      }
    }
    co_return out;
  }

  // Receives until `count` datagrams have come.
  asio::awaitable<std::vector<std::pair<RecvMeta, std::vector<std::uint8_t>>>> receive_n(
      DatagramSocket& socket, std::size_t count) {
    // Returns at least `count` datagrams when all calls succeed. It may return more, if the last
    // call brought more than were still needed, or fewer, if a call came back empty. Callers check
    // the size.
    std::vector<std::pair<RecvMeta, std::vector<std::uint8_t>>> all;
    while (all.size() < count) {
      auto part = co_await receive(socket);
      // An empty part means the wait ended without data or with an error. Stopping here keeps the
      // loop from spinning on a socket that gives nothing.
      if (part.empty()) break;
      for (auto& entry : part) all.push_back(std::move(entry));
      max_count_ = std::max(max_count_, last_count_);
    }
    co_return all;
  }

  // The largest number of records a single call filled, across all receive_n calls. A plain
  // receive leaves it unchanged.
  std::size_t max_count() const { return max_count_; }

 private:
  std::vector<std::vector<std::uint8_t>> storage_;
  std::vector<std::span<std::uint8_t>> buffers_;
  std::vector<RecvMeta> metas_;
  std::size_t last_count_ = 0;
  std::size_t max_count_ = 0;
};

// Returns the number of transmits the socket took from a batch of one, or its error.
asio::awaitable<Result<std::size_t, IoError>> send_one(DatagramSocket& socket,
                                                       const Transmit& transmit) {
  // A one-element span over the caller's transmit. The reference must outlive the await, which
  // holds when the caller awaits the result in the same expression.
  std::span<const Transmit> batch(&transmit, 1);
  co_return co_await socket.send(batch);
}

// Sends the whole batch, failing the test on any error.
asio::awaitable<void> send_all(DatagramSocket& socket, std::span<const Transmit> batch) {
  // send may take only a prefix of the batch, so the loop advances past what was taken and calls
  // again.
  while (!batch.empty()) {
    auto sent = co_await socket.send(batch);
    if (!sent) {
      ADD_FAILURE() << sent.error().to_string();
      co_return;
    }
    // A result of zero would loop forever, and one above the remaining size would overrun the
    // span, so both bounds are checked before advancing.
    EXPECT_GE(*sent, 1u);
    EXPECT_LE(*sent, batch.size());
    batch = batch.subspan(*sent);
  }
}

// The sequence numbers at the head of the next `total` datagrams.
asio::awaitable<std::vector<std::uint32_t>> read_sequences(DatagramSocket& socket,
                                                           std::uint32_t total) {
  // Receives the next `total` datagrams and reads the first four bytes of each in host byte order,
  // the same way LargeBatchesAreAccountedUnderBackpressure writes them. The result is shorter than
  // `total` if receiving stopped early.
  Receiver receiver;
  std::vector<std::uint32_t> seen;
  auto got = co_await receiver.receive_n(socket, total);
  for (const auto& [meta, bytes] : got) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data(), sizeof(value));
    seen.push_back(value);
  }
  co_return seen;
}

// Each test runs once per Family. GetParam chooses the loopback address the sockets bind to.
class UdpSocketTest : public ::testing::TestWithParam<Family> {
 protected:
  // A socket on the loopback of the test's family, or null (the test then
  // skips) when the family is missing here.
  std::unique_ptr<UdpSocket> open(const asio::any_io_executor& executor,
                                  UdpSocketConfig config = {}) {
    // Only a config that leaves bind_addr at its default is moved onto the family's loopback. Port
    // 0 lets the system choose a free port. Tests that set their own address keep it.
    if (config.bind_addr == SocketAddr()) config.bind_addr = SocketAddr(loopback(GetParam()), 0);
    auto socket = UdpSocket::bind(executor, config);
    if (!socket) {
      // A failed IPv6 bind returns null without failing. The test body then returns early, as
      // SetUp already skips where ::1 is missing. A failed IPv4 bind is a test failure.
      if (GetParam() == Family::V6) return nullptr;
      ADD_FAILURE() << socket.error().to_string();
      return nullptr;
    }
    return std::move(*socket);
  }

  // Probes ::1 with a throwaway runtime and socket, both destroyed at the end of this block,
  // before the test's own runtime starts. GTEST_SKIP here skips the test body.
  void SetUp() override {
    if (GetParam() == Family::V6) {
      auto runtime = Runtime::build(1);
      ASSERT_TRUE(runtime);
      UdpSocketConfig config;
      config.bind_addr = SocketAddr(loopback(Family::V6), 0);
      if (!UdpSocket::bind(runtime->executor(), config)) GTEST_SKIP() << "no ::1 here";
    }
  }

  // Calls value() on local_addr, so this assumes the socket knows its address, which every socket
  // bound here is expected to.
  SocketAddr addr_of(const UdpSocket& socket) { return socket.local_addr().value(); }
};

TEST_P(UdpSocketTest, BindsWithItsFeatures) {
  run_async([this]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto socket = open(executor);
    if (!socket) co_return;
    const SocketAddr local = addr_of(*socket);
    EXPECT_EQ(local.ip(), loopback(GetParam()));
    // A nonzero port shows that the system replaced the requested port 0.
    EXPECT_NE(local.port(), 0);
    EXPECT_FALSE(socket->may_fragment());
    EXPECT_EQ(socket->max_transmit_segments(), UdpSocket::kMaxSegments);
    EXPECT_EQ(socket->max_gro_segments(), UdpSocket::kMaxSegments);

    // With both offloads turned off, the socket reports a single segment each way instead of
    // kMaxSegments.
    UdpSocketConfig plain;
    plain.allow_gso = false;
    plain.allow_gro = false;
    auto other = open(executor, plain);
    if (!other) co_return;
    EXPECT_EQ(other->max_transmit_segments(), 1u);
    EXPECT_EQ(other->max_gro_segments(), 1u);

    // The same port twice is refused with the system's reason.
    UdpSocketConfig taken;
    // Rebinding the exact address and port of a live socket must fail, with the AddrInUse kind.
    taken.bind_addr = local;
    auto again = UdpSocket::bind(executor, taken);
    if (again) co_return ADD_FAILURE() << "bound a port in use";
    EXPECT_EQ(again.error().kind(), IoErrorKind::AddrInUse);
  }());
}

// Checks that one datagram arrives whole with its source and the local address it reached. The
// reply then goes to that reported source, which shows the source can be used as a destination.
TEST_P(UdpSocketTest, DatagramsBothWaysWithSourceAndLocalDestination) {
  run_async([this]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto a = open(executor);
    auto b = open(executor);
    if (!a || !b) co_return;
    Receiver receiver;
    const auto hello = pattern(100, 1);
    const auto reply = pattern(1, 2);
    const Transmit to_b{addr_of(*b), std::nullopt, EcnCodepoint::NotEct, 0, hello};
    auto sent = co_await send_one(*a, to_b);
    EXPECT_TRUE(sent && *sent == 1);
    auto got = co_await receiver.receive(*b);
    if (got.size() != 1) co_return ADD_FAILURE() << "expected one datagram";
    EXPECT_EQ(got[0].second, hello);
    EXPECT_EQ(got[0].first.source, addr_of(*a));
    EXPECT_EQ(got[0].first.destination, loopback(GetParam()));
    // For an uncoalesced datagram, len and stride are both its size, 100 here.
    EXPECT_EQ(got[0].first.len, 100u);
    EXPECT_EQ(got[0].first.stride, 100u);

    const Transmit to_a{got[0].first.source, std::nullopt, EcnCodepoint::NotEct, 0, reply};
    sent = co_await send_one(*b, to_a);
    EXPECT_TRUE(sent && *sent == 1);
    auto back = co_await receiver.receive(*a);
    if (back.size() != 1) co_return ADD_FAILURE() << "expected one reply";
    EXPECT_EQ(back[0].second, reply);
    EXPECT_EQ(back[0].first.source, addr_of(*b));
  }());
}

// try_recv never waits: on an empty socket it returns zero, not an error. After readable()
// completes it takes the queued datagram, and then returns zero again once the socket is drained.
TEST_P(UdpSocketTest, TryRecvTakesOnlyWhatIsThere) {
  run_async([this]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto a = open(executor);
    auto b = open(executor);
    if (!a || !b) co_return;
    std::vector<std::uint8_t> storage(kMaxCoalescedBytes);
    const std::array<std::span<std::uint8_t>, 1> buffers = {std::span<std::uint8_t>(storage)};
    std::array<RecvMeta, 1> metas;
    auto nothing = b->try_recv(buffers, metas);
    EXPECT_TRUE(nothing && *nothing == 0);

    const auto hello = pattern(300, 5);
    auto sent = co_await send_one(*a, Transmit{addr_of(*b), std::nullopt, EcnCodepoint::NotEct, 0, hello});
    EXPECT_TRUE(sent && *sent == 1);
    auto ready = co_await bounded(b->readable());
    // Two layers: the outer one comes from bounded, and the inner one is the readiness result.
    EXPECT_TRUE(ready && ready->has_value());
    auto got = b->try_recv(buffers, metas);
    if (!got || *got != 1) co_return ADD_FAILURE() << "expected the datagram";
    EXPECT_EQ(metas[0].source, addr_of(*a));
    EXPECT_EQ(std::vector<std::uint8_t>(storage.begin(), storage.begin() + metas[0].len), hello);
    auto drained = b->try_recv(buffers, metas);
    EXPECT_TRUE(drained && *drained == 0);
  }());
}

// try_send takes a transmit whole or reports an error.
TEST_P(UdpSocketTest, TrySendSendsWholeTransmitsOrRefusesThem) {
  run_async([this]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto a = open(executor);
    auto b = open(executor);
    if (!a || !b) co_return;
    // Three datagrams in one transmit arrive as three.
    const auto payload = pattern(2500, 3);
    // 2500 bytes with a segment size of 1000 make three datagrams, of 1000, 1000 and 500 bytes,
    // which is why receive_n waits for 3.
    const Transmit to_b{addr_of(*b), std::nullopt, EcnCodepoint::NotEct, 1000, payload};
    auto sent = a->try_send(to_b);
    EXPECT_TRUE(sent && *sent);
    Receiver receiver;
    auto got = co_await receiver.receive_n(*b, 3);
    EXPECT_EQ(got.size(), 3u);
    // A destination of the other family is refused, not skipped.
    const SocketAddr other = GetParam() == Family::V4 ? SocketAddr(loopback(Family::V6), 9)
                                                      : SocketAddr(loopback(Family::V4), 9);
    // The socket is bound to one family's loopback, so a destination of the other family is
    // refused with InvalidInput.
    auto refused = a->try_send(Transmit{other, std::nullopt, EcnCodepoint::NotEct, 0, payload});
    EXPECT_TRUE(!refused && refused.error().kind() == IoErrorKind::InvalidInput);
  }());
}

// Sends go to c, b and then c again. Each time, first_readable must return the index in `watched`
// of the socket that got the datagram.
TEST_P(UdpSocketTest, FirstReadableNamesTheSocketWithData) {
  run_async([this]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto a = open(executor);
    auto b = open(executor);
    auto c = open(executor);
    if (!a || !b || !c) co_return;
    const std::array<UdpSocket*, 2> watched = {b.get(), c.get()};
    std::vector<std::uint8_t> storage(kMaxCoalescedBytes);
    const std::array<std::span<std::uint8_t>, 1> buffers = {std::span<std::uint8_t>(storage)};
    std::array<RecvMeta, 1> metas;
    const auto hello = pattern(10, 9);
    // Twice, so the wait withdrawn from one socket does not spoil its next.
    for (UdpSocket* target : {c.get(), b.get(), c.get()}) {
      auto sent = co_await send_one(*a, Transmit{addr_of(*target), std::nullopt, EcnCodepoint::NotEct, 0, hello});
      EXPECT_TRUE(sent && *sent == 1);
      auto first = co_await bounded(UdpSocket::first_readable(watched));
      if (!first || !*first) co_return ADD_FAILURE() << "no socket became readable";
      // The result is an index into the span passed in, so it is mapped back through watched.
      EXPECT_EQ(watched[**first], target);
      // Draining the target here keeps it from reporting readable on the next round, when the
      // datagram goes elsewhere.
      auto got = target->try_recv(buffers, metas);
      EXPECT_TRUE(got && *got == 1);
    }
    // An empty list of sockets is refused with InvalidInput rather than waiting.
    auto none = co_await UdpSocket::first_readable({});
    EXPECT_TRUE(!none && none.error().kind() == IoErrorKind::InvalidInput);
  }());
}

// Each of the four codepoints is sent in both directions and must be received unchanged. NotEct
// comes after the marked codepoints, so a mark left over from an earlier send would show.
TEST_P(UdpSocketTest, EcnCodepointsSurviveBothWays) {
  run_async([this]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto a = open(executor);
    auto b = open(executor);
    if (!a || !b) co_return;
    Receiver receiver;
    const auto data = pattern(64, 3);
    for (auto ecn : {EcnCodepoint::Ect0, EcnCodepoint::Ect1, EcnCodepoint::Ce, EcnCodepoint::NotEct}) {
      for (auto* pair : {&a, &b}) {
        UdpSocket& from = **pair;
        // `pair` points at a or b, and `to` is the other socket.
        UdpSocket& to = pair == &a ? *b : *a;
        const Transmit transmit{addr_of(to), std::nullopt, ecn, 0, data};
        auto sent = co_await send_one(from, transmit);
        EXPECT_TRUE(sent && *sent == 1);
        auto got = co_await receiver.receive(to);
        if (got.size() != 1) co_return ADD_FAILURE() << "expected one datagram";
        EXPECT_EQ(got[0].first.ecn, ecn) << static_cast<int>(ecn);
      }
    }
  }());
}

// With and without offload on either side: the datagrams and their order
// are the same, coalesced or not.
struct SegmentCase {
  // The label SCOPED_TRACE prints for this case.
  const char* name;
  // Sets allow_gso on the sending socket.
  bool sender_gso;
  // Sets allow_gro on the receiving socket.
  bool receiver_gro;
};

TEST_P(UdpSocketTest, SegmentedTransmitArrivesAsItsDatagrams) {
  const SegmentCase cases[] = {
      {"gso+gro", true, true},
      {"gso", true, false},
      {"one-by-one+gro", false, true},
      {"one-by-one", false, false},
  };
  // Each case runs in its own runtime with fresh sockets, so the offload settings of one case
  // cannot carry over to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_async([this, c]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      UdpSocketConfig send_config;
      send_config.allow_gso = c.sender_gso;
      UdpSocketConfig recv_config;
      recv_config.allow_gro = c.receiver_gro;
      auto a = open(executor, send_config);
      auto b = open(executor, recv_config);
      if (!a || !b) co_return;
      constexpr std::size_t kSegment = 1200;
      constexpr std::size_t kCount = 10;
      // Nine full segments of 1200 bytes plus a 500-byte tail make 11300 bytes. The tail rounds
      // the count up to kCount, 10.
      const auto contents = pattern(kSegment * (kCount - 1) + 500, 9);
      const Transmit transmit{addr_of(*b), std::nullopt, EcnCodepoint::Ect0, kSegment, contents};
      EXPECT_EQ(transmit.segments(), kCount);
      auto sent = co_await send_one(*a, transmit);
      EXPECT_TRUE(sent && *sent == 1);

      Receiver receiver;
      auto got = co_await receiver.receive_n(*b, kCount);
      EXPECT_EQ(got.size(), kCount);
      std::vector<std::uint8_t> joined;
      bool coalesced = false;
      for (std::size_t i = 0; i < got.size(); ++i) {
        const auto& [meta, bytes] = got[i];
        EXPECT_EQ(bytes.size(), i + 1 == kCount ? 500u : kSegment);
        EXPECT_EQ(meta.ecn, EcnCodepoint::Ect0);
        EXPECT_EQ(meta.source, addr_of(*a));
        // Any record whose len exceeds its stride was merged by the receiver. Without GRO no
        // record may be, and with GRO merging is allowed but not required.
        coalesced = coalesced || meta.len > meta.stride;
        joined.insert(joined.end(), bytes.begin(), bytes.end());
      }
      EXPECT_EQ(joined, contents);
      if (!c.receiver_gro) {
        EXPECT_FALSE(coalesced);
      }
      // datagrams_sent counts segments, not transmits: one transmit here adds ten.
      EXPECT_EQ(a->stats().datagrams_sent, kCount);
      EXPECT_EQ(b->stats().datagrams_received, kCount);
    }());
  }
}

// b has GRO off, so each datagram takes its own record. A single call filling more than one record
// therefore shows that the socket receives a batch.
TEST_P(UdpSocketTest, ReceivesManyDatagramsPerCall) {
  run_async([this]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    UdpSocketConfig no_gro;
    no_gro.allow_gro = false;
    auto a = open(executor);
    auto b = open(executor, no_gro);
    if (!a || !b) co_return;
    constexpr std::size_t kCount = 40;
    std::vector<std::vector<std::uint8_t>> payloads;
    std::vector<Transmit> batch;
    // Sizes 100 to 139 and seeds 0 to 39 make every payload distinct, so the order check below is
    // meaningful.
    for (std::size_t i = 0; i < kCount; ++i) payloads.push_back(pattern(100 + i, static_cast<std::uint8_t>(i)));
    for (const auto& payload : payloads) {
      batch.push_back(Transmit{addr_of(*b), std::nullopt, EcnCodepoint::NotEct, 0, payload});
    }
    std::span<const Transmit> all(batch);
    co_await send_all(*a, all);
    Receiver receiver;
    auto got = co_await receiver.receive_n(*b, kCount);
    EXPECT_EQ(got.size(), kCount);
    for (std::size_t i = 0; i < std::min(got.size(), kCount); ++i) EXPECT_EQ(got[i].second, payloads[i]);
    // Everything was queued before the first call: one call takes many.
    EXPECT_GT(receiver.max_count(), 1u);
  }());
}

// A sender whose batches span many system calls and whose send buffer is as
// small as the kernel allows: every transmit is counted once, and the
// receiver sees every datagram exactly once, in order.
TEST_P(UdpSocketTest, LargeBatchesAreAccountedUnderBackpressure) {
  // Runs once with GSO and once sending segment by segment, each case in a fresh runtime.
  for (bool gso : {true, false}) {
    SCOPED_TRACE(gso ? "gso" : "one-by-one");
    run_async([this, gso]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      UdpSocketConfig send_config;
      // The smallest request. The header comment says the kernel raises it to its minimum, so
      // sends fill the buffer quickly and have to wait.
      send_config.send_buffer_size = 1;
      send_config.allow_gso = gso;
      auto a = open(executor, send_config);
      auto b = open(executor);
      if (!a || !b) co_return;
      constexpr std::size_t kTransmits = 600;
      constexpr std::size_t kSegment = 1000;
      // Every third transmit carries four datagrams; each datagram starts
      // with its sequence number.
      std::vector<std::vector<std::uint8_t>> payloads;
      std::vector<Transmit> batch;
      std::uint32_t sequence = 0;
      for (std::size_t i = 0; i < kTransmits; ++i) {
        // Transmits 0, 3, 6, … carry four 1000-byte segments, and the rest carry one 1000-byte
        // datagram. That is 200 × 4 + 400 = 1200 datagrams, numbered 0 to 1199.
        const std::size_t segments = i % 3 == 0 ? 4 : 1;
        std::vector<std::uint8_t> payload(segments * kSegment, static_cast<std::uint8_t>(i));
        for (std::size_t s = 0; s < segments; ++s) {
          // The sequence number overwrites the first four bytes of each segment. read_sequences
          // reads it back in the same byte order.
          std::memcpy(payload.data() + s * kSegment, &sequence, sizeof(sequence));
          ++sequence;
        }
        payloads.push_back(std::move(payload));
      }
      for (std::size_t i = 0; i < kTransmits; ++i) {
        batch.push_back(Transmit{addr_of(*b), std::nullopt, EcnCodepoint::NotEct,
                                 i % 3 == 0 ? kSegment : 0, payloads[i]});
      }
      const std::uint32_t total = sequence;

      // The reader is spawned before sending so it drains b while the sender waits on its full
      // buffer. The test joins it after the last send.
      auto reader = spawn(executor, read_sequences(*b, total));

      std::size_t accounted = 0;
      std::span<const Transmit> rest(batch);
      while (!rest.empty()) {
        auto sent = co_await a->send(rest);
        if (!sent) co_return ADD_FAILURE() << sent.error().to_string();
        accounted += *sent;
        rest = rest.subspan(*sent);
      }
      // The counts from all send calls must add up to exactly the number of transmits. This shows
      // no transmit is counted twice or skipped across partial batches.
      EXPECT_EQ(accounted, kTransmits);
      auto seen = co_await reader.join();
      if (!seen) co_return ADD_FAILURE() << seen.error().to_string();
      EXPECT_EQ(seen->size(), total);
      // min guards the indexing when fewer datagrams than expected arrived. The size check above
      // already reports that case.
      for (std::uint32_t i = 0; i < std::min<std::uint32_t>(total, seen->size()); ++i) EXPECT_EQ((*seen)[i], i);
      EXPECT_EQ(a->stats().datagrams_sent, total);
    }());
  }
}

// A transmit the kernel or the socket refuses is reported when it reaches
// the head of the batch; the ones before it count as sent, the ones after
// are sent by the next call.
TEST_P(UdpSocketTest, RefusedTransmitIsReportedNotSkipped) {
  run_async([this]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto a = open(executor);
    auto b = open(executor);
    if (!a || !b) co_return;
    const auto small = pattern(10, 4);
    // 70000 bytes exceed what one UDP datagram can carry, since UDP's length field is 16 bits. The
    // resulting error kind depends on the system, so it is listed as Other and not compared at
    // 711.
    const auto huge = pattern(70000, 5);
    std::array<std::uint8_t, 16> v6_bytes{};
    v6_bytes[15] = 1;
    const SocketAddr wrong_family = GetParam() == Family::V4 ? SocketAddr(IpAddr::v6(v6_bytes), 9)
                                                             : SocketAddr(IpAddr::v4({127, 0, 0, 1}), 9);
    struct Case {
      const char* name;
      Transmit bad;
      IoErrorKind kind;
    };
    std::vector<Case> cases = {
        {"too large", Transmit{addr_of(*b), std::nullopt, EcnCodepoint::NotEct, 0, huge}, IoErrorKind::Other},
    };
    // An IPv4 destination on an IPv6-only socket, or the other way round.
    cases.push_back({"wrong family",
                     Transmit{wrong_family, std::nullopt, EcnCodepoint::NotEct, 0, small},
                     IoErrorKind::InvalidInput});
    Receiver receiver;
    for (const auto& c : cases) {
      const Transmit good{addr_of(*b), std::nullopt, EcnCodepoint::NotEct, 0, small};
      // The refused transmit sits between two good ones. The first call must stop after the first
      // transmit, the second must report the bad one at the head, and after skipping it the third
      // must send the last one.
      const std::array<Transmit, 3> batch{good, c.bad, good};
      std::span<const Transmit> rest(batch);
      auto first = co_await a->send(rest);
      EXPECT_TRUE(first && *first == 1) << c.name;
      rest = rest.subspan(1);
      auto second = co_await a->send(rest);
      // A success here means the bad transmit was sent or counted instead of being reported. The
      // test stops, because the later subspans would misalign.
      if (second) co_return ADD_FAILURE() << c.name << ": the refused transmit was not reported";
      if (c.kind != IoErrorKind::Other) {
        EXPECT_EQ(second.error().kind(), c.kind) << c.name;
      }
      rest = rest.subspan(1);
      auto third = co_await a->send(rest);
      EXPECT_TRUE(third && *third == 1) << c.name;
      // Only the two good transmits arrive, so exactly two datagrams are expected per case.
      auto got = co_await receiver.receive_n(*b, 2);
      EXPECT_EQ(got.size(), 2u) << c.name;
    }
  }());
}

// ICMP port-unreachable reports about datagrams sent to a closed port wait
// on the socket; later sends and receives still work and the reports are
// counted.
TEST_P(UdpSocketTest, IcmpReportsDoNotBreakTheSocket) {
  run_async([this]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto a = open(executor);
    auto b = open(executor);
    auto closed = open(executor);
    if (!a || !b || !closed) co_return;
    // The address is taken while `closed` is still bound. Resetting the socket leaves that port
    // with no socket, so datagrams sent there draw port-unreachable reports.
    const SocketAddr nowhere = addr_of(*closed);
    closed.reset();
    const auto data = pattern(20, 6);
    Receiver receiver;
    for (int round = 0; round < 3; ++round) {
      const Transmit lost{nowhere, std::nullopt, EcnCodepoint::NotEct, 0, data};
      auto sent = co_await send_one(*a, lost);
      EXPECT_TRUE(sent) << (sent ? "" : sent.error().to_string());
      const Transmit to_a{addr_of(*a), std::nullopt, EcnCodepoint::NotEct, 0, data};
      sent = co_await send_one(*b, to_a);
      EXPECT_TRUE(sent);
      // a receives after sending to the closed port, so this receive must get past any report
      // waiting on the socket and still deliver b's datagram.
      auto got = co_await receiver.receive(*a);
      EXPECT_EQ(got.size(), 1u);
      const Transmit to_b{addr_of(*b), std::nullopt, EcnCodepoint::NotEct, 0, data};
      sent = co_await send_one(*a, to_b);
      EXPECT_TRUE(sent) << (sent ? "" : sent.error().to_string());
      got = co_await receiver.receive(*b);
      EXPECT_EQ(got.size(), 1u);
    }
    // Only at least one report is required across the three rounds, not one per round.
    EXPECT_GE(a->stats().icmp_errors, 1u);
  }());
}

// The name generator makes the test names end in V4 or V6 instead of a number.
INSTANTIATE_TEST_SUITE_P(Families, UdpSocketTest, ::testing::Values(Family::V4, Family::V6),
                         [](const auto& info) { return info.param == Family::V4 ? "V4" : "V6"; });

// A socket on the wildcard address learns the local address each datagram
// was sent to, and can choose the source of what it sends. IPv4 has the whole
// 127/8 on loopback, so the addresses differ from the default ones.
TEST(UdpSocketPacketInfo, SourceAndDestinationOnAWildcardSocket) {
  // Both sockets are bound to the IPv4 wildcard, so each can be reached on any 127/8 address.
  // Packet info carries the chosen source and the reached destination.
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    UdpSocketConfig any;
    any.bind_addr = SocketAddr(wildcard(Family::V4), 0);
    auto a = UdpSocket::bind(executor, any);
    auto b = UdpSocket::bind(executor, any);
    if (!a || !b) co_return ADD_FAILURE() << "bind failed";
    const IpAddr second = IpAddr::v4({127, 0, 0, 2});
    const IpAddr third = IpAddr::v4({127, 0, 0, 3});
    const auto data = pattern(30, 7);
    const Transmit transmit{SocketAddr(third, (*b)->local_addr()->port()), second,
                            EcnCodepoint::Ect1, 0, data};
    auto sent = co_await send_one(**a, transmit);
    EXPECT_TRUE(sent && *sent == 1);
    Receiver receiver;
    auto got = co_await receiver.receive(**b);
    if (got.size() != 1) co_return ADD_FAILURE() << "expected one datagram";
    // b must see the chosen source with a's port, not the wildcard or 127.0.0.1.
    EXPECT_EQ(got[0].first.source, SocketAddr(second, (*a)->local_addr()->port()));
    EXPECT_EQ(got[0].first.destination, third);
    EXPECT_EQ(got[0].first.ecn, EcnCodepoint::Ect1);
  }());
}

// A dual-stack IPv6 socket talks to IPv4 peers under their plain IPv4
// addresses, with ECN and packet info intact.
TEST(UdpSocketDualStack, Ipv4PeersKeepPlainAddresses) {
  UdpSocketConfig dual;
  dual.bind_addr = SocketAddr(wildcard(Family::V6), 0);
  // v6_only off makes the IPv6 wildcard socket accept IPv4 traffic too.
  dual.v6_only = false;
  {
    auto runtime = Runtime::build(1);
    ASSERT_TRUE(runtime);
    // The probe runs in its own scope, so its runtime and socket are gone before run_async.
    // GTEST_SKIP skips the test where the dual-stack bind fails.
    if (!UdpSocket::bind(runtime->executor(), dual)) GTEST_SKIP() << "no IPv6 here";
  }
  run_async([dual]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto a = UdpSocket::bind(executor, dual);
    if (!a) co_return ADD_FAILURE() << a.error().to_string();
    UdpSocketConfig v4;
    v4.bind_addr = SocketAddr(loopback(Family::V4), 0);
    auto b = UdpSocket::bind(executor, v4);
    if (!b) co_return ADD_FAILURE() << b.error().to_string();
    const SocketAddr a_v4(loopback(Family::V4), (*a)->local_addr()->port());
    const auto data = pattern(50, 8);
    Receiver receiver;

    const Transmit to_a{a_v4, std::nullopt, EcnCodepoint::Ce, 0, data};
    auto sent = co_await send_one(**b, to_a);
    EXPECT_TRUE(sent && *sent == 1);
    auto got = co_await receiver.receive(**a);
    if (got.size() != 1) co_return ADD_FAILURE() << "expected one datagram";
    // The source must equal b's plain IPv4 address exactly, not an IPv6 form of it.
    EXPECT_EQ(got[0].first.source, *(*b)->local_addr());
    EXPECT_EQ(got[0].first.destination, loopback(Family::V4));
    EXPECT_EQ(got[0].first.ecn, EcnCodepoint::Ce);

    const auto reply_data = pattern(2500, 9);
    const Transmit reply{got[0].first.source, loopback(Family::V4), EcnCodepoint::Ect0, 1000,
                         reply_data};
    sent = co_await send_one(**a, reply);
    EXPECT_TRUE(sent && *sent == 1) << (sent ? "" : sent.error().to_string());
    auto back = co_await receiver.receive_n(**b, 3);
    EXPECT_EQ(back.size(), 3u);
    for (const auto& [meta, bytes] : back) {
      EXPECT_EQ(meta.source, a_v4);
      EXPECT_EQ(meta.ecn, EcnCodepoint::Ect0);
    }
  }());
}

}  // namespace
}  // namespace varn::quic::io
