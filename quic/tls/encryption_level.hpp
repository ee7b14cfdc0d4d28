// Encryption levels and key directions of a QUIC connection's TLS handshake.
//
// TLS hands its messages to QUIC at one of four levels; each level has its own
// keys and, except 0-RTT and 1-RTT which share one, its own packet number
// space. The levels are ordered: a handshake only ever moves upwards, and the
// numeric order below is that order.
#pragma once

#include <cstdint>
#include <string_view>

namespace varn::quic::tls {

enum class EncryptionLevel : std::uint8_t {
  Initial = 0,
  EarlyData = 1,  // 0-RTT: client to server only, never carries handshake data
  Handshake = 2,
  Application = 3,  // 1-RTT
};

inline constexpr int kEncryptionLevelCount = 4;

constexpr int index_of(EncryptionLevel level) { return static_cast<int>(level); }

// Which way a secret protects packets, seen from the endpoint that holds it.
enum class Direction : std::uint8_t { Read, Write };

std::string_view to_string(EncryptionLevel level);
std::string_view to_string(Direction direction);

}  // namespace varn::quic::tls
