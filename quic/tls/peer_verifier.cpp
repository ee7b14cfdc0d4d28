/*
 * Provides two PeerVerifier implementations. The first accepts every certificate and is shared as
 * one static instance. The second owns a GnuTLS trust list loaded from a PEM file. It parses the
 * DER chain into GnuTLS certificates and verifies the chain against the list, asking for a
 * hostname match when a server was dialled by DNS name and checking an IP literal itself. It then
 * frees the parsed certificates and turns any failure status into an alert code and a readable
 * reason.
 */
#include "quic/tls/peer_verifier.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <vector>

namespace varn::quic::tls {
namespace {

class AcceptAny final : public PeerVerifier {
 public:
  Result<void, CertificateRejection> verify(const PeerCertificates&) const override { return {}; }
};

class X509CaFileVerifier final : public PeerVerifier {
 public:
  explicit X509CaFileVerifier(gnutls_x509_trust_list_t trust) : trust_(trust) {}
  // Owns the trust list for its whole lifetime. The argument 1 also frees the certificates that
  // were added to the list.
  ~X509CaFileVerifier() override { gnutls_x509_trust_list_deinit(trust_, 1); }
  X509CaFileVerifier(const X509CaFileVerifier&) = delete;
  X509CaFileVerifier& operator=(const X509CaFileVerifier&) = delete;

  Result<void, CertificateRejection> verify(const PeerCertificates& peer) const override;

 private:
  gnutls_x509_trust_list_t trust_;
};

CertificateRejection rejection(std::uint8_t alert, std::string text) {
  return CertificateRejection{alert, AnyError::from_message(std::move(text))};
}

Result<void, CertificateRejection> X509CaFileVerifier::verify(const PeerCertificates& peer) const {
  if (peer.type != CertificateType::X509) {
    return fail(rejection(alert::kUnsupportedCertificate, "not an X.509 certificate"));
  }
  // Null-initialised so that release frees only the entries that init reached when parsing stops
  // partway through the chain.
  std::vector<gnutls_x509_crt_t> chain(peer.chain.size(), nullptr);
  auto release = [&chain] {
    for (gnutls_x509_crt_t crt : chain) {
      if (crt != nullptr) gnutls_x509_crt_deinit(crt);
    }
  };
  for (std::size_t i = 0; i < chain.size(); ++i) {
    // The cast only fits the non-const field of gnutls_datum_t.
    gnutls_datum_t der{const_cast<unsigned char*>(peer.chain[i].data()), static_cast<unsigned>(peer.chain[i].size())};
    if (gnutls_x509_crt_init(&chain[i]) < 0 || gnutls_x509_crt_import(chain[i], &der, GNUTLS_X509_FMT_DER) < 0) {
      release();
      return fail(rejection(alert::kBadCertificate, "certificate " + std::to_string(i) + " is not valid DER"));
    }
  }
  std::vector<gnutls_typed_vdata_st> checks;
  // A null-terminated copy of the name. The size 0 in the check entry tells GnuTLS to read it as a
  // C string, and the copy must live until the verify call returns.
  std::string name(peer.server_name);
  // Only a client checking a server by DNS name asks for a hostname match. For a verified client,
  // or for an IP literal, `checks` stays empty and null is passed instead.
  if (peer.role == VerifiedRole::Server && peer.server_name_type == ServerNameType::Dns) {
    checks.push_back({GNUTLS_DT_DNS_HOSTNAME, reinterpret_cast<unsigned char*>(name.data()), 0});
  }
  unsigned status = 0;
  int rc = gnutls_x509_trust_list_verify_crt2(trust_, chain.data(), static_cast<unsigned>(chain.size()),
                                              checks.empty() ? nullptr : checks.data(),
                                              static_cast<unsigned>(checks.size()), 0, &status, nullptr);
  // GnuTLS matches an IP literal against the certificate's iPAddress names.
  if (rc >= 0 && status == 0 && peer.role == VerifiedRole::Server &&
      peer.server_name_type == ServerNameType::IpAddress &&
      gnutls_x509_crt_check_hostname2(chain[0], name.c_str(), 0) == 0) {
    // The chain verified, but the end entity does not match the IP literal. Marking it as an
    // unexpected owner makes the code below report bad_certificate.
    status = GNUTLS_CERT_UNEXPECTED_OWNER;
  }
  // Freed before any of the returns below; rc and status already hold everything they need.
  release();
  // A negative rc is a failure of the call itself, not a verdict on the chain.
  if (rc < 0) return fail(rejection(alert::kBadCertificate, gnutls_strerror(rc)));
  if (status == 0) return {};
  gnutls_datum_t text{};
  std::string why = "certificate not trusted";
  // If printing the status fails, the generic reason stays.
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) >= 0) {
    why = std::string(reinterpret_cast<const char*>(text.data), text.size);
    gnutls_free(text.data);
  }
  // A missing or non-CA signer means the chain reaches no trusted authority, giving unknown_ca. A
  // status with only GNUTLS_CERT_EXPIRED set gives bad_certificate instead.
  const std::uint8_t alert_code = (status & (GNUTLS_CERT_SIGNER_NOT_FOUND | GNUTLS_CERT_SIGNER_NOT_CA)) != 0
                                      ? alert::kUnknownCa
                                      : alert::kBadCertificate;
  return fail(rejection(alert_code, std::move(why)));
}

}  // namespace

std::shared_ptr<const PeerVerifier> accept_any_certificate() {
  // Created once, on the first call, under the C++ rules for static locals, then shared by every
  // caller.
  static const auto verifier = std::make_shared<const AcceptAny>();
  return verifier;
}

Result<std::shared_ptr<const PeerVerifier>, TlsError> x509_ca_file_verifier(const std::string& ca_file) {
  gnutls_x509_trust_list_t trust = nullptr;
  int rc = gnutls_x509_trust_list_init(&trust, 0);
  if (rc < 0) {
    return fail(TlsError(TlsErrorKind::Internal).caused_by(AnyError::from_message(gnutls_strerror(rc))));
  }
  rc = gnutls_x509_trust_list_add_trust_file(trust, ca_file.c_str(), nullptr, GNUTLS_X509_FMT_PEM, 0, 0);
  // The add call returns how many certificates it read. Zero means the file held no authority and
  // negative means an error. Both cases free the list and fail with InvalidCredentials, and
  // GnuTLS's message is appended only for a negative code.
  if (rc <= 0) {
    gnutls_x509_trust_list_deinit(trust, 1);
    std::string why = "no certificate authority read from " + ca_file;
    if (rc < 0) (why += ": ") += gnutls_strerror(rc);
    return fail(TlsError(TlsErrorKind::InvalidCredentials).caused_by(AnyError::from_message(std::move(why))));
  }
  // Ownership of the trust list passes to the verifier, whose destructor frees it.
  return std::shared_ptr<const PeerVerifier>(std::make_shared<const X509CaFileVerifier>(trust));
}

}  // namespace varn::quic::tls
