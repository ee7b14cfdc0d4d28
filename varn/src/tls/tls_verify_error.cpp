/*
 * Builds TlsVerifyError values through named factories, each fixing one kind and, for
 * InvalidCertificate and PeerIncompatible, also storing the detail that only those two kinds
 * carry. A constant kind table gives each kind its name and, where the text is fixed, its message.
 * message() builds text from the stored detail for the two detailed kinds and otherwise reads the
 * table. alert() maps the kind, and the certificate detail, to a TLS alert code. Both dereference
 * the detail fields, so they rely on the factories having set them for those kinds.
 */
#include "varn/src/tls/tls_verify_error.hpp"

#include "quic/tls/tls_error.hpp"
#include "runtime/kind_table.hpp"

namespace varn::tls {

namespace alert = quic::tls::alert;

namespace {

// The InvalidCertificate and PeerIncompatible entries carry no message because message() builds
// their text from the stored detail.
constexpr auto kTlsVerifyErrorKinds = kind_table<TlsVerifyErrorKind>({
    {TlsVerifyErrorKind::InvalidCertificate, "InvalidCertificate"},  // with the certificate error
    {TlsVerifyErrorKind::UnsupportedNameType, "UnsupportedNameType",
     "presented server name type wasn't supported"},
    {TlsVerifyErrorKind::PeerIncompatible, "PeerIncompatible"},  // with the reason
    {TlsVerifyErrorKind::InvalidSignature, "InvalidSignature", "invalid signature"},
    {TlsVerifyErrorKind::PeerMisbehaved, "PeerMisbehaved",
     "peer misbehaved: SignedHandshakeWithUnadvertisedSigScheme"},
});
// Evaluated at compile time, so a false result from covers_every_kind() stops the build.
static_assert(kTlsVerifyErrorKinds.covers_every_kind());

}  // namespace

// This is the only place certificate_error_ is set, and message() and alert() dereference it for
// this kind.
TlsVerifyError TlsVerifyError::invalid_certificate(CertificateError error, std::source_location where) {
  TlsVerifyError out(TlsVerifyErrorKind::InvalidCertificate, where);
  out.certificate_error_ = error;
  return out;
}

TlsVerifyError TlsVerifyError::unsupported_name_type(std::source_location where) {
  return TlsVerifyError(TlsVerifyErrorKind::UnsupportedNameType, where);
}

// This is the only place peer_incompatible_ is set, and message() dereferences it for this kind.
TlsVerifyError TlsVerifyError::peer_incompatible(PeerIncompatible reason, std::source_location where) {
  TlsVerifyError out(TlsVerifyErrorKind::PeerIncompatible, where);
  out.peer_incompatible_ = reason;
  return out;
}

TlsVerifyError TlsVerifyError::invalid_signature(std::source_location where) {
  return TlsVerifyError(TlsVerifyErrorKind::InvalidSignature, where);
}

// The method is named after the cause, but the error is stored as PeerMisbehaved, whose fixed
// table message names the unadvertised signature scheme.
TlsVerifyError TlsVerifyError::unadvertised_signature_scheme(std::source_location where) {
  return TlsVerifyError(TlsVerifyErrorKind::PeerMisbehaved, where);
}

std::string_view TlsVerifyError::kind_name(TlsVerifyErrorKind kind) { return kTlsVerifyErrorKinds.name(kind); }

std::string_view to_string(CertificateError error) {
  switch (error) {
    case CertificateError::NotValidForName: return "NotValidForName";
    case CertificateError::UnknownIssuer: return "UnknownIssuer";
    case CertificateError::BadSignature: return "BadSignature";
    case CertificateError::BadEncoding: return "BadEncoding";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer.
  return "Unknown";
}

std::string_view to_string(PeerIncompatible reason) {
  switch (reason) {
    case PeerIncompatible::Tls12NotOffered: return "Tls12NotOffered";
  }
  return "Unknown";
}

std::optional<std::string> TlsVerifyError::message() const {
  switch (kind()) {
    case TlsVerifyErrorKind::InvalidCertificate:
      return "invalid peer certificate: " + std::string(tls::to_string(*certificate_error_));
    case TlsVerifyErrorKind::PeerIncompatible:
      return "peer is incompatible: " + std::string(tls::to_string(*peer_incompatible_));
    // UnsupportedNameType, InvalidSignature and PeerMisbehaved take their fixed text from the
    // table.
    default: return kTlsVerifyErrorKinds.message(kind());
  }
}

std::uint8_t TlsVerifyError::alert() const {
  // A certificate with BadSignature maps to the same decrypt_error alert below.
  if (kind() == TlsVerifyErrorKind::InvalidSignature) return alert::kDecryptError;
  if (kind() == TlsVerifyErrorKind::PeerMisbehaved) return alert::kIllegalParameter;
  // Past this line only InvalidCertificate remains, so the dereference below always sees a set
  // certificate_error_; for example, invalid_certificate(UnknownIssuer).alert() returns
  // kUnknownCa.
  if (kind() != TlsVerifyErrorKind::InvalidCertificate) return alert::kHandshakeFailure;
  switch (*certificate_error_) {
    case CertificateError::NotValidForName: return alert::kBadCertificate;
    case CertificateError::UnknownIssuer: return alert::kUnknownCa;
    case CertificateError::BadSignature: return alert::kDecryptError;
    case CertificateError::BadEncoding: return alert::kDecodeError;
  }
  return alert::kHandshakeFailure;
}

}  // namespace varn::tls
