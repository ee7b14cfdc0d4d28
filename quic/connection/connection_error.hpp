// ConnectionError: why an application call on a connection was refused.
//
// These are local, recoverable outcomes of API calls (a stream limit reached,
// a stream that does not exist, a call after the connection closed); they
// never close the connection. Protocol failures close the connection and are
// reported as a CloseReason in the ConnectionClosed event instead.
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace varn::quic {

enum class ConnectionErrorKind {
  // The connection is closing, draining or closed.
  Closed,
  // The peer's limit on concurrent streams of this kind is reached; wait for
  // StreamsAvailable.
  StreamLimit,
  // No such stream, or one of the wrong direction for the call.
  UnknownStream,
  // The sending side is finished or reset (by us, or at the peer's
  // STOP_SENDING); nothing more may be written.
  StreamNotWritable,
  // The peer reset the stream: nothing more can be read.
  StreamReset,
  // Stream data before the handshake can carry it (no 0-RTT or 1-RTT keys).
  NotConnected,
  // The peer does not accept DATAGRAM frames, or this one is too large.
  DatagramUnsupported,
  DatagramTooLarge,
  // A key update was asked for before the previous one was acknowledged.
  KeyUpdateNotAllowed,
  // Construction failed: configuration, TLS session or initial keys.
  InvalidConfig,
  Tls,
  Crypto,
  // A new path cannot be probed: migration disabled, no spare connection ID,
  // or the handshake is not confirmed.
  MigrationNotAllowed,
};

class ConnectionError : public ErrorRecord<ConnectionError, ConnectionErrorKind> {
 public:
  using ErrorRecord::ErrorRecord;
  static constexpr std::string_view kTypeName = "ConnectionError";
  static std::string_view kind_name(ConnectionErrorKind kind);
  std::optional<std::string> message() const;
};

}  // namespace varn::quic
