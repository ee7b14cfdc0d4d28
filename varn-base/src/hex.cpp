/*
 * Converts between bytes and hexadecimal text. encode writes each byte as two lower-case digits by
 * indexing kDigits with its high and low nibble. decode checks the length, sizes a buffer and
 * fills it through decode_into, which validates every digit pair with digit_value.
 */
#include "varn-base/src/hex.hpp"

namespace varn::hex {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// The value of one digit, or -1.
int digit_value(char c, Letters letters) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Upper-case letters count only under Letters::Any; with Letters::Lower, 'A' gives -1 and
  // decoding fails at that character.
  if (letters == Letters::Any && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

Result<void, CodecError> decode_into(std::string_view text, std::span<std::uint8_t> out,
                                     Letters letters) {
  // Both parity and exact size are checked before any byte is written, so "abc", or a buffer one
  // byte too small, fails untouched.
  if (text.size() % 2 != 0 || text.size() / 2 != out.size()) {
    return fail(CodecError(CodecErrorKind::InvalidLength));
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = digit_value(text[2 * i], letters);
    if (high < 0) return fail(CodecError(CodecErrorKind::InvalidCharacter, 2 * i));
    const int low = digit_value(text[2 * i + 1], letters);
    if (low < 0) return fail(CodecError(CodecErrorKind::InvalidCharacter, 2 * i + 1));
    out[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return {};
}

Result<std::vector<std::uint8_t>, CodecError> decode(std::string_view text, Letters letters) {
  if (text.size() % 2 != 0) return fail(CodecError(CodecErrorKind::InvalidLength));
  std::vector<std::uint8_t> out(text.size() / 2);
  VARN_TRY_VOID(decode_into(text, out, letters));
  return out;
}

}  // namespace varn::hex
