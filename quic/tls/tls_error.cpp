/*
 * Names TLS alerts and TlsError kinds, and composes TlsError messages. Kind names and fixed
 * messages come from a compile-time table. HandshakeFailed has no fixed message, because its text
 * is built from its alert.
 */
#include "quic/tls/tls_error.hpp"

#include "runtime/kind_table.hpp"

namespace varn::quic::tls {

std::string_view alert::name(std::uint8_t alert) {
  // Alerts this library sends or inspects use their named constants. The other RFC 8446
  // descriptions appear as plain numbers, and any other value maps to "unknown".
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

namespace {

// Each entry holds a kind, its name and, for every kind except HandshakeFailed, a fixed message.
constexpr auto kTlsErrorKinds = kind_table<TlsErrorKind>({
    {TlsErrorKind::HandshakeFailed, "HandshakeFailed"},  // with the alert
    {TlsErrorKind::IncompatibleProvider, "IncompatibleProvider",
     "crypto provider offers no usable TLS 1.3 cipher suite or key-exchange group"},
    {TlsErrorKind::MissingInitialCipherSuite, "MissingInitialCipherSuite",
     "crypto provider lacks TLS_AES_128_GCM_SHA256, needed for QUIC Initial packets"},
    {TlsErrorKind::InvalidCredentials, "InvalidCredentials", "invalid TLS key or certificate"},
    {TlsErrorKind::UnexpectedCall, "UnexpectedCall", "TLS session used out of order"},
    {TlsErrorKind::ExporterUnavailable, "ExporterUnavailable",
     "keying material exporter used before the handshake completed"},
    {TlsErrorKind::Internal, "Internal", "internal TLS library failure"},
});
// Stops the build when covers_every_kind reports a kind without an entry.
static_assert(kTlsErrorKinds.covers_every_kind());

}  // namespace

std::string_view TlsError::kind_name(TlsErrorKind kind) { return kTlsErrorKinds.name(kind); }

std::optional<std::string> TlsError::message() const {
  // Every kind other than HandshakeFailed takes its message from the table.
  if (kind() != TlsErrorKind::HandshakeFailed) return kTlsErrorKinds.message(kind());
  // alert_ is set by handshake_failed. A HandshakeFailed error made with the plain constructor has
  // none, so it falls back to internal_error (80).
  const std::uint8_t code = alert_.value_or(alert::kInternalError);
  // For example, alert 120 gives "TLS handshake failed with alert no_application_protocol (120)".
  return "TLS handshake failed with alert " + std::string(alert::name(code)) + " (" + std::to_string(code) + ")";
}

}  // namespace varn::quic::tls
