/*
 * Encodes bytes to RFC 4648 base32 in either alphabet and decodes unpadded text back. Both
 * directions stream bits through a small integer buffer, five bits per character and eight per
 * byte, most significant first. Decoding looks characters up in reverse tables built at compile
 * time, in which lower-case letters and '=' map to -1.
 */
#include "varn-base/src/base32.hpp"

#include <array>

namespace varn::base32 {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kExtendedHex = "0123456789ABCDEFGHIJKLMNOPQRSTUV";

std::string_view symbols(Alphabet alphabet) {
  return alphabet == Alphabet::Standard ? kStandard : kExtendedHex;
}

// Character to value, -1 for characters outside the alphabet.
using ReverseTable = std::array<std::int8_t, 256>;

// Every entry starts at -1, so any byte not in the alphabet, lower case included, is rejected by
// the decoder.
constexpr ReverseTable make_reverse(std::string_view alphabet) {
  ReverseTable table{};
  for (auto& entry : table) entry = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr ReverseTable kStandardReverse = make_reverse(kStandard);
constexpr ReverseTable kExtendedHexReverse = make_reverse(kExtendedHex);

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet, Padding padding) {
  const std::string_view table = symbols(alphabet);
  std::string out;
  // This reserves a whole number of 8-character groups, so the padded form needs no reallocation.
  // For example, 1 byte reserves 8.
  out.reserve((bytes.size() + 4) / 5 * 8);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(table[(buffer >> bits) & 0x1f]);
    }
    // Only the unconsumed low bits are kept, so the buffer never grows past 12 bits.
    buffer &= (1u << bits) - 1;
  }
  // Leftover bits are shifted left to fill a whole 5-bit symbol. For example, the byte 0xFF emits
  // index 31 ('7'), leaves 3 bits of value 7, and 7 << 2 = 28 gives '4', so the output is "74".
  if (bits > 0) out.push_back(table[(buffer << (5 - bits)) & 0x1f]);
  if (padding == Padding::Pad) {
    while (out.size() % 8 != 0) out.push_back('=');
  }
  return out;
}

Result<std::vector<std::uint8_t>, CodecError> decode_unpadded(std::string_view text,
                                                              Alphabet alphabet) {
  // Byte counts modulo 5 of 0 to 4 produce 0, 2, 4, 5 or 7 characters modulo 8, so a remainder of
  // 1, 3 or 6 cannot come from the encoder.
  switch (text.size() % 8) {
    case 1:
    case 3:
    case 6: return fail(CodecError(CodecErrorKind::InvalidLength));
    default: break;
  }
  const ReverseTable& reverse =
      alphabet == Alphabet::Standard ? kStandardReverse : kExtendedHexReverse;
  std::vector<std::uint8_t> out;
  out.reserve(decoded_length(text.size()));
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int value = reverse[static_cast<unsigned char>(text[i])];
    if (value < 0) return fail(CodecError(CodecErrorKind::InvalidCharacter, i));
    buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
      buffer &= (1u << bits) - 1;
    }
  }
  // The bits left after the last whole byte must be zero. For example, "74" leaves 1020 & 3 = 0
  // and decodes to 0xFF, while "75" leaves 1 and is refused.
  if (buffer != 0) return fail(CodecError(CodecErrorKind::NonZeroTrailingBits));
  return out;
}

std::string to_ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only ASCII 'a' to 'z' change. All other bytes, UTF-8 included, pass through as they are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace varn::base32
