// QUIC frames as values, and what each frame type is allowed to do.
//
// One struct per frame, gathered in the `Frame` variant. Decoded frames refer
// into the packet they came from (`ByteSpan` fields and ACK ranges), so a
// frame must not outlive the decrypted payload it was read from; frames to
// send refer to the caller's data the same way until they are encoded.
//
// Frame types are variable-length integers. Frames whose wire type carries
// flags (ACK with ECN, STREAM's OFF/LEN/FIN, the bidi/uni pairs, the two
// CONNECTION_CLOSE kinds, DATAGRAM with or without length) are one struct
// with the flag as a field; `frame_type_of` gives the wire type a frame
// encodes to. Properties that depend on the type alone (the packet types it
// may appear in, whether it elicits an acknowledgment, whether it may probe a
// path) are one table, `frame_traits`, keyed by wire type.
//
// Adding an extension frame: a struct here, an alternative in `Frame`, a row
// in `frame_traits`, and its decode, size and encode functions beside the
// others in frame_codec.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "quic/ack_ranges.hpp"
#include "quic/connection_id.hpp"
#include "quic/packet_header.hpp"
#include "quic/stateless_reset.hpp"
#include "quic/time.hpp"
#include "quic/transport_error.hpp"
#include "quic/wire_buffer.hpp"
#include "runtime/result.hpp"

namespace varn::quic {

namespace frame_type {
inline constexpr std::uint64_t kPadding = 0x00;
inline constexpr std::uint64_t kPing = 0x01;
inline constexpr std::uint64_t kAck = 0x02;
inline constexpr std::uint64_t kAckEcn = 0x03;
inline constexpr std::uint64_t kResetStream = 0x04;
inline constexpr std::uint64_t kStopSending = 0x05;
inline constexpr std::uint64_t kCrypto = 0x06;
inline constexpr std::uint64_t kNewToken = 0x07;
inline constexpr std::uint64_t kStream = 0x08;  // 0x08-0x0f, with the flags below
inline constexpr std::uint64_t kStreamFin = 0x01;
inline constexpr std::uint64_t kStreamLen = 0x02;
inline constexpr std::uint64_t kStreamOff = 0x04;
inline constexpr std::uint64_t kMaxData = 0x10;
inline constexpr std::uint64_t kMaxStreamData = 0x11;
inline constexpr std::uint64_t kMaxStreamsBidi = 0x12;
inline constexpr std::uint64_t kMaxStreamsUni = 0x13;
inline constexpr std::uint64_t kDataBlocked = 0x14;
inline constexpr std::uint64_t kStreamDataBlocked = 0x15;
inline constexpr std::uint64_t kStreamsBlockedBidi = 0x16;
inline constexpr std::uint64_t kStreamsBlockedUni = 0x17;
inline constexpr std::uint64_t kNewConnectionId = 0x18;
inline constexpr std::uint64_t kRetireConnectionId = 0x19;
inline constexpr std::uint64_t kPathChallenge = 0x1a;
inline constexpr std::uint64_t kPathResponse = 0x1b;
inline constexpr std::uint64_t kConnectionCloseTransport = 0x1c;
inline constexpr std::uint64_t kConnectionCloseApplication = 0x1d;
inline constexpr std::uint64_t kHandshakeDone = 0x1e;
inline constexpr std::uint64_t kDatagram = 0x30;
inline constexpr std::uint64_t kDatagramWithLength = 0x31;
}  // namespace frame_type

// The most streams of one kind a peer can ever allow: stream IDs stop at 2^62-1.
inline constexpr std::uint64_t kMaxStreamCount = std::uint64_t{1} << 60;

// A run of consecutive PADDING bytes, decoded as one frame.
struct PaddingFrame {
  std::size_t length = 1;
  friend bool operator==(const PaddingFrame&, const PaddingFrame&) = default;
};

struct PingFrame {
  friend bool operator==(const PingFrame&, const PingFrame&) = default;
};

struct EcnCounts {
  std::uint64_t ect0 = 0;
  std::uint64_t ect1 = 0;
  std::uint64_t ce = 0;
  friend bool operator==(const EcnCounts&, const EcnCounts&) = default;
};

struct AckFrame {
  AckRanges ranges{};
  // As encoded: microseconds divided by 2^ack_delay_exponent of the sender.
  std::uint64_t ack_delay = 0;
  std::optional<EcnCounts> ecn{};  // present: type 0x03

  // Precondition: !ranges.empty().
  std::uint64_t largest_acknowledged() const { return ranges.largest(); }
  // The delay the sender reported, given the ack_delay_exponent it declared.
  // Saturates rather than overflowing.
  Duration ack_delay_duration(std::uint64_t ack_delay_exponent) const;

