// A connection meets junk, heavy loss and reordering: it drops what it
// cannot read, never crashes, and gets its data through.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "quic/connection/connection.hpp"
#include "tests/quic/conn_harness.hpp"

namespace varn::quic {
namespace {

using test::Pair;

// Linear congruential step that updates the caller's state and returns its top 31 bits, so a fixed
// seed always replays the same sequence.
std::uint64_t next_random(std::uint64_t& state) {
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return state >> 33;
}

TEST(ConnRobustness, JunkDatagramsAreDroppedWithoutHarm) {
  Pair pair;
  ASSERT_TRUE(pair.handshake());
  // Junk is handed to the client as if it arrived from the server on the client's existing path.
  const PathAddress to_client{pair.client_addr, pair.server_addr};
  const ConnectionId dcid = pair.c().local_connection_id();
  std::uint64_t seed = 99;
  struct Case {
    const char* name;
    std::size_t size;
    std::uint8_t first_byte;
    bool with_dcid;
  };
  // Each case fixes the size, the first byte and whether the client's own connection ID follows
  // it; the remaining bytes are seeded random.
  const Case cases[] = {
      {"empty", 0, 0x40, false},
      {"one byte", 1, 0x40, false},
      {"short header, our ID, random body", 200, 0x41, true},
      {"short header, our ID, too short for a sample", 14, 0x40, true},
      {"long header, unknown version", 300, 0xc0, false},
      {"long header, truncated", 7, 0xc3, false},
      {"fixed bit clear", 100, 0x01, true},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 20; ++round) {
      std::vector<std::uint8_t> junk(c.size);
      for (auto& b : junk) b = static_cast<std::uint8_t>(next_random(seed));
      // The empty case keeps no bytes at all, so only non-empty junk gets the chosen first byte.
      if (!junk.empty()) junk[0] = c.first_byte;
      // The ID is copied only when the datagram is longer than one byte plus the ID, leaving at
      // least one random byte after it.
      if (c.with_dcid && junk.size() > 1 + dcid.size()) {
        std::copy(dcid.bytes().begin(), dcid.bytes().end(), junk.begin() + 1);
      }
      // This bypasses the harness filter and goes straight into the client.
      pair.c().handle_datagram(pair.now, to_client, EcnCodepoint::NotEct, junk);
      // Checked after every datagram so a failure names the case that closed the connection.
      ASSERT_FALSE(pair.c().is_closed()) << c.name;
    }
  }
  EXPECT_GT(pair.c().stats().packets_dropped, 0u);
  // Still working.
  auto id = pair.c().open_stream(true);
  ASSERT_TRUE(id);
  ASSERT_TRUE(pair.c().write(*id, std::vector<std::uint8_t>(1000, 1), true));
  ASSERT_TRUE(pair.run_until([&] { return !Pair::events_of<event::StreamFinished>(pair.client_events).empty(); }));
}

TEST(ConnRobustness, HeavyRandomLossAndReorderingStillDeliver) {
  Pair pair;
  std::uint64_t seed = 7;
  pair.filter = [&](test::Datagram& d) {
    // r runs 0 to 99: below 20 the datagram is dropped; 20 to 39 delays it by 5 + r ms, so r = 30
    // arrives 35 ms late.
    const auto r = next_random(seed) % 100;
    if (r < 20) return false;  // 20% loss both ways
    // Another 20% arrive late, behind later datagrams.
    if (r < 40) d.deliver_at = d.deliver_at + Duration::milliseconds(static_cast<std::int64_t>(5 + r));
    return true;
  };
  ASSERT_TRUE(pair.handshake());
  auto id = pair.c().open_stream(true);
  ASSERT_TRUE(id);
  std::vector<std::uint8_t> payload(200'000);
  // The pattern changes across each 256-byte block: i = 257 gives 257 ^ 1 = 256, stored as 0.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
  std::size_t written = 0;
  std::vector<std::uint8_t> got;
  bool fin = false;
  std::vector<std::uint8_t> buffer(65536);
  ASSERT_TRUE(pair.run_until(
      [&] {
        if (written < payload.size()) {
          // Write may accept only part of the rest, so written advances by what was taken.
          auto n = pair.c().write(*id, ByteSpan(payload).subspan(written), true);
          if (n) written += *n;
        }
        while (true) {
          auto r = pair.s().read(*id, buffer);
          if (!r) break;
          // Only the bytes reported by the read are appended, not the whole buffer.
          got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r->bytes));
          if (r->fin) fin = true;
          if (r->bytes == 0 || r->fin) break;
        }
        return fin;
      },
      Duration::seconds(120)));
  EXPECT_TRUE(got == payload);
  EXPECT_FALSE(pair.c().is_closed());
  EXPECT_FALSE(pair.s().is_closed());
}

}  // namespace
}  // namespace varn::quic
