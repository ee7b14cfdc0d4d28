// DriverError: why a call on a driven endpoint, connection or stream failed.
//
// Unlike the core's ConnectionError (a refused call on a state machine), these
// are what a task sees: the connection ended (with the reason it ended), the
// peer reset or stopped a stream, the endpoint is gone. A connection that
// ends always reports the same CloseReason to every caller.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "quic/connection/connection_event.hpp"
#include "runtime/error.hpp"

namespace varn::quic {

enum class DriverErrorKind {
  // The connection closed, drained or never finished its handshake; the
  // reason says how.
  ConnectionClosed,
  // The endpoint was closed, or its socket failed.
  EndpointClosed,
  // The peer reset the stream we read (RESET_STREAM, with its code).
  StreamReset,
  // The peer asked us to stop writing the stream (STOP_SENDING, with its code).
  StreamStopped,
  // This side already finished or reset the stream.
  StreamClosed,
  // The peer takes no DATAGRAM frames, or none this large.
  DatagramUnsupported,
  DatagramTooLarge,
  // The connection could not be started (configuration, TLS, keys).
  InvalidConfig,
  // The socket could not be made.
  Io,
};

class DriverError : public ErrorRecord<DriverError, DriverErrorKind> {
 public:
  using Kind = DriverErrorKind;
  static constexpr std::string_view kTypeName = "DriverError";
  static std::string_view kind_name(Kind kind);

  explicit DriverError(Kind kind, std::source_location where = std::source_location::current())
      : ErrorRecord(kind, where) {}
  static DriverError closed(std::optional<CloseReason> reason,
                            std::source_location where = std::source_location::current());
  static DriverError stream(Kind kind, std::uint64_t code,
                            std::source_location where = std::source_location::current());

  // ConnectionClosed: how the connection ended (none when it was dropped
  // without a recorded reason).
  const std::optional<CloseReason>& reason() const { return reason_; }
  // StreamReset / StreamStopped: the peer's application error code.
  std::uint64_t code() const { return code_; }
  std::optional<std::string> message() const;

 private:
  std::optional<CloseReason> reason_;
  std::uint64_t code_ = 0;
};

}  // namespace varn::quic
