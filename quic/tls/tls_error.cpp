#include "quic/tls/tls_error.hpp"

namespace varn::quic::tls {

std::string_view alert::name(std::uint8_t alert) {
  switch (alert) {
    case 0: return "close_notify";
    case kUnexpectedMessage: return "unexpected_message";
    case 20: return "bad_record_mac";
    case 22: return "record_overflow";
    case kHandshakeFailure: return "handshake_failure";
    case kBadCertificate: return "bad_certificate";
    case kUnsupportedCertificate: return "unsupported_certificate";
    case 44: return "certificate_revoked";
    case 45: return "certificate_expired";
    case kCertificateUnknown: return "certificate_unknown";
    case kIllegalParameter: return "illegal_parameter";
    case kUnknownCa: return "unknown_ca";
    case kAccessDenied: return "access_denied";
    case kDecodeError: return "decode_error";
    case kDecryptError: return "decrypt_error";
    case kProtocolVersion: return "protocol_version";
    case 71: return "insufficient_security";
    case kInternalError: return "internal_error";
    case 86: return "inappropriate_fallback";
    case 90: return "user_canceled";
    case kMissingExtension: return "missing_extension";
    case kUnsupportedExtension: return "unsupported_extension";
    case 112: return "unrecognized_name";
    case 113: return "bad_certificate_status_response";
    case 115: return "unknown_psk_identity";
    case kCertificateRequired: return "certificate_required";
    case kNoApplicationProtocol: return "no_application_protocol";
    default: return "unknown";
  }
}

std::string_view TlsError::kind_name(TlsErrorKind kind) {
  switch (kind) {
    case TlsErrorKind::HandshakeFailed: return "HandshakeFailed";
    case TlsErrorKind::IncompatibleProvider: return "IncompatibleProvider";
    case TlsErrorKind::MissingInitialCipherSuite: return "MissingInitialCipherSuite";
    case TlsErrorKind::InvalidCredentials: return "InvalidCredentials";
    case TlsErrorKind::UnexpectedCall: return "UnexpectedCall";
    case TlsErrorKind::ExporterUnavailable: return "ExporterUnavailable";
    case TlsErrorKind::Internal: return "Internal";
  }
  return "Unknown";
}

std::optional<std::string> TlsError::message() const {
  switch (kind()) {
    case TlsErrorKind::HandshakeFailed: {
      const std::uint8_t code = alert_.value_or(alert::kInternalError);
      return "TLS handshake failed with alert " + std::string(alert::name(code)) + " (" + std::to_string(code) + ")";
    }
    case TlsErrorKind::IncompatibleProvider:
      return "crypto provider offers no usable TLS 1.3 cipher suite or key-exchange group";
    case TlsErrorKind::MissingInitialCipherSuite:
      return "crypto provider lacks TLS_AES_128_GCM_SHA256, needed for QUIC Initial packets";
    case TlsErrorKind::InvalidCredentials: return "invalid TLS key or certificate";
    case TlsErrorKind::UnexpectedCall: return "TLS session used out of order";
    case TlsErrorKind::ExporterUnavailable: return "keying material exporter used before the handshake completed";
    case TlsErrorKind::Internal: return "internal TLS library failure";
  }
  return std::nullopt;
}

}  // namespace varn::quic::tls
