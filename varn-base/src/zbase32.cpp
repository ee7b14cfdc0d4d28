/*
 * Encodes by slicing five-bit groups off the front of the bits, and decodes by shifting groups
 * into a small buffer and taking whole bytes out.
 */
#include "varn-base/src/zbase32.hpp"

#include <array>

namespace varn::zbase32 {
namespace {

constexpr std::string_view kAlphabet = "ybndrfg8ejkmcpqxot1uwisza345h769";

constexpr std::array<std::int8_t, 256> kReverse = [] {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}();

}  // namespace

std::string encode_bits(std::span<const std::uint8_t> bytes, std::size_t bit_count) {
  if (bit_count > bytes.size() * 8) bit_count = bytes.size() * 8;
  std::string out;
  out.reserve((bit_count + 4) / 5);
  for (std::size_t start = 0; start < bit_count; start += 5) {
    unsigned value = 0;
    for (std::size_t bit = start; bit < start + 5; ++bit) {
      value <<= 1;
      // Bits past bit_count read as zero, padding the last group on the right: 0xFF with 8 bits
      // gives groups 31 and 28.
      if (bit < bit_count) value |= (bytes[bit / 8] >> (7 - bit % 8)) & 1u;
    }
    out.push_back(kAlphabet[value]);
  }
  return out;
}

std::string encode(std::span<const std::uint8_t> bytes) {
  return encode_bits(bytes, bytes.size() * 8);
}

Result<std::vector<std::uint8_t>, CodecError> decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // kReverse maps each alphabet character to its index and every other byte to -1.
    const int value = kReverse[static_cast<unsigned char>(text[i])];
    if (value < 0) return fail(CodecError(CodecErrorKind::InvalidCharacter, i));
    // Under 8 bits wait between pushes, so 13 bits hold all pending data; values 31, 28 give 1020,
    // push 1020 >> 2 = 255, and 2 bits are dropped.
    buffer = ((buffer << 5) | static_cast<std::uint32_t>(value)) & 0x1fff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  }
  return out;
}

}  // namespace varn::zbase32
