// Transport errors: the reason a QUIC connection is closed, as carried in a
// CONNECTION_CLOSE frame of type 0x1c.
//
// A `TransportError` is what every receive-side check of the wire layer
// returns when the peer broke the protocol: its kind is the transport error
// code to send, `frame_type()` is the type of the frame that caused it (0 when
// no frame did), and `reason()` is a short fixed text that may also serve as
// the reason phrase. Codes 0x0100-0x01ff carry a TLS alert (`crypto_error`);
// they are valid kinds even though the enumeration does not name them.
//
// Invariant: `reason()` refers to a string with static storage duration.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace varn::quic {

enum class TransportErrorCode : std::uint64_t {
  NoError = 0x00,
  InternalError = 0x01,
  ConnectionRefused = 0x02,
  FlowControlError = 0x03,
  StreamLimitError = 0x04,
  StreamStateError = 0x05,
  FinalSizeError = 0x06,
  FrameEncodingError = 0x07,
  TransportParameterError = 0x08,
  ConnectionIdLimitError = 0x09,
  ProtocolViolation = 0x0a,
  InvalidToken = 0x0b,
  ApplicationError = 0x0c,
  CryptoBufferExceeded = 0x0d,
  KeyUpdateError = 0x0e,
  AeadLimitReached = 0x0f,
  NoViablePath = 0x10,
  CryptoErrorFirst = 0x0100,
  CryptoErrorLast = 0x01ff,
};

// The code that reports the TLS alert `alert`.
constexpr TransportErrorCode crypto_error(std::uint8_t alert) {
  return static_cast<TransportErrorCode>(0x0100 + alert);
}

constexpr bool is_crypto_error(TransportErrorCode code) {
  return code >= TransportErrorCode::CryptoErrorFirst &&
         code <= TransportErrorCode::CryptoErrorLast;
}

class TransportError : public ErrorRecord<TransportError, TransportErrorCode> {
 public:
  // `reason` must be a string literal (or otherwise outlive the error).
  TransportError(TransportErrorCode code, std::string_view reason, std::uint64_t frame_type = 0,
                 std::source_location where = std::source_location::current())
      : ErrorRecord(code, where), reason_(reason), frame_type_(frame_type) {}

  static constexpr std::string_view kTypeName = "TransportError";
  // The registered name, such as "FRAME_ENCODING_ERROR"; "CRYPTO_ERROR" for
  // any TLS alert, "UNKNOWN" for codes this version does not define.
  static std::string_view kind_name(TransportErrorCode code);
  // "<NAME>: <reason>", with " (frame type 0x..)" when a frame caused it.
  std::optional<std::string> message() const;

  std::uint64_t code() const { return static_cast<std::uint64_t>(kind()); }
  std::uint64_t frame_type() const { return frame_type_; }
  std::string_view reason() const { return reason_; }

 private:
  std::string_view reason_;
  std::uint64_t frame_type_;
};

}  // namespace varn::quic
