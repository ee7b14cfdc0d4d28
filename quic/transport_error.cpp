/*
 * Turns a TransportError into text. kind_name maps each named code to its registered upper-case
 * name. message builds on it: the TLS alert number for crypto codes, then the reason after a
 * colon, then the frame type in hex when one is set, as in "FRAME_ENCODING_ERROR: <reason> (frame
 * type 0x1e)".
 */
#include "quic/transport_error.hpp"

#include <cstdio>

namespace varn::quic {

std::string_view TransportError::kind_name(TransportErrorCode code) {
  switch (code) {
    case TransportErrorCode::NoError:
      return "NO_ERROR";
    case TransportErrorCode::InternalError:
      return "INTERNAL_ERROR";
    case TransportErrorCode::ConnectionRefused:
      return "CONNECTION_REFUSED";
    case TransportErrorCode::FlowControlError:
      return "FLOW_CONTROL_ERROR";
    case TransportErrorCode::StreamLimitError:
      return "STREAM_LIMIT_ERROR";
    case TransportErrorCode::StreamStateError:
      return "STREAM_STATE_ERROR";
    case TransportErrorCode::FinalSizeError:
      return "FINAL_SIZE_ERROR";
    case TransportErrorCode::FrameEncodingError:
      return "FRAME_ENCODING_ERROR";
    case TransportErrorCode::TransportParameterError:
      return "TRANSPORT_PARAMETER_ERROR";
    case TransportErrorCode::ConnectionIdLimitError:
      return "CONNECTION_ID_LIMIT_ERROR";
    case TransportErrorCode::ProtocolViolation:
      return "PROTOCOL_VIOLATION";
    case TransportErrorCode::InvalidToken:
      return "INVALID_TOKEN";
    case TransportErrorCode::ApplicationError:
      return "APPLICATION_ERROR";
    case TransportErrorCode::CryptoBufferExceeded:
      return "CRYPTO_BUFFER_EXCEEDED";
    case TransportErrorCode::KeyUpdateError:
      return "KEY_UPDATE_ERROR";
    case TransportErrorCode::AeadLimitReached:
      return "AEAD_LIMIT_REACHED";
    case TransportErrorCode::NoViablePath:
      return "NO_VIABLE_PATH";
    default:
      break;
  }
  // Codes without a case of their own land here. Any value from 0x0100 to 0x01ff, such as
  // crypto_error(40) = 0x0128, is "CRYPTO_ERROR"; anything else, such as 0x11, is "UNKNOWN".
  return is_crypto_error(code) ? "CRYPTO_ERROR" : "UNKNOWN";
}

std::optional<std::string> TransportError::message() const {
  std::string out(kind_name(kind()));
  if (is_crypto_error(kind())) {
    char alert[16];
    // The alert is the code minus 0x0100, so 0x0128 prints " (alert 40)". Crypto codes stop at
    // 0x01ff, so the number has at most three digits.
    std::snprintf(alert, sizeof alert, " (alert %u)", static_cast<unsigned>(code() - 0x0100));
    out += alert;
  }
  if (!reason_.empty()) {
    out += ": ";
    out += reason_;
  }
  // Zero is the constructor's default and means no frame caused the error, so no suffix is added.
  if (frame_type_ != 0) {
    char type[40];
    std::snprintf(type, sizeof type, " (frame type 0x%llx)",
                  static_cast<unsigned long long>(frame_type_));
    out += type;
  }
  return out;
}

}  // namespace varn::quic
