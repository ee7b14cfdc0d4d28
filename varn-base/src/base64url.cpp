/*
 * Encodes bytes to unpadded base64url and decodes such text back, six bits per character, most
 * significant first. The decoder uses a reverse table built at compile time and accepts exactly
 * what the encoder writes.
 */
#include "varn-base/src/base64url.hpp"

#include <array>

namespace varn::base64url {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Bytes outside the 64-character alphabet, including '+', '/' and '=', stay at -1.
constexpr std::array<std::int8_t, 256> kReverse = [] {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}();

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // This is the unpadded output length. For example, 1 byte gives 2 characters, 2 bytes give 3,
  // and 3 bytes give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(buffer >> bits) & 0x3f]);
    }
    buffer &= (1u << bits) - 1;
  }
  // Leftover bits are shifted up into a full 6-bit symbol, with zeros filling the low bits.
  if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 0x3f]);
  return out;
}

Result<std::vector<std::uint8_t>, CodecError> decode(std::string_view text) {
  // A single character beyond a group of four carries only 6 bits, which is not enough for a byte,
  // so no encoder output has this length.
  if (text.size() % 4 == 1) return fail(CodecError(CodecErrorKind::InvalidLength));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int value = kReverse[static_cast<unsigned char>(text[i])];
    if (value < 0) return fail(CodecError(CodecErrorKind::InvalidCharacter, i));
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
      buffer &= (1u << bits) - 1;
    }
  }
  // The 2 or 4 bits of the last character that do not complete a byte must be zero. This makes the
  // decoding unique to each byte string.
  if (buffer != 0) return fail(CodecError(CodecErrorKind::NonZeroTrailingBits));
  return out;
}

}  // namespace varn::base64url
