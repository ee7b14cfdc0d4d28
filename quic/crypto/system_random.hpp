// The operating system's random source, through the crypto library: for
// connection IDs, tokens and keys that peers must not guess.
#pragma once

#include <cstdint>
#include <span>

namespace varn::quic {

// Fills `out` with unpredictable bytes; false when the source failed, which
// leaves `out` unusable.
[[nodiscard]] bool fill_system_random(std::span<std::uint8_t> out);

}  // namespace varn::quic
