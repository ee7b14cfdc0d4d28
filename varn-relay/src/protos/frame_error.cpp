/*
 * Names and formats relay frame errors. Most kind names and messages come from a table checked at
 * compile time. FrameTooLarge and InvalidFrameType build their messages from the field their
 * factory sets. SendError names and formats its kinds with switches.
 */
#include "varn-relay/src/protos/frame_error.hpp"

#include "runtime/kind_table.hpp"

namespace varn::relay {

namespace {

// FrameTooLarge, FrameTypeError and InvalidFrameType have no message in this table; message()
// builds the first and last of these from their fields.
constexpr auto kRelayErrorKinds = kind_table<ErrorKind>({
    {ErrorKind::FrameTooLarge, "FrameTooLarge"},  // with the frame's length
    {ErrorKind::FrameTypeError, "FrameTypeError"},
    {ErrorKind::InvalidPublicKey, "InvalidPublicKey", "Invalid public key"},
    {ErrorKind::InvalidFrame, "InvalidFrame", "Invalid frame encoding"},
    {ErrorKind::InvalidFrameType, "InvalidFrameType"},  // with the frame type
    {ErrorKind::InvalidProtocolMessageEncoding, "InvalidProtocolMessageEncoding",
     "Invalid protocol message encoding"},
    {ErrorKind::FrameNotAllowedInVersion, "FrameNotAllowedInVersion",
     "Received a frame not allowed in this protocol version."},
});
// Compilation fails when covers_every_kind() reports false for this table.
static_assert(kRelayErrorKinds.covers_every_kind());

}  // namespace

Error Error::frame_too_large(std::size_t frame_len, std::source_location where) {
  // An error of this kind built through the plain constructor keeps frame_len_ at zero.
  Error error(ErrorKind::FrameTooLarge, where);
  error.frame_len_ = frame_len;
  return error;
}

Error Error::invalid_frame_type(FrameType frame_type, std::source_location where) {
  Error error(ErrorKind::InvalidFrameType, where);
  error.frame_type_ = frame_type;
  return error;
}

std::string_view Error::kind_name(ErrorKind kind) { return kRelayErrorKinds.name(kind); }

std::optional<std::string> Error::message() const {
  switch (kind()) {
    case ErrorKind::FrameTooLarge:
      // For example, a 70000-byte payload gives "Frame is too large, has 70000 bytes".
      return "Frame is too large, has " + std::to_string(frame_len_) + " bytes";
    case ErrorKind::InvalidFrameType:
      return "Invalid frame type: " + std::string(relay::to_string(frame_type_));
    default: return kRelayErrorKinds.message(kind());
  }
}

SendError SendError::exceeds_max_packet_size(std::size_t size, std::source_location where) {
  SendError error(SendErrorKind::ExceedsMaxPacketSize, where);
  error.size_ = size;
  return error;
}

std::string_view SendError::kind_name(SendErrorKind kind) {
  switch (kind) {
    case SendErrorKind::StreamError: return "StreamError";
    case SendErrorKind::ExceedsMaxPacketSize: return "ExceedsMaxPacketSize";
    case SendErrorKind::EmptyPacket: return "EmptyPacket";
  }
  // Reached only for a value outside the enumerators.
  return "Unknown";
}

std::optional<std::string> SendError::message() const {
  switch (kind()) {
    case SendErrorKind::StreamError: return std::nullopt;
    case SendErrorKind::ExceedsMaxPacketSize:
      // For example, a 70000-byte frame gives "Exceeds max packet size (65536): 70000".
      return "Exceeds max packet size (" + std::to_string(kMaxPacketSize) +
             "): " + std::to_string(size_);
    case SendErrorKind::EmptyPacket: return "Attempted to send empty packet";
  }
  return std::nullopt;
}

}  // namespace varn::relay
