#include "quic/packet_number.hpp"

namespace varn::quic {

std::size_t packet_number_length(std::uint64_t packet_number,
                                 std::optional<std::uint64_t> largest_acked) {
  // Packets from the largest acknowledged one (exclusive) up to this one.
  std::uint64_t unacked = largest_acked ? packet_number - *largest_acked : packet_number + 1;
  if (unacked == 0 || unacked > kMaxPacketNumber) unacked = 1;  // precondition broken; stay sane
  // The encoding must represent twice that range: unacked < 2^(8n - 1).
  for (std::size_t length = 1; length < 4; ++length) {
    if (unacked < (std::uint64_t{1} << (8 * length - 1))) return length;
  }
  return 4;
}

std::uint64_t decode_packet_number(std::optional<std::uint64_t> largest_processed,
                                   std::uint64_t truncated, std::size_t length) {
  const std::uint64_t expected = largest_processed ? *largest_processed + 1 : 0;
  const std::uint64_t window = std::uint64_t{1} << (8 * length);
  const std::uint64_t half_window = window / 2;
  const std::uint64_t mask = window - 1;
  const std::uint64_t candidate = (expected & ~mask) | (truncated & mask);
  // Written without subtractions that could wrap: candidate <= expected - half_window.
  if (candidate + half_window <= expected && candidate < (std::uint64_t{1} << 62) - window) {
    return candidate + window;
  }
  if (candidate > expected + half_window && candidate >= window) return candidate - window;
  return candidate;
}

}  // namespace varn::quic
