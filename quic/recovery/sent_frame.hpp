// SentFrame: what a sent packet carried that the connection must act on when
// the packet is acknowledged or declared lost.
//
// A record keeps only what identifies the information, never the bytes: the
// stream data or CRYPTO range to resend from the send buffer, the limit a
// MAX_* or *_BLOCKED frame announced (so a loss resends it only when it is
// still current), the sequence number of a connection ID, the caller's own
// handle for a token or a datagram. PADDING and CONNECTION_CLOSE are never
// recorded; ACK is recorded by its Largest Acknowledged so that an
// acknowledgment of the packet lets the receiver stop acknowledging below it.
// Extension frames use `SentExtension`: the frame type and one opaque value.
//
// Invariants: every alternative is trivially copyable and `SentFrame` takes at
// most 32 bytes, so packets store them inline without allocating.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>
#include <variant>

namespace varn::quic {

struct SentStream {
  std::uint64_t stream_id = 0;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  bool fin = false;
  friend bool operator==(const SentStream&, const SentStream&) = default;
};

// CRYPTO data of the packet's own space.
struct SentCrypto {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  friend bool operator==(const SentCrypto&, const SentCrypto&) = default;
};

struct SentResetStream {
  std::uint64_t stream_id = 0;
  std::uint64_t application_error_code = 0;
  std::uint64_t final_size = 0;
  friend bool operator==(const SentResetStream&, const SentResetStream&) = default;
};

struct SentStopSending {
  std::uint64_t stream_id = 0;
  std::uint64_t application_error_code = 0;
  friend bool operator==(const SentStopSending&, const SentStopSending&) = default;
};

struct SentMaxData {
  std::uint64_t maximum_data = 0;
  friend bool operator==(const SentMaxData&, const SentMaxData&) = default;
};

struct SentMaxStreamData {
  std::uint64_t stream_id = 0;
  std::uint64_t maximum_stream_data = 0;
  friend bool operator==(const SentMaxStreamData&, const SentMaxStreamData&) = default;
};

struct SentMaxStreams {
  bool bidirectional = true;
  std::uint64_t maximum_streams = 0;
  friend bool operator==(const SentMaxStreams&, const SentMaxStreams&) = default;
};

struct SentDataBlocked {
  std::uint64_t maximum_data = 0;
  friend bool operator==(const SentDataBlocked&, const SentDataBlocked&) = default;
};

struct SentStreamDataBlocked {
  std::uint64_t stream_id = 0;
  std::uint64_t maximum_stream_data = 0;
  friend bool operator==(const SentStreamDataBlocked&, const SentStreamDataBlocked&) = default;
};

struct SentStreamsBlocked {
  bool bidirectional = true;
  std::uint64_t maximum_streams = 0;
  friend bool operator==(const SentStreamsBlocked&, const SentStreamsBlocked&) = default;
};

struct SentNewConnectionId {
  std::uint64_t sequence_number = 0;
  friend bool operator==(const SentNewConnectionId&, const SentNewConnectionId&) = default;
};

struct SentRetireConnectionId {
  std::uint64_t sequence_number = 0;
  friend bool operator==(const SentRetireConnectionId&, const SentRetireConnectionId&) = default;
};

// `token_id` is the connection's handle for the token it sent.
struct SentNewToken {
  std::uint64_t token_id = 0;
  friend bool operator==(const SentNewToken&, const SentNewToken&) = default;
};

struct SentHandshakeDone {
  friend bool operator==(const SentHandshakeDone&, const SentHandshakeDone&) = default;
};

struct SentPing {
  friend bool operator==(const SentPing&, const SentPing&) = default;
};

struct SentPathChallenge {
  std::array<std::uint8_t, 8> data{};
  friend bool operator==(const SentPathChallenge&, const SentPathChallenge&) = default;
};

struct SentPathResponse {
  std::array<std::uint8_t, 8> data{};
  friend bool operator==(const SentPathResponse&, const SentPathResponse&) = default;
};

// Never retransmitted; its fate is reported so the application can learn it.
// `datagram_id` is the connection's handle for the datagram.
struct SentDatagram {
  std::uint64_t datagram_id = 0;
  friend bool operator==(const SentDatagram&, const SentDatagram&) = default;
};

// An ACK (path_id 0, or the packet's own Initial/Handshake space) or a
// PATH_ACK for `path_id`'s Application space.
struct SentAck {
  std::uint64_t largest_acknowledged = 0;
  std::uint64_t path_id = 0;
  friend bool operator==(const SentAck&, const SentAck&) = default;
};

// Any frame added later (ACK_FREQUENCY, the multipath frames, ...): its wire
// type and a value the connection interprets, such as a sequence number.
struct SentExtension {
  std::uint64_t frame_type = 0;
  std::uint64_t value = 0;
  friend bool operator==(const SentExtension&, const SentExtension&) = default;
};

using SentFrame =
    std::variant<SentStream, SentCrypto, SentResetStream, SentStopSending, SentMaxData,
                 SentMaxStreamData, SentMaxStreams, SentDataBlocked, SentStreamDataBlocked,
                 SentStreamsBlocked, SentNewConnectionId, SentRetireConnectionId, SentNewToken,
                 SentHandshakeDone, SentPing, SentPathChallenge, SentPathResponse, SentDatagram,
                 SentAck, SentExtension>;

static_assert(std::is_trivially_copyable_v<SentFrame>);
static_assert(sizeof(SentFrame) <= 32);

}  // namespace varn::quic
