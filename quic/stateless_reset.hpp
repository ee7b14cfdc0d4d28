// Stateless resets: the last-resort signal an endpoint that lost a
// connection's state sends to end it.
//
// A stateless reset is a datagram that looks like a short-header packet: two
// fixed bits (0b01), unpredictable bytes, and the 16-byte token that was
// issued with one of the receiver's connection IDs. Nothing else identifies
// it, so a receiver checks the last 16 bytes of a datagram it cannot process
// against the tokens of the connection IDs it uses.
//
// Invariants: tokens compare in constant time; a datagram shorter than
// kMinStatelessResetSize is never taken for a reset, and `write_stateless_reset`
// never produces one that short.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "quic/wire_buffer.hpp"
#include "runtime/result.hpp"

namespace varn::quic {

class StatelessResetToken {
 public:
  static constexpr std::size_t kSize = 16;

  constexpr StatelessResetToken() = default;
  explicit constexpr StatelessResetToken(const std::array<std::uint8_t, kSize>& bytes)
      : bytes_(bytes) {}
  // nullopt unless `bytes` is exactly kSize long.
  static std::optional<StatelessResetToken> from(ByteSpan bytes);

  ByteSpan bytes() const { return bytes_; }

  // Constant time in the token contents.
  friend bool operator==(const StatelessResetToken& a, const StatelessResetToken& b);

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

// 5 bytes that look like a header and packet number, then the token.
inline constexpr std::size_t kMinStatelessResetSize = 5 + StatelessResetToken::kSize;

// The token a datagram would carry if it were a stateless reset: its last 16
// bytes; nullopt when it is too short to be one.
std::optional<StatelessResetToken> stateless_reset_token_of(ByteSpan datagram);

// Whether `datagram` ends in `token` and is long enough to be a reset.
bool is_stateless_reset(ByteSpan datagram, const StatelessResetToken& token);

// Writes a stateless reset of `unpredictable.size() + 16` bytes: the
// caller's random bytes with the first byte's two high bits set to 0b01, then
// the token. `unpredictable` must hold at least 5 bytes (InvalidValue); to
// keep resets indistinguishable from packets the caller sizes it relative to
// the packet that provoked the reset.
Result<std::size_t, EncodeError> write_stateless_reset(WireWriter& out, ByteSpan unpredictable,
                                                       const StatelessResetToken& token);

}  // namespace varn::quic
