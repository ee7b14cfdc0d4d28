// Wiping secrets: zeroes bytes in a way the compiler may not drop as a dead
// store, for keys, IVs and secrets about to be released or overwritten.
#pragma once

#include <cstdint>
#include <span>

namespace varn::quic {

void secure_zero(std::span<std::uint8_t> bytes);

}  // namespace varn::quic
