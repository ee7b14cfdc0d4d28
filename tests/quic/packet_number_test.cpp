// Packet number truncation and recovery.
#include "quic/packet_number.hpp"

#include <gtest/gtest.h>

namespace varn::quic {
namespace {

struct LengthCase {
  std::uint64_t packet_number;
  std::optional<std::uint64_t> largest_acked;
  std::size_t length;
};

TEST(PacketNumberLength, CoversTwiceTheUnacknowledgedRange) {
  const LengthCase cases[] = {
      // The published examples: 29,519 packets outstanding need 16 bits;
      // 65,611 need 24.
      {0xac5c02, 0xabe8b3, 2},
      {0xace8fe, 0xabe8b3, 3},
      // Before any acknowledgment the whole number counts.
      {0, std::nullopt, 1},
      {126, std::nullopt, 1},
      // 128 outstanding: one byte spans 256 numbers, not more than twice 128.
      {127, std::nullopt, 2},
      {1000, 999, 1},
      {1000 + 127, 1000, 1},
      {1000 + 128, 1000, 2},
      {(1u << 15) - 1 + 10, 10, 2},
      {(1u << 15) + 10, 10, 3},
      {(1u << 23) + 10, 10, 4},
      // Never more than four bytes, even beyond what four bytes can carry.
      {std::uint64_t{1} << 40, 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.packet_number << " acked " << c.largest_acked.value_or(~0ull));
    EXPECT_EQ(packet_number_length(c.packet_number, c.largest_acked), c.length);
  }
}

struct DecodeCase {
  std::optional<std::uint64_t> largest;
  std::uint64_t truncated;
  std::size_t length;
  std::uint64_t expected;
};

TEST(DecodePacketNumber, PicksTheCandidateNearestTheNextExpected) {
  constexpr std::uint64_t kTop = std::uint64_t{1} << 62;
  const DecodeCase cases[] = {
      {0xa82f30ea, 0x9b32, 2, 0xa82f9b32},  // the published example
      {std::nullopt, 0x00, 1, 0},
      {std::nullopt, 0xff, 1, 0xff},  // no wrap below zero
      {0xff, 0x00, 1, 0x100},         // forward across a byte boundary
      {0xff, 0xff, 1, 0xff},          // a duplicate of the largest
      {0xff, 0x7f, 1, 0x17f},         // expected 0x100: 0x17f is within +128
      {0xff, 0x80, 1, 0x180},         // exactly expected + half window: forward
      {0xff, 0x81, 1, 0x81},          // one past it: the older packet
      {0x17f, 0x00, 1, 0x200},        // exactly expected - half window: moves up
      {0x17e, 0x00, 1, 0x100},
      {0xffff, 0x0001, 2, 0x10001},
      {0x12345678, 0x5677, 2, 0x12345677},
      {0xfffffffe, 0x00000000, 4, 0x100000000},
      // Near the top of the space the window may not reach past 2^62-1.
      {kTop - 2, 0x00, 1, kTop - 256},
      {kTop - 2, 0xfe, 1, kTop - 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.largest.value_or(~0ull) << " / " << c.truncated
                                    << " on " << c.length);
    EXPECT_EQ(decode_packet_number(c.largest, c.truncated, c.length), c.expected);
  }
}

TEST(DecodePacketNumber, RecoversWhatTheEncoderTruncated) {
  // Whatever the sender picks, a receiver that has seen at least the largest
  // acknowledged packet recovers the number, even if packets in between are
  // late or lost.
  for (const std::uint64_t acked : {std::uint64_t{0}, std::uint64_t{200}, std::uint64_t{65530},
                                    std::uint64_t{0xfffffff0}, (std::uint64_t{1} << 62) - 70000}) {
    for (std::uint64_t pn = acked + 1; pn < acked + 66000; pn += 7) {
      if (pn >= kMaxPacketNumber) break;
      const std::size_t length = packet_number_length(pn, acked);
      for (const std::uint64_t seen : {acked, (acked + pn) / 2, pn - 1}) {
        ASSERT_EQ(decode_packet_number(seen, truncate_packet_number(pn, length), length), pn)
            << "acked " << acked << " seen " << seen;
      }
    }
  }
}

}  // namespace
}  // namespace varn::quic
