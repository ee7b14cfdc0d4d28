// Randomized transfers: 1 MiB streams cut into random writes and random
// packet sizes, over a path that loses, delays, reorders and duplicates
// packets and declares some delivered packets lost. The receiver must get
// the exact bytes, and both sides must end holding no stream memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "quic/streams/stream_map.hpp"
#include "tests/quic/stream_harness.hpp"

namespace varn::quic {
namespace {

using test::build_packet;
using test::deliver;
using test::Packet;

// Each direction carries 1 MiB.
constexpr std::size_t kStreamSize = 1 << 20;

// Computes a 64-bit FNV-1a hash folded over a running value. Hashing received pieces one after
// another gives the same result as hashing the sender's whole buffer, so reads of any size can be
// checked.
std::uint64_t fnv1a(std::uint64_t h, ByteSpan bytes) {
  for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ULL;
  return h;
}
constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ULL;

// One endpoint: its map, what it sends, and what it has received.
struct Side {
  StreamMap& map;
  std::vector<std::uint8_t> out;  // empty: this side only reads
  bool reads = true;
  // Counts the bytes of `out` the map has accepted; a write may take fewer than offered under
  // backpressure.
  std::size_t written = 0;
  bool fin_written = false;
  // Holds the running hash and byte count of what was read, and whether the FIN was read.
  std::uint64_t in_hash = kFnvBasis;
  std::size_t in_bytes = 0;
  bool in_fin = false;
};

struct Config {
  std::uint64_t seed;
  bool bidirectional;
  bool small_windows;
};

// Seed 101, bidirectional with small windows, is named "bidi_small_windows_101".
std::string name_of(const ::testing::TestParamInfo<Config>& info) {
  return std::string(info.param.bidirectional ? "bidi" : "uni") +
         (info.param.small_windows ? "_small_windows_" : "_defaults_") +
         std::to_string(info.param.seed);
}

class TransferTest : public ::testing::TestWithParam<Config> {};

TEST_P(TransferTest, DeliversExactBytesAndReleasesAllMemory) {
  const Config& cfg = GetParam();
  // All randomness comes from one engine seeded by the config, so a failing seed replays the same
  // run.
  std::mt19937_64 rng(cfg.seed);
  auto uniform = [&](std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
  };
  auto chance = [&](double p) { return std::bernoulli_distribution(p)(rng); };

  StreamConfig sc;
  // Small windows, send buffer and chunks force flow control and backpressure far below the 1 MiB
  // stream size. Fields not set keep StreamConfig's defaults.
  if (cfg.small_windows) {
    sc.stream_receive_window = 64 * 1024;
    sc.max_stream_receive_window = 256 * 1024;
    sc.connection_receive_window = 96 * 1024;
    sc.max_connection_receive_window = 512 * 1024;
    sc.send_window = 100'000;
    sc.chunk_size = 4096;
  }
  test::StreamPair pair(sc, sc);

  auto make_data = [&] {
    std::vector<std::uint8_t> d(kStreamSize);
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    return d;
  };
  // The client reads only in bidirectional runs. The server always reads, and has data of its own
  // only when bidirectional.
  Side client{pair.client, make_data(), cfg.bidirectional};
  Side server{pair.server, cfg.bidirectional ? make_data() : std::vector<std::uint8_t>{}};
  // The client opens the single stream, and its id is used for every call on both sides.
  const std::uint64_t id =
      *pair.client.open(cfg.bidirectional ? StreamDirection::Bidirectional
                                          : StreamDirection::Unidirectional);

  // Scheduled fates of packets, by virtual millisecond.
  enum class Fate { Deliver, Ack, Lose };
  struct Action {
    Fate fate;
    Side* from;
    Side* to;
    std::shared_ptr<Packet> packet;
  };
  // Actions are keyed by virtual millisecond; equal keys keep insertion order in a multimap.
  std::multimap<std::int64_t, Action> schedule;
  const Duration rtt = Duration::milliseconds(20);

  auto write_some = [&](Side& s) {
    // Skips a side with nothing to send, one whose FIN is already written, or one whose map has no
    // such stream yet.
    if (s.out.empty() || s.fin_written || s.map.find(id) == nullptr) return;
    while (s.written < s.out.size()) {
      // Writes random pieces of 1..20000 bytes, cut to what remains. The piece that reaches the
      // end is written with FIN.
      const std::size_t n = std::min<std::size_t>(uniform(1, 20'000), s.out.size() - s.written);
      const bool last = s.written + n == s.out.size();
      auto r = s.map.write(id, ByteSpan(s.out).subspan(s.written, n), last);
      ASSERT_TRUE(r) << r.error().to_string();
      s.written += *r;
      if (*r < n) return;  // backpressure: wait for Writable
      // fin_written is set only when the whole last piece was accepted. A partial write returned
      // above, so the FIN is retried with the rest.
      if (last) s.fin_written = true;
    }
  };
  auto read_some = [&](Side& s) {
    // Reads are skipped 30% of the time and use a random buffer size, so received data piles up
    // against the windows.
    if (!s.reads || !chance(0.7) || s.in_fin || s.map.find(id) == nullptr) return;
    std::vector<std::uint8_t> buf(uniform(1, 65'536));
    for (int i = 0; i < 4; ++i) {
      auto r = s.map.read(id, buf);
      ASSERT_TRUE(r) << r.error().to_string();
      s.in_hash = fnv1a(s.in_hash, ByteSpan(buf).first(r->bytes));
      s.in_bytes += r->bytes;
      if (r->fin) s.in_fin = true;
      // A zero-byte read means nothing is ready yet.
      if (r->fin || r->bytes == 0) return;
    }
  };
  auto send_some = [&](Side& from, Side& to, std::int64_t now) {
    // Sends 1..6 packets of 60..1500 bytes per tick. An empty packet means the map had nothing to
    // send, which ends the burst.
    const int packets = static_cast<int>(uniform(1, 6));
    for (int i = 0; i < packets; ++i) {
      auto p = std::make_shared<Packet>(
          build_packet(from.map, uniform(60, 1500), Instant() + Duration::milliseconds(now), rtt));
      if (p->empty()) return;
      // 10% are lost outright: the peer never sees them, and the sender learns of the loss 10..40
      // ms later.
      if (chance(0.1)) {
        schedule.insert({now + static_cast<std::int64_t>(uniform(10, 40)),
                         {Fate::Lose, &from, &to, p}});
        continue;
      }
      const auto arrival = now + static_cast<std::int64_t>(uniform(1, 25));
      schedule.insert({arrival, {Fate::Deliver, &from, &to, p}});
      // 5% are delivered a second time at now + 1..60 ms, which may come before the first copy.
      if (chance(0.05)) {
        schedule.insert({now + static_cast<std::int64_t>(uniform(1, 60)),
                         {Fate::Deliver, &from, &to, p}});
      }
      if (chance(0.03)) {  // declared lost, then acknowledged after all
        schedule.insert({arrival + 1, {Fate::Lose, &from, &to, p}});
      }
      // Every packet that arrives is acknowledged 1..15 ms after its scheduled arrival, so a
      // duplicate copy may land after the ack.
      schedule.insert({arrival + static_cast<std::int64_t>(uniform(1, 15)),
                       {Fate::Ack, &from, &to, p}});
    }
  };

  std::int64_t now = 0;
  // One tick is one virtual millisecond; the run gets up to 200,000 ticks.
  for (; now < 200'000; ++now) {
    write_some(client);
    write_some(server);
    send_some(client, server, now);
    send_some(server, client, now);
    // Runs every action due by now. erase returns the next iterator, so each action runs once.
    for (auto it = schedule.begin(); it != schedule.end() && it->first <= now;
         it = schedule.erase(it)) {
      const Action& a = it->second;
      switch (a.fate) {
        case Fate::Deliver: {
          auto r = deliver(a.to->map, *a.packet);
          ASSERT_TRUE(r) << r.error().to_string();
          break;
        }
        case Fate::Ack: test::ack(a.from->map, *a.packet); break;
        case Fate::Lose: test::lose(a.from->map, *a.packet); break;
      }
    }
    read_some(server);
    read_some(client);
    // Events are drained and discarded.
    while (pair.client.poll_event()) {
    }
    while (pair.server.poll_event()) {
    }
    // The run ends when the server has read the FIN, the client has too in bidirectional runs,
    // nothing is scheduled, and both maps hold no streams.
    const bool received = server.in_fin && (server.out.empty() || client.in_fin);
    if (received && schedule.empty() && pair.client.stream_count() == 0 &&
        pair.server.stream_count() == 0) {
      break;
    }
  }
  ASSERT_LT(now, 200'000) << "the transfer did not finish";

  // Both byte count and hash must match what the sender wrote.
  std::uint64_t want = fnv1a(kFnvBasis, client.out);
  EXPECT_EQ(server.in_bytes, kStreamSize);
  EXPECT_EQ(server.in_hash, want);
  if (cfg.bidirectional) {
    EXPECT_EQ(client.in_bytes, kStreamSize);
    EXPECT_EQ(client.in_hash, fnv1a(kFnvBasis, server.out));
  }
  // Zero chunks in use and zero send_buffered on both sides means no stream memory is left.
  EXPECT_EQ(pair.client.pool().in_use(), 0u);
  EXPECT_EQ(pair.server.pool().in_use(), 0u);
  EXPECT_EQ(pair.client.context().send_buffered, 0u);
  EXPECT_EQ(pair.server.context().send_buffered, 0u);
}

// Four seeds for each of the four combinations, 16 runs in all; bidirectional runs use seeds
// 101..104.
std::vector<Config> configs() {
  std::vector<Config> out;
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    out.push_back({seed, false, false});
    out.push_back({seed, false, true});
    out.push_back({seed + 100, true, false});
    out.push_back({seed + 100, true, true});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Seeds, TransferTest, ::testing::ValuesIn(configs()), name_of);

}  // namespace
}  // namespace varn::quic
