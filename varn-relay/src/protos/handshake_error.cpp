/*
 * Supplies names and messages for handshake errors, and the factories that set each kind's fields.
 * BodyError takes both from a kind table checked at compile time. Error switches on its kind and
 * builds its messages from `reason`, `frame_type` and `expected_types`.
 */
#include "varn-relay/src/protos/handshake_error.hpp"

#include <utility>

#include "runtime/kind_table.hpp"

namespace varn::relay::handshake {

namespace {

constexpr auto kBodyKinds = kind_table<BodyErrorKind>({
    {BodyErrorKind::UnexpectedEnd, "UnexpectedEnd", "frame body ends too early"},
    {BodyErrorKind::InvalidLength, "InvalidLength", "length prefix is not a valid LEB128 length"},
    {BodyErrorKind::InvalidSignatureLength, "InvalidSignatureLength", "signature length is not 64"},
    {BodyErrorKind::InvalidPublicKey, "InvalidPublicKey", "invalid public key"},
    {BodyErrorKind::InvalidUtf8, "InvalidUtf8", "text is not valid UTF-8"},
});
// Compilation fails when covers_every_kind() reports false for this table.
static_assert(kBodyKinds.covers_every_kind());

}  // namespace

std::string_view BodyError::kind_name(BodyErrorKind kind) { return kBodyKinds.name(kind); }

std::optional<std::string> BodyError::message() const { return kBodyKinds.message(kind()); }

Error Error::server_denied_auth(std::string reason, std::source_location where) {
  // Only this kind sets reason_; for any other kind it stays empty.
  Error error(ErrorKind::ServerDeniedAuth, where);
  error.reason_ = std::move(reason);
  return error;
}

Error Error::unexpected_frame_type(FrameType frame_type, std::vector<FrameType> expected_types,
                                   std::source_location where) {
  Error error(ErrorKind::UnexpectedFrameType, where);
  error.frame_type_ = frame_type;
  // The expected types keep the caller's order, and message() lists them in that order.
  error.expected_types_ = std::move(expected_types);
  return error;
}

Error Error::deserialization_error(FrameType frame_type, std::source_location where) {
  Error error(ErrorKind::DeserializationError, where);
  // Only frame_type_ is set; the body error is attached by the caller as the cause.
  error.frame_type_ = frame_type;
  return error;
}

std::string_view Error::kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Websocket: return "Websocket";
    case ErrorKind::UnexpectedEnd: return "UnexpectedEnd";
    case ErrorKind::FrameTypeError: return "FrameTypeError";
    case ErrorKind::ServerDeniedAuth: return "ServerDeniedAuth";
    case ErrorKind::UnexpectedFrameType: return "UnexpectedFrameType";
    case ErrorKind::DeserializationError: return "DeserializationError";
  }
  // Reached only for a value outside the enumerators.
  return "Unknown";
}

std::optional<std::string> Error::message() const {
  switch (kind()) {
    case ErrorKind::Websocket:
    case ErrorKind::FrameTypeError: return std::nullopt;
    case ErrorKind::UnexpectedEnd: return "Handshake stream ended prematurely";
    // An empty reason still prints the parentheses, as "...authentication ()".
    case ErrorKind::ServerDeniedAuth: return "The relay denied our authentication (" + reason_ + ")";
    case ErrorKind::UnexpectedFrameType: {
      // For example, Pong against [ServerChallenge, ServerDeniesAuth] gives "Unexpected tag, got
      // Pong, but expected one of [ServerChallenge, ServerDeniesAuth]". An empty list prints "[]".
      std::string text = "Unexpected tag, got ";
      text += relay::to_string(frame_type_);
      text += ", but expected one of [";
      for (std::size_t i = 0; i < expected_types_.size(); ++i) {
        // A separator goes before every name but the first.
        if (i > 0) text += ", ";
        text += relay::to_string(expected_types_[i]);
      }
      return text + "]";
    }
    case ErrorKind::DeserializationError:
      return "Handshake failed while deserializing " + std::string(relay::to_string(frame_type_)) +
             " frame";
  }
  // Reached only for a value outside the enumerators.
  return std::nullopt;
}

}  // namespace varn::relay::handshake
