// Packet numbers and their truncated encoding in packet headers.
//
// Packet numbers run from 0 to 2^62-1 in each number space. A header carries
// only the low 1 to 4 bytes. The sender picks the length so that the receiver,
// which knows the largest number it has authenticated, can recover the full
// number: the encoding must cover more than twice the distance between the
// number sent and the largest one the peer acknowledged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace varn::quic {

inline constexpr std::uint64_t kMaxPacketNumber = (std::uint64_t{1} << 62) - 1;

// The number of bytes (1 to 4) to encode `packet_number` with, given the
// largest packet number the peer has acknowledged in this space (nullopt
// before any acknowledgment). Precondition: largest_acked < packet_number.
std::size_t packet_number_length(std::uint64_t packet_number,
                                 std::optional<std::uint64_t> largest_acked);

// The low `length` bytes of `packet_number`, as written in the header.
constexpr std::uint64_t truncate_packet_number(std::uint64_t packet_number, std::size_t length) {
  return length >= 8 ? packet_number : packet_number & ((std::uint64_t{1} << (8 * length)) - 1);
}

// Recovers a full packet number from the `truncated` value read from a header
// of `length` bytes (1 to 4), given the largest packet number successfully
// processed in this space (nullopt when none has been). Picks the candidate
// closest to the next expected number and never leaves [0, 2^62).
std::uint64_t decode_packet_number(std::optional<std::uint64_t> largest_processed,
                                   std::uint64_t truncated, std::size_t length);

}  // namespace varn::quic
