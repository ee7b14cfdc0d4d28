// QUIC variable-length integers.
//
// The two high bits of the first byte give the encoded length (1, 2, 4 or 8
// bytes); the remaining 6, 14, 30 or 62 bits hold the value in network byte
// order. Any value may be written on a longer encoding than it needs (a
// Length field reserved before its value is known, for example), except frame
// types, which must be minimal.
//
// These functions work on raw bytes and never read or write outside the span
// they are given; `WireReader` and `WireWriter` build on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace varn::quic {

// The largest value a variable-length integer can hold: 2^62 - 1.
inline constexpr std::uint64_t kVarintMax = (std::uint64_t{1} << 62) - 1;

// The largest value each encoded length can hold.
constexpr std::uint64_t varint_max_for_length(std::size_t length) {
  switch (length) {
    case 1:
      return 63;
    case 2:
      return 16383;
    case 4:
      return 1073741823;
    case 8:
      return kVarintMax;
    default:
      return 0;
  }
}

// The minimal encoded length of `value`: 1, 2, 4 or 8; 0 when `value` exceeds
// kVarintMax.
constexpr std::size_t varint_size(std::uint64_t value) {
  if (value <= 63) return 1;
  if (value <= 16383) return 2;
  if (value <= 1073741823) return 4;
  if (value <= kVarintMax) return 8;
  return 0;
}

// The encoded length announced by a first byte.
constexpr std::size_t varint_length_of(std::uint8_t first_byte) {
  return std::size_t{1} << (first_byte >> 6);
}

struct DecodedVarint {
  std::uint64_t value = 0;
  std::size_t length = 0;  // bytes consumed
};

// Reads one integer from the start of `bytes`; nullopt when `bytes` is
// shorter than the length its first byte announces.
constexpr std::optional<DecodedVarint> decode_varint(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  const std::size_t length = varint_length_of(bytes[0]);
  if (bytes.size() < length) return std::nullopt;
  std::uint64_t value = bytes[0] & 0x3f;
  for (std::size_t i = 1; i < length; ++i) value = (value << 8) | bytes[i];
  return DecodedVarint{value, length};
}

// Writes `value` on exactly `length` bytes (1, 2, 4 or 8) at the start of
// `out`. Returns the bytes written, or 0 (writing nothing) when the length is
// not one of those, `value` does not fit it, or `out` is too short.
constexpr std::size_t encode_varint(std::span<std::uint8_t> out, std::uint64_t value,
                                    std::size_t length) {
  if (varint_max_for_length(length) == 0 || value > varint_max_for_length(length) ||
      out.size() < length) {
    return 0;
  }
  for (std::size_t i = length; i-- > 0;) {
    out[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
  const std::uint8_t prefix = length == 1 ? 0x00 : length == 2 ? 0x40 : length == 4 ? 0x80 : 0xc0;
  out[0] |= prefix;
  return length;
}

// Writes `value` on its minimal length; 0 on failure as above.
constexpr std::size_t encode_varint(std::span<std::uint8_t> out, std::uint64_t value) {
  const std::size_t length = varint_size(value);
  return length == 0 ? 0 : encode_varint(out, value, length);
}

}  // namespace varn::quic
