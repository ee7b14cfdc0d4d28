// Packet number spaces: the independent sequences a path numbers its packets
// in.
//
// Initial and Handshake packets have a space each; 0-RTT and 1-RTT packets
// share the Application space. Loss detection and acknowledgment run per
// space, because a packet can only be acknowledged in the space it was sent
// in. With several paths, each path has its own Application space while the
// Initial and Handshake spaces exist on the first path only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace varn::quic {

enum class PacketNumberSpace : std::uint8_t { Initial = 0, Handshake = 1, Application = 2 };

inline constexpr std::size_t kPacketNumberSpaceCount = 3;

constexpr std::size_t index_of(PacketNumberSpace space) { return static_cast<std::size_t>(space); }

constexpr std::string_view to_string(PacketNumberSpace space) {
  switch (space) {
    case PacketNumberSpace::Initial:
      return "Initial";
    case PacketNumberSpace::Handshake:
      return "Handshake";
    case PacketNumberSpace::Application:
      return "Application";
  }
  return "Unknown";
}

}  // namespace varn::quic
