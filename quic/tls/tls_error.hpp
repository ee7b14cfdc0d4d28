// TlsError: why a TLS configuration could not be built or a handshake failed.
//
// A failed handshake always carries the TLS alert that ends it (`alert()`),
// whether GnuTLS chose it or one of our own checks (a verifier's rejection,
// missing transport parameters, no common ALPN) did; QUIC reports it as the
// transport error 0x100 + alert (`quic_error_code()`). Errors of the other
// kinds happen outside a handshake and carry no alert. The cause, when there
// is one, is the verifier's error or GnuTLS's own message.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace varn::quic::tls {

enum class TlsErrorKind {
  // The handshake failed; `alert()` says how the peer is told.
  HandshakeFailed,
  // The provider offers no cipher suite or key-exchange group usable with
  // TLS 1.3, or GnuTLS refuses the resulting priorities.
  IncompatibleProvider,
  // The provider lacks TLS_AES_128_GCM_SHA256, which Initial packets use.
  MissingInitialCipherSuite,
  // A key or certificate could not be read or loaded.
  InvalidCredentials,
  // Handshake data at a level that never carries any (0-RTT), or a call
  // made after the handshake failed.
  UnexpectedCall,
  // Keying material was asked for before the handshake completed.
  ExporterUnavailable,
  // GnuTLS failed outside a handshake (memory, random source).
  Internal,
};

// TLS alert descriptions this library sends or inspects (RFC 8446, 6.2).
namespace alert {
inline constexpr std::uint8_t kUnexpectedMessage = 10;
inline constexpr std::uint8_t kHandshakeFailure = 40;
inline constexpr std::uint8_t kBadCertificate = 42;
inline constexpr std::uint8_t kUnsupportedCertificate = 43;
inline constexpr std::uint8_t kCertificateUnknown = 46;
inline constexpr std::uint8_t kIllegalParameter = 47;
inline constexpr std::uint8_t kUnknownCa = 48;
inline constexpr std::uint8_t kAccessDenied = 49;
inline constexpr std::uint8_t kDecodeError = 50;
inline constexpr std::uint8_t kDecryptError = 51;
inline constexpr std::uint8_t kProtocolVersion = 70;
inline constexpr std::uint8_t kInternalError = 80;
inline constexpr std::uint8_t kMissingExtension = 109;
inline constexpr std::uint8_t kUnsupportedExtension = 110;
inline constexpr std::uint8_t kCertificateRequired = 116;
inline constexpr std::uint8_t kNoApplicationProtocol = 120;

// The RFC 8446 name, such as "no_application_protocol"; "unknown" otherwise.
std::string_view name(std::uint8_t alert);
}  // namespace alert

class TlsError : public ErrorRecord<TlsError, TlsErrorKind> {
 public:
  explicit TlsError(TlsErrorKind kind, std::source_location where = std::source_location::current())
      : ErrorRecord(kind, where) {}

  // A failed handshake ended by `alert`.
  static TlsError handshake_failed(std::uint8_t alert, std::source_location where = std::source_location::current()) {
    TlsError error(TlsErrorKind::HandshakeFailed, where);
    error.alert_ = alert;
    return error;
  }

  static constexpr std::string_view kTypeName = "TlsError";
  static std::string_view kind_name(TlsErrorKind kind);
  std::optional<std::string> message() const;

  // Set exactly for HandshakeFailed.
  std::optional<std::uint8_t> alert() const { return alert_; }
  // 0x100 + alert for a failed handshake; 0x01 (INTERNAL_ERROR) otherwise.
  std::uint64_t quic_error_code() const { return alert_ ? 0x100u + *alert_ : 0x01u; }

 private:
  std::optional<std::uint8_t> alert_;
};

}  // namespace varn::quic::tls
