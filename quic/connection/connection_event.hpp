// What a connection tells its application and its endpoint.
//
// Application events come out of `Connection::poll_event` in the order they
// happened. Stream events are edge-triggered: "readable" means data or a FIN
// arrived since the last read emptied the stream, "writable" means room opened
// up after a write was refused for want of it. The application drains the
// queue after every call into the connection.
//
// Endpoint events (`Connection::poll_endpoint_event`) are for the object that
// routes datagrams: which connection IDs now lead to this connection, which no
// longer do, which of the peer's reset tokens would end it, and when the
// connection's state may be dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quic/connection/net_address.hpp"
#include "quic/connection_id.hpp"
#include "quic/stateless_reset.hpp"

namespace varn::quic {

// Path identifiers: 0 is the path the handshake ran on; more come with the
// multipath extension.
using PathId = std::uint32_t;

// Why a connection ended.
struct CloseReason {
  enum class Kind : std::uint8_t {
    Transport,       // a CONNECTION_CLOSE with a transport error code
    Application,     // a CONNECTION_CLOSE with an application error code
    IdleTimeout,     // nothing heard for the idle timeout
    StatelessReset,  // the peer lost the connection's state
    VersionMismatch, // the server speaks no version we do
  };
  Kind kind = Kind::Transport;
  // true: the peer closed (or reset) the connection; false: this side did.
  bool remote = false;
  std::uint64_t error_code = 0;
  std::uint64_t frame_type = 0;  // Transport only
  std::string reason;

  std::string to_string() const;
  friend bool operator==(const CloseReason&, const CloseReason&) = default;
};

namespace event {
// The handshake completed: streams may be used (0.5-RTT for a server).
struct Connected {};
// The handshake is confirmed: Handshake keys are gone, migration allowed.
struct HandshakeConfirmed {};
// The peer opened a stream (announced once, before any other event for it).
struct StreamOpened {
  std::uint64_t stream_id = 0;
};
struct StreamReadable {
  std::uint64_t stream_id = 0;
};
struct StreamWritable {
  std::uint64_t stream_id = 0;
};
// Everything we wrote on the stream, FIN included, was acknowledged.
struct StreamFinished {
  std::uint64_t stream_id = 0;
};
// The peer reset its sending side of the stream (RESET_STREAM).
struct StreamReset {
  std::uint64_t stream_id = 0;
  std::uint64_t error_code = 0;
};
// The peer asked us to stop sending on the stream (STOP_SENDING); our side is
// reset with the same code.
struct StreamStopped {
  std::uint64_t stream_id = 0;
  std::uint64_t error_code = 0;
};
// The peer raised its stream limit: more streams of that kind can be opened.
struct StreamsAvailable {
  bool bidirectional = true;
};
// The received DATAGRAM queue went from empty to non-empty.
struct DatagramReceived {};
// The connection is closing or draining; no more data moves.
struct ConnectionClosed {
  CloseReason reason;
};
// A path's peer address proved reachable (PATH_RESPONSE).
struct PathValidated {
  PathId path = 0;
  PathAddress address;
};
// Validation of a new address failed; the path stays where it was.
struct PathValidationFailed {
  PathId path = 0;
  PathAddress address;
};
// The peer moved (migration or NAT rebinding): packets now go here.
struct PeerAddressChanged {
  PathId path = 0;
  PathAddress address;
};
// A server gave us an address-validation token for later connections.
struct NewToken {
  std::vector<std::uint8_t> token;
};
}  // namespace event

using ConnectionEvent =
    std::variant<event::Connected, event::HandshakeConfirmed, event::StreamOpened, event::StreamReadable,
                 event::StreamWritable, event::StreamFinished, event::StreamReset, event::StreamStopped,
                 event::StreamsAvailable, event::DatagramReceived, event::ConnectionClosed, event::PathValidated,
                 event::PathValidationFailed, event::PeerAddressChanged, event::NewToken>;

namespace endpoint_event {
// Packets with this destination connection ID belong to this connection.
struct ConnectionIdIssued {
  ConnectionId id;
  std::uint64_t sequence_number = 0;
  StatelessResetToken reset_token;
};
// This connection ID no longer leads here.
struct ConnectionIdRetired {
  ConnectionId id;
};
// A datagram that ends in this token and is not otherwise a packet of ours
// may be the peer's stateless reset of this connection (the peer gave the
// token with one of its connection IDs).
struct ResetTokenAdded {
  StatelessResetToken token;
};
// The connection ID this token came with was retired: it no longer applies.
struct ResetTokenRemoved {
  StatelessResetToken token;
};
// The connection is over and sends nothing more: drop it.
struct Drained {};
}  // namespace endpoint_event

using EndpointEvent =
    std::variant<endpoint_event::ConnectionIdIssued, endpoint_event::ConnectionIdRetired,
                 endpoint_event::ResetTokenAdded, endpoint_event::ResetTokenRemoved, endpoint_event::Drained>;

}  // namespace varn::quic
