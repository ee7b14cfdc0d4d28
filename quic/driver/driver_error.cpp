#include "quic/driver/driver_error.hpp"

namespace varn::quic {

std::string_view DriverError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::ConnectionClosed: return "ConnectionClosed";
    case Kind::EndpointClosed: return "EndpointClosed";
    case Kind::StreamReset: return "StreamReset";
    case Kind::StreamStopped: return "StreamStopped";
    case Kind::StreamClosed: return "StreamClosed";
    case Kind::DatagramUnsupported: return "DatagramUnsupported";
    case Kind::DatagramTooLarge: return "DatagramTooLarge";
    case Kind::InvalidConfig: return "InvalidConfig";
    case Kind::Io: return "Io";
  }
  return "Unknown";
}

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

std::optional<std::string> DriverError::message() const {
  switch (kind()) {
    case Kind::ConnectionClosed:
      if (reason_) return "connection closed: " + reason_->to_string();
      return "connection closed";
    case Kind::EndpointClosed: return "endpoint closed";
    case Kind::StreamReset: return "stream reset by peer with code " + std::to_string(code_);
    case Kind::StreamStopped: return "peer stopped the stream with code " + std::to_string(code_);
    case Kind::StreamClosed: return "stream already finished or reset";
    case Kind::DatagramUnsupported: return "peer takes no datagrams";
    case Kind::DatagramTooLarge: return "datagram too large for the peer";
    case Kind::InvalidConfig: return "connection could not be started";
    case Kind::Io: return "socket error";
  }
  return std::nullopt;
}

}  // namespace varn::quic
