// Checks on the 32-byte encoding of an Ed25519 curve point (RFC 8032 section
// 5.1.3), done without decoding the point into any library's type.
//
// A valid encoding is canonical (the y coordinate is below p = 2^255 - 19) and
// decompresses: (y^2 - 1) / (d y^2 + 1) has a square root x, and when x is 0
// the sign bit is clear. Points of small order and points outside the
// prime-order subgroup are valid encodings: only verification refuses small
// order. libsodium's own point check also refuses those, which is why
// decompression is redone here.
#pragma once

#include <cstdint>
#include <span>

namespace varn::ed25519 {

// True when `encoding` (32 bytes) decompresses to a point on the curve.
bool is_valid_point(std::span<const std::uint8_t, 32> encoding);

// True when `encoding` (32 bytes) is one of the eight points of order 1, 2, 4
// or 8, in any encoding of its y coordinate, canonical or not, and with
// either sign bit.
bool has_small_order(std::span<const std::uint8_t, 32> encoding);

}  // namespace varn::ed25519
