/*
 * Maps frame values to the wire types they encode to, maps wire types to names and to a traits
 * table, and checks a received frame type against the packet type it arrived in. frame_type_of
 * folds each struct's flag fields into the type bits. The names, frame_traits and
 * check_frame_allowed all work on the wire type alone. check_frame_allowed reads frame_traits'
 * allowed_in bits, and is_ack_eliciting chains frame_type_of into frame_traits. A new frame
 * therefore needs matching entries in frame_type_of, frame_type_name and frame_traits.
 */
#include "quic/frame.hpp"

#include <type_traits>

namespace varn::quic {

namespace ft = frame_type;

Duration AckFrame::ack_delay_duration(std::uint64_t ack_delay_exponent) const {
  // Microseconds beyond what a Duration holds (about 292 years) saturate.
  constexpr std::uint64_t kMaxMicros = std::uint64_t{9'223'372'036'854'775};
  // An exponent of 64 or more would make the shift undefined. Comparing ack_delay against the
  // limit shifted right catches any product above the limit without computing it. Either case
  // returns infinite.
  if (ack_delay_exponent >= 64 || ack_delay > (kMaxMicros >> ack_delay_exponent)) {
    return Duration::infinite();
  }
  // For example, ack_delay 100 with exponent 3 gives 100 << 3 = 800 microseconds.
  return Duration::microseconds(static_cast<std::int64_t>(ack_delay << ack_delay_exponent));
}

std::uint64_t frame_type_of(const Frame& frame) {
  return std::visit(
      [](const auto& f) -> std::uint64_t {
        using T = std::decay_t<decltype(f)>;
        // Exactly one branch matches each variant alternative, and each matching branch returns
        // the full wire type, flags included.
        if constexpr (std::is_same_v<T, PaddingFrame>) return ft::kPadding;
        if constexpr (std::is_same_v<T, PingFrame>) return ft::kPing;
        // Having ECN counts is what selects type 0x03.
        if constexpr (std::is_same_v<T, AckFrame>) return f.ecn ? ft::kAckEcn : ft::kAck;
        if constexpr (std::is_same_v<T, ResetStreamFrame>) return ft::kResetStream;
        if constexpr (std::is_same_v<T, StopSendingFrame>) return ft::kStopSending;
        if constexpr (std::is_same_v<T, CryptoFrame>) return ft::kCrypto;
        if constexpr (std::is_same_v<T, NewTokenFrame>) return ft::kNewToken;
        if constexpr (std::is_same_v<T, StreamFrame>) {
          // The OFF bit is set only for a non-zero offset. For example, offset 5 with a Length
          // field and no FIN gives 0x08 | 0x04 | 0x02 = 0x0e, while offset 0 with FIN and no
          // Length gives 0x09.
          return ft::kStream | (f.offset != 0 ? ft::kStreamOff : 0) |
                 (f.has_length ? ft::kStreamLen : 0) | (f.fin ? ft::kStreamFin : 0);
        }
        if constexpr (std::is_same_v<T, MaxDataFrame>) return ft::kMaxData;
        if constexpr (std::is_same_v<T, MaxStreamDataFrame>) return ft::kMaxStreamData;
        if constexpr (std::is_same_v<T, MaxStreamsFrame>) {
          return f.bidirectional ? ft::kMaxStreamsBidi : ft::kMaxStreamsUni;
        }
        if constexpr (std::is_same_v<T, DataBlockedFrame>) return ft::kDataBlocked;
        if constexpr (std::is_same_v<T, StreamDataBlockedFrame>) return ft::kStreamDataBlocked;
        if constexpr (std::is_same_v<T, StreamsBlockedFrame>) {
          return f.bidirectional ? ft::kStreamsBlockedBidi : ft::kStreamsBlockedUni;
        }
        if constexpr (std::is_same_v<T, NewConnectionIdFrame>) return ft::kNewConnectionId;
        if constexpr (std::is_same_v<T, RetireConnectionIdFrame>) return ft::kRetireConnectionId;
        if constexpr (std::is_same_v<T, PathChallengeFrame>) return ft::kPathChallenge;
        if constexpr (std::is_same_v<T, PathResponseFrame>) return ft::kPathResponse;
        if constexpr (std::is_same_v<T, ConnectionCloseFrame>) {
          return f.application ? ft::kConnectionCloseApplication : ft::kConnectionCloseTransport;
        }
        if constexpr (std::is_same_v<T, HandshakeDoneFrame>) return ft::kHandshakeDone;
        if constexpr (std::is_same_v<T, DatagramFrame>) {
          return f.has_length ? ft::kDatagramWithLength : ft::kDatagram;
        }
      },
      frame);
}

std::string_view frame_type_name(std::uint64_t type) {
  // 0x08 through 0x0f are all eight OFF/LEN/FIN combinations. The switch below lists only base
  // types, so STREAM is matched first.
  if (type >= ft::kStream && type <= (ft::kStream | 0x07)) return "STREAM";
  switch (type) {
    case ft::kPadding:
      return "PADDING";
    case ft::kPing:
      return "PING";
    case ft::kAck:
    case ft::kAckEcn:
      return "ACK";
    case ft::kResetStream:
      return "RESET_STREAM";
    case ft::kStopSending:
      return "STOP_SENDING";
    case ft::kCrypto:
      return "CRYPTO";
    case ft::kNewToken:
      return "NEW_TOKEN";
    case ft::kMaxData:
      return "MAX_DATA";
    case ft::kMaxStreamData:
      return "MAX_STREAM_DATA";
    case ft::kMaxStreamsBidi:
    case ft::kMaxStreamsUni:
      return "MAX_STREAMS";
    case ft::kDataBlocked:
      return "DATA_BLOCKED";
    case ft::kStreamDataBlocked:
      return "STREAM_DATA_BLOCKED";
    case ft::kStreamsBlockedBidi:
    case ft::kStreamsBlockedUni:
      return "STREAMS_BLOCKED";
    case ft::kNewConnectionId:
      return "NEW_CONNECTION_ID";
    case ft::kRetireConnectionId:
      return "RETIRE_CONNECTION_ID";
    case ft::kPathChallenge:
      return "PATH_CHALLENGE";
    case ft::kPathResponse:
      return "PATH_RESPONSE";
    case ft::kConnectionCloseTransport:
    case ft::kConnectionCloseApplication:
      return "CONNECTION_CLOSE";
    case ft::kHandshakeDone:
      return "HANDSHAKE_DONE";
    case ft::kDatagram:
    case ft::kDatagramWithLength:
      return "DATAGRAM";
    default:
      return "UNKNOWN";
  }
}

FrameTraits frame_traits(std::uint64_t type) {
  // One bit per packet type. A frame's allowed_in is tested against the single bit of the packet
  // it arrived in.
  constexpr std::uint8_t kAll = kInInitial | kInZeroRtt | kInHandshake | kInOneRtt;
  constexpr std::uint8_t kNotZeroRtt = kInInitial | kInHandshake | kInOneRtt;
  constexpr std::uint8_t kApplication = kInZeroRtt | kInOneRtt;
  constexpr std::uint8_t kOneRttOnly = kInOneRtt;
  //                                   known  allowed_in    eliciting probing
  if (type >= ft::kStream && type <= (ft::kStream | 0x07)) return {true, kApplication, true, false};
  switch (type) {
    case ft::kPadding:
      // PADDING does not elicit an ACK, but it may be part of a path-probing packet.
      return {true, kAll, false, true};
    case ft::kPing:
      return {true, kAll, true, false};
    case ft::kAck:
    case ft::kAckEcn:
      // ACKs elicit no acknowledgment themselves, which keeps two peers from acknowledging each
      // other's ACKs without end.
      return {true, kNotZeroRtt, false, false};
    case ft::kResetStream:
    case ft::kStopSending:
      return {true, kApplication, true, false};
    case ft::kCrypto:
      return {true, kNotZeroRtt, true, false};
    case ft::kNewToken:
      // Only a server that has finished the handshake sends NEW_TOKEN, so it is accepted in 1-RTT
      // packets alone.
      return {true, kOneRttOnly, true, false};
    case ft::kMaxData:
    case ft::kMaxStreamData:
    case ft::kMaxStreamsBidi:
    case ft::kMaxStreamsUni:
    case ft::kDataBlocked:
    case ft::kStreamDataBlocked:
    case ft::kStreamsBlockedBidi:
    case ft::kStreamsBlockedUni:
      return {true, kApplication, true, false};
    case ft::kNewConnectionId:
      return {true, kApplication, true, true};
    // Retiring refers to a connection ID seen in a 1-RTT packet, which a
    // 0-RTT sender cannot have seen.
    case ft::kRetireConnectionId:
      return {true, kOneRttOnly, true, false};
    case ft::kPathChallenge:
      return {true, kApplication, true, true};
    case ft::kPathResponse:
      // PATH_RESPONSE answers a challenge and may probe, but unlike PATH_CHALLENGE it is refused
      // in 0-RTT.
      return {true, kOneRttOnly, true, true};
    case ft::kConnectionCloseTransport:
      // A transport close may end the connection in any packet type; an application close is
      // limited to 0-RTT and 1-RTT packets.
      return {true, kAll, false, false};
    case ft::kConnectionCloseApplication:
      return {true, kApplication, false, false};
    case ft::kHandshakeDone:
      return {true, kOneRttOnly, true, false};
    case ft::kDatagram:
    case ft::kDatagramWithLength:
      return {true, kApplication, true, false};
    default:
      // Unknown types give known false and allowed_in 0, so check_frame_allowed rejects them in
      // every packet type.
      return {};
  }
}

Result<void, TransportError> check_frame_allowed(std::uint64_t type, PacketType packet) {
  std::uint8_t bit = 0;
  switch (packet) {
    case PacketType::Initial:
      bit = kInInitial;
      break;
    case PacketType::ZeroRtt:
      bit = kInZeroRtt;
      break;
    case PacketType::Handshake:
      bit = kInHandshake;
      break;
    case PacketType::OneRtt:
      bit = kInOneRtt;
      break;
    case PacketType::Retry:
    case PacketType::VersionNegotiation:
      // bit stays 0 for these two packet types, so the test below fails for any frame type.
      break;
  }
  // For example, an ACK (0x02) in a ZeroRtt packet has kNotZeroRtt & kInZeroRtt == 0, so it is
  // rejected with PROTOCOL_VIOLATION naming type 0x02.
  if ((frame_traits(type).allowed_in & bit) == 0) {
    return fail(TransportError(TransportErrorCode::ProtocolViolation,
                               "frame not allowed in this packet type", type));
  }
  return {};
}

}  // namespace varn::quic
