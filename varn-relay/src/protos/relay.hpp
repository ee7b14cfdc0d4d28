// The relay protocol's data frames: what an endpoint sends to a relay after
// the handshake (`ClientToRelayMessage`) and what it receives
// (`RelayToClientMessage`), with their encoders and decoders.
//
// Each frame travels as one whole binary WebSocket message, so a frame has no
// length of its own: the frame-type field (see common.hpp), then the payload
// up to the end of the message. Payloads, by type:
//
//   4 ClientToRelayDatagram        destination id (32), ECN (1), contents
//   5 ClientToRelayDatagramBatch   destination id (32), ECN (1), segment size
//                                  (2, big-endian), contents
//   6 RelayToClientDatagram        source id (32), ECN (1), contents
//   7 RelayToClientDatagramBatch   source id (32), ECN (1), segment size (2),
//                                  contents
//   8 EndpointGone                 endpoint id (exactly 32)
//   9 Ping, 10 Pong                exactly 8 opaque bytes
//   11 Health                      UTF-8 text filling the payload (V1 only)
//   12 Restarting                  reconnect-in ms (u32 BE), try-for ms (u32 BE)
//   13 Status                      status byte; later bytes ignored (V2 on)
//
// Types 0 to 3 belong to the handshake (handshake.hpp). The batch types are
// used exactly when a segment size is present. Only the two low bits of the
// ECN byte count on decoding. Decoders never read past their input and never
// abort on malformed bytes.
//
// The client side encodes client-to-relay frames and decodes relay-to-client
// frames; the opposite pair exists for relays written in this project's tests
// and tools.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "runtime/result.hpp"
#include "varn-base/src/key.hpp"
#include "varn-relay/src/key_cache.hpp"
#include "varn-relay/src/protos/common.hpp"
#include "varn-relay/src/protos/datagrams.hpp"
#include "varn-relay/src/protos/frame_error.hpp"
#include "varn-relay/src/protos/status.hpp"
#include "varn-relay/src/protos/version.hpp"

namespace varn::relay {

using PingData = std::array<std::uint8_t, 8>;

struct ClientToRelayMessage {
  struct Datagrams {
    EndpointId destination;
    relay::Datagrams datagrams;
    friend bool operator==(const Datagrams&, const Datagrams&) = default;
  };
  struct Ping {
    PingData data;
    friend bool operator==(const Ping&, const Ping&) = default;
  };
  struct Pong {
    PingData data;
    friend bool operator==(const Pong&, const Pong&) = default;
  };

  std::variant<Datagrams, Ping, Pong> value;

  friend bool operator==(const ClientToRelayMessage&, const ClientToRelayMessage&) = default;
};

struct RelayToClientMessage {
  struct Datagrams {
    EndpointId remote_endpoint_id;
    relay::Datagrams datagrams;
    friend bool operator==(const Datagrams&, const Datagrams&) = default;
  };
  // The relay no longer has a connection for that endpoint.
  struct EndpointGone {
    EndpointId endpoint_id;
    friend bool operator==(const EndpointGone&, const EndpointGone&) = default;
  };
  struct Ping {
    PingData data;
    friend bool operator==(const Ping&, const Ping&) = default;
  };
  struct Pong {
    PingData data;
    friend bool operator==(const Pong&, const Pong&) = default;
  };
  struct Health {
    std::string problem;
    friend bool operator==(const Health&, const Health&) = default;
  };
  // The relay is about to restart: reconnect after `reconnect_in` and keep
  // trying for `try_for`.
  struct Restarting {
    std::chrono::milliseconds reconnect_in;
    std::chrono::milliseconds try_for;
    friend bool operator==(const Restarting&, const Restarting&) = default;
  };
  struct Status {
    relay::Status status;
    friend bool operator==(const Status&, const Status&) = default;
  };

  std::variant<Datagrams, EndpointGone, Ping, Pong, Health, Restarting, Status> value;

  friend bool operator==(const RelayToClientMessage&, const RelayToClientMessage&) = default;
};

// The frame type a message is sent with.
FrameType frame_type_of(const ClientToRelayMessage& message);
FrameType frame_type_of(const RelayToClientMessage& message);

// Bytes `encode` appends: the type field and the payload.
std::size_t encoded_len(const ClientToRelayMessage& message);
std::size_t encoded_len(const RelayToClientMessage& message);

// Appends one frame. No size check: see `check_send`.
void encode(const ClientToRelayMessage& message, std::vector<std::uint8_t>& out);
// Appends one frame. Health and Status are written whatever the version: the
// relay chooses by the version it negotiated. Durations are written in whole
// milliseconds, saturated at the largest u32.
void encode(const RelayToClientMessage& message, std::vector<std::uint8_t>& out);

// The checks made before a message goes on the wire, in this order:
// ExceedsMaxPacketSize { encoded length } when the frame would be longer than
// kMaxPacketSize; EmptyPacket for datagrams without contents.
Result<void, SendError> check_send(const ClientToRelayMessage& message);

// Decodes one relay-to-client frame (a whole message). Checks, in order:
// FrameTypeError (cause: the FrameTypeError); FrameTooLarge { payload length }
// above kMaxPacketSize; InvalidFrameType for a type outside 6 to 13; then by
// type InvalidFrame for a payload of the wrong size, InvalidPublicKey (cause:
// the key cache's error), FrameNotAllowedInVersion for Health under V2 or
// Status under V1, InvalidProtocolMessageEncoding for Health text that is not
// UTF-8. Endpoint ids go through `keys`.
Result<RelayToClientMessage, Error> decode_relay_to_client(std::span<const std::uint8_t> frame,
                                                           const KeyCache& keys,
                                                           RelayProtocolVersion version);

// The relay side's decoder, with the same checks for types 4, 5, 9 and 10;
// any other type is InvalidFrameType.
Result<ClientToRelayMessage, Error> decode_client_to_relay(std::span<const std::uint8_t> frame,
                                                           const KeyCache& keys);

}  // namespace varn::relay
