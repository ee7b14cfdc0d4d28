// Retry packets and their integrity tag.
//
// The tag is AES-128-GCM over nothing, with fixed version 1 key and nonce,
// authenticating a pseudo-packet: the original Destination Connection ID the
// client used (length-prefixed) followed by the Retry packet without its tag.
// Only someone who saw the client's Initial can forge it; it protects
// against corruption and off-path injection, not against an on-path attacker.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "quic/crypto_error.hpp"
#include "quic/wire_buffer.hpp"
#include "runtime/result.hpp"

namespace varn::quic {

using RetryIntegrityTag = std::array<std::uint8_t, 16>;

// The tag for `retry_without_tag` (the Retry packet up to the end of its
// token). InvalidArgument when `original_dcid` is longer than 20 bytes.
Result<RetryIntegrityTag, CryptoError> retry_integrity_tag(ByteSpan original_dcid,
                                                           ByteSpan retry_without_tag);

// Whether `retry_packet` (tag included) carries a valid tag for a client
// whose first Initial went to `original_dcid`.
bool verify_retry_integrity(ByteSpan original_dcid, ByteSpan retry_packet);

// Writes a complete version 1 Retry packet to the client that used
// `original_dcid`: `dcid` is the client's Source Connection ID, `scid` the
// server's new one; `unused_bits` fills the four arbitrary low bits of the
// first byte. Returns its size. Errors: BufferTooSmall; InvalidArgument for a
// connection ID over 20 bytes or an empty token.
Result<std::size_t, CryptoError> write_retry_packet(WireWriter& out, ByteSpan dcid, ByteSpan scid,
                                                    ByteSpan token, ByteSpan original_dcid,
                                                    std::uint8_t unused_bits = 0);

}  // namespace varn::quic
