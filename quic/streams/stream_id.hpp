// Stream identifiers: who opened a stream and which way its data flows.
//
// The two low bits of a stream ID name its type: bit 0 the initiator (0 the
// client, 1 the server), bit 1 the direction (0 bidirectional, 1
// unidirectional). Streams of one type are numbered in order, so the n-th
// stream of a type (its index, from 0) has ID 4 * n + type. A peer may open
// stream index n only while n is below the count the other side allows, and
// opening index n implicitly opens every lower index of the same type.
//
// These helpers are pure arithmetic on IDs up to 2^62-1.
#pragma once

#include <cstdint>

#include "quic/role.hpp"

namespace varn::quic {

enum class StreamDirection : std::uint8_t { Bidirectional, Unidirectional };

// The four ID types, indexed by the ID's two low bits.
inline constexpr int kStreamTypeCount = 4;

constexpr int stream_type_of(std::uint64_t id) { return static_cast<int>(id & 0x03); }

constexpr Role stream_initiator(std::uint64_t id) {
  return (id & 0x01) == 0 ? Role::Client : Role::Server;
}

constexpr StreamDirection stream_direction(std::uint64_t id) {
  return (id & 0x02) == 0 ? StreamDirection::Bidirectional : StreamDirection::Unidirectional;
}

constexpr bool is_bidirectional(std::uint64_t id) {
  return stream_direction(id) == StreamDirection::Bidirectional;
}

constexpr bool is_locally_initiated(std::uint64_t id, Role local) {
  return stream_initiator(id) == local;
}

// The type bits of streams that `initiator` opens in `direction`.
constexpr int stream_type(Role initiator, StreamDirection direction) {
  return (initiator == Role::Server ? 0x01 : 0x00) |
         (direction == StreamDirection::Unidirectional ? 0x02 : 0x00);
}

// The position of a stream among the streams of its type: 0 for the first.
constexpr std::uint64_t stream_index(std::uint64_t id) { return id >> 2; }

constexpr std::uint64_t stream_id_of(int type, std::uint64_t index) {
  return (index << 2) | static_cast<std::uint64_t>(type);
}

// Whether the local endpoint sends on this stream.
constexpr bool stream_has_send_side(std::uint64_t id, Role local) {
  return is_bidirectional(id) || is_locally_initiated(id, local);
}

// Whether the local endpoint receives on this stream.
constexpr bool stream_has_recv_side(std::uint64_t id, Role local) {
  return is_bidirectional(id) || !is_locally_initiated(id, local);
}

}  // namespace varn::quic
