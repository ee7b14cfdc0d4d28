/*
 * Parses, compares, detects and writes stateless reset datagrams built around a 16-byte token.
 * Detection takes the last kSize bytes of a datagram at least kMinStatelessResetSize long and
 * compares them with a known token. Writing emits the caller's unpredictable bytes with the first
 * byte forced to the short-header form, then the token.
 */
#include "quic/stateless_reset.hpp"

#include <cstring>

namespace varn::quic {

std::optional<StatelessResetToken> StatelessResetToken::from(ByteSpan bytes) {
  // The bytes are copied, so the token does not refer to the caller's span.
  if (bytes.size() != kSize) return std::nullopt;
  std::array<std::uint8_t, kSize> raw{};
  std::memcpy(raw.data(), bytes.data(), kSize);
  return StatelessResetToken(raw);
}

bool operator==(const StatelessResetToken& a, const StatelessResetToken& b) {
  // An attacker that can time the comparison must not learn a token byte by byte.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < StatelessResetToken::kSize; ++i) {
    // Differences are ORed together with no early exit, so the loop always runs over all kSize
    // bytes.
    diff = static_cast<std::uint8_t>(diff | (a.bytes_[i] ^ b.bytes_[i]));
  }
  return diff == 0;
}

std::optional<StatelessResetToken> stateless_reset_token_of(ByteSpan datagram) {
  if (datagram.size() < kMinStatelessResetSize) return std::nullopt;
  return StatelessResetToken::from(datagram.last(StatelessResetToken::kSize));
}

bool is_stateless_reset(ByteSpan datagram, const StatelessResetToken& token) {
  const auto candidate = stateless_reset_token_of(datagram);
  return candidate && *candidate == token;
}

Result<std::size_t, EncodeError> write_stateless_reset(WireWriter& out, ByteSpan unpredictable,
                                                       const StatelessResetToken& token) {
  // At least 5 unpredictable bytes make the total at least kMinStatelessResetSize.
  if (unpredictable.size() < kMinStatelessResetSize - StatelessResetToken::kSize) {
    return fail(EncodeError(EncodeErrorKind::InvalidValue));
  }
  const std::size_t size = unpredictable.size() + StatelessResetToken::kSize;
  if (out.remaining() < size) return fail(EncodeError(EncodeErrorKind::BufferTooSmall));
  // Keeps the low six random bits and forces the top two to 01. For example, 0xff becomes 0x7f.
  const auto first = static_cast<std::uint8_t>((unpredictable[0] & 0x3f) | 0x40);
  const bool ok = out.write_u8(first) && out.write_bytes(unpredictable.subspan(1)) &&
                  out.write_bytes(token.bytes());
  if (!ok) return fail(EncodeError(EncodeErrorKind::BufferTooSmall));
  return size;
}

}  // namespace varn::quic