  friend bool operator==(const AckFrame&, const AckFrame&) = default;
};

struct ResetStreamFrame {
  std::uint64_t stream_id = 0;
  std::uint64_t application_error_code = 0;
  std::uint64_t final_size = 0;
  friend bool operator==(const ResetStreamFrame&, const ResetStreamFrame&) = default;
};

struct StopSendingFrame {
  std::uint64_t stream_id = 0;
  std::uint64_t application_error_code = 0;
  friend bool operator==(const StopSendingFrame&, const StopSendingFrame&) = default;
};

struct CryptoFrame {
  std::uint64_t offset = 0;
  ByteSpan data{};
  friend bool operator==(const CryptoFrame& a, const CryptoFrame& b) {
    return a.offset == b.offset && bytes_equal(a.data, b.data);
  }
};

struct NewTokenFrame {
  ByteSpan token{};  // never empty
  friend bool operator==(const NewTokenFrame& a, const NewTokenFrame& b) {
    return bytes_equal(a.token, b.token);
  }
};

struct StreamFrame {
  std::uint64_t stream_id = 0;
  std::uint64_t offset = 0;  // encoded only when non-zero
  ByteSpan data{};
  bool fin = false;
  // Whether the frame carries a Length field. Without one the data runs to
  // the end of the packet, so such a frame must be the packet's last.
  bool has_length = true;
  friend bool operator==(const StreamFrame& a, const StreamFrame& b) {
    return a.stream_id == b.stream_id && a.offset == b.offset && a.fin == b.fin &&
           a.has_length == b.has_length && bytes_equal(a.data, b.data);
  }
};

struct MaxDataFrame {
  std::uint64_t maximum_data = 0;
  friend bool operator==(const MaxDataFrame&, const MaxDataFrame&) = default;
};

struct MaxStreamDataFrame {
  std::uint64_t stream_id = 0;
  std::uint64_t maximum_stream_data = 0;
  friend bool operator==(const MaxStreamDataFrame&, const MaxStreamDataFrame&) = default;
};

struct MaxStreamsFrame {
  bool bidirectional = true;
  std::uint64_t maximum_streams = 0;  // at most kMaxStreamCount
  friend bool operator==(const MaxStreamsFrame&, const MaxStreamsFrame&) = default;
};

struct DataBlockedFrame {
  std::uint64_t maximum_data = 0;
  friend bool operator==(const DataBlockedFrame&, const DataBlockedFrame&) = default;
};

struct StreamDataBlockedFrame {
  std::uint64_t stream_id = 0;
  std::uint64_t maximum_stream_data = 0;
  friend bool operator==(const StreamDataBlockedFrame&, const StreamDataBlockedFrame&) = default;
};

struct StreamsBlockedFrame {
  bool bidirectional = true;
  std::uint64_t maximum_streams = 0;  // at most kMaxStreamCount
  friend bool operator==(const StreamsBlockedFrame&, const StreamsBlockedFrame&) = default;
};

struct NewConnectionIdFrame {
  std::uint64_t sequence_number = 0;
  std::uint64_t retire_prior_to = 0;  // <= sequence_number
  ConnectionId connection_id{};       // 1 to 20 bytes
  StatelessResetToken stateless_reset_token{};
  friend bool operator==(const NewConnectionIdFrame&, const NewConnectionIdFrame&) = default;
};

struct RetireConnectionIdFrame {
  std::uint64_t sequence_number = 0;
  friend bool operator==(const RetireConnectionIdFrame&, const RetireConnectionIdFrame&) = default;
};

using PathData = std::array<std::uint8_t, 8>;

struct PathChallengeFrame {
  PathData data{};
  friend bool operator==(const PathChallengeFrame&, const PathChallengeFrame&) = default;
};

struct PathResponseFrame {
  PathData data{};
  friend bool operator==(const PathResponseFrame&, const PathResponseFrame&) = default;
};

struct ConnectionCloseFrame {
  // false: a transport error (0x1c); true: an application error (0x1d).
  bool application = false;
  std::uint64_t error_code = 0;
  // The frame type that caused a transport error; not encoded for
  // application errors.
  std::uint64_t frame_type = 0;
  ByteSpan reason{};
  friend bool operator==(const ConnectionCloseFrame& a, const ConnectionCloseFrame& b) {
    return a.application == b.application && a.error_code == b.error_code &&
           (a.application || a.frame_type == b.frame_type) && bytes_equal(a.reason, b.reason);
  }
};

struct HandshakeDoneFrame {
  friend bool operator==(const HandshakeDoneFrame&, const HandshakeDoneFrame&) = default;
};

struct DatagramFrame {
  ByteSpan data{};
  // As for STREAM: without a Length field the data runs to the packet's end.
  bool has_length = true;
  friend bool operator==(const DatagramFrame& a, const DatagramFrame& b) {
    return a.has_length == b.has_length && bytes_equal(a.data, b.data);
  }
};

using Frame =
    std::variant<PaddingFrame, PingFrame, AckFrame, ResetStreamFrame, StopSendingFrame, CryptoFrame,
                 NewTokenFrame, StreamFrame, MaxDataFrame, MaxStreamDataFrame, MaxStreamsFrame,
                 DataBlockedFrame, StreamDataBlockedFrame, StreamsBlockedFrame,
                 NewConnectionIdFrame, RetireConnectionIdFrame, PathChallengeFrame,
                 PathResponseFrame, ConnectionCloseFrame, HandshakeDoneFrame, DatagramFrame>;

// The wire type `frame` encodes to.
std::uint64_t frame_type_of(const Frame& frame);

// The registered name of a wire type ("ACK", "STREAM", ...), "UNKNOWN" for
// types this codec does not know.
std::string_view frame_type_name(std::uint64_t type);

// The packet types a frame may appear in, as bits.
enum PacketTypeBits : std::uint8_t {
  kInInitial = 0x01,
  kInZeroRtt = 0x02,
  kInHandshake = 0x04,
  kInOneRtt = 0x08,
};

struct FrameTraits {
  bool known = false;
  std::uint8_t allowed_in = 0;  // PacketTypeBits
  // Receipt makes the peer send an acknowledgment (and the packet count in
  // flight).
  bool ack_eliciting = false;
  // May appear in a packet that probes a new path without migrating to it.
  bool probing = false;
};

FrameTraits frame_traits(std::uint64_t type);

inline bool is_ack_eliciting(const Frame& frame) {
  return frame_traits(frame_type_of(frame)).ack_eliciting;
}

// Whether a frame of wire type `type` may be received in a packet of type
// `packet`: PROTOCOL_VIOLATION (naming the frame type) when it may not.
// Preconditions: `packet` carries frames (not Retry or Version Negotiation).
Result<void, TransportError> check_frame_allowed(std::uint64_t type, PacketType packet);

}  // namespace varn::quic
