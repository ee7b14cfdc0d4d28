/*
 * Gives each DriverErrorKind its name and builds each error's message. ConnectionClosed,
 * StreamReset and StreamStopped compose their text from the reason or peer code stored by the
 * `closed` and `stream` factories, and every other kind takes the fixed text from its table row.
 */
#include "quic/driver/driver_error.hpp"

#include "runtime/kind_table.hpp"

namespace varn::quic {

namespace {

// The connection and stream kinds build their messages from the fields.
constexpr auto kDriverErrorKinds = kind_table<DriverErrorKind>({
    {DriverErrorKind::ConnectionClosed, "ConnectionClosed"},
    {DriverErrorKind::EndpointClosed, "EndpointClosed", "endpoint closed"},
    {DriverErrorKind::StreamReset, "StreamReset"},
    {DriverErrorKind::StreamStopped, "StreamStopped"},
    {DriverErrorKind::StreamClosed, "StreamClosed", "stream already finished or reset"},
    {DriverErrorKind::DatagramUnsupported, "DatagramUnsupported", "peer takes no datagrams"},
    {DriverErrorKind::DatagramTooLarge, "DatagramTooLarge", "datagram too large for the peer"},
    {DriverErrorKind::InvalidConfig, "InvalidConfig", "connection could not be started"},
    {DriverErrorKind::Io, "Io", "socket error"},
});
// Fails the build if a kind is added to DriverErrorKind without a row here.
static_assert(kDriverErrorKinds.covers_every_kind());

}  // namespace

std::string_view DriverError::kind_name(Kind kind) { return kDriverErrorKinds.name(kind); }

// A null reason is allowed; message() then reads just "connection closed".
DriverError DriverError::closed(std::optional<CloseReason> reason, std::source_location where) {
  DriverError e(Kind::ConnectionClosed, where);
  e.reason_ = std::move(reason);
  return e;
}

DriverError DriverError::stream(Kind kind, std::uint64_t code, std::source_location where) {
  DriverError e(kind, where);
  e.code_ = code;
  return e;
}

// For example, StreamStopped with code 7 yields "peer stopped the stream with code 7".
std::optional<std::string> DriverError::message() const {
  switch (kind()) {
    case Kind::ConnectionClosed:
      if (reason_) return "connection closed: " + reason_->to_string();
      return "connection closed";
    case Kind::StreamReset: return "stream reset by peer with code " + std::to_string(code_);
    case Kind::StreamStopped: return "peer stopped the stream with code " + std::to_string(code_);
    default: return kDriverErrorKinds.message(kind());
  }
}

}  // namespace varn::quic
