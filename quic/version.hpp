// QUIC version numbers.
//
// Version 1 is the only one this stack speaks. Version 0 marks a Version
// Negotiation packet. Versions of the form 0x?a?a?a?a are reserved so that
// endpoints can exercise version negotiation; they never name a real protocol.
#pragma once

#include <cstdint>

namespace varn::quic {

inline constexpr std::uint32_t kVersionNegotiationVersion = 0x00000000;
inline constexpr std::uint32_t kVersion1 = 0x00000001;

constexpr bool is_supported_version(std::uint32_t version) { return version == kVersion1; }

constexpr bool is_reserved_version(std::uint32_t version) {
  return (version & 0x0f0f0f0f) == 0x0a0a0a0a;
}

}  // namespace varn::quic
