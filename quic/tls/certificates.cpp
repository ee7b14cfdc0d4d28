/*
 * Produces X.509 credentials as PEM text, either by reading a certificate file and a key file or
 * by generating a key and self-signed certificate with GnuTLS. Generation chains every library
 * call on one return code `rc`, so the first failure skips all later steps. `step` records which
 * phase failed for the error message. Handles are released before the result is checked, and
 * exported PEM buffers are zeroed before being freed.
 */
#include "quic/tls/certificates.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <array>
#include <ctime>
#include <fstream>
#include <sstream>

namespace varn::quic::tls {
namespace {

// Fixed validity so that making a certificate reads no clock.
constexpr std::time_t kNotBefore = 1577836800;  // 2020-01-01T00:00:00Z
// Both validity bounds are constants, so every generated certificate carries the same activation
// and expiration times.
constexpr std::time_t kNotAfter = 4102444800;   // 2100-01-01T00:00:00Z

// Reads the whole file in binary mode. An empty file yields an empty string rather than an error;
// only a file that cannot be opened fails.
Result<std::string, TlsError> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return fail(TlsError(TlsErrorKind::InvalidCredentials).caused_by(AnyError::from_message("cannot read " + path)));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Prefixes the GnuTLS error text with the phase that failed, and always reports
// InvalidCredentials.
TlsError gnutls_failure(int rc, std::string_view step) {
  return TlsError(TlsErrorKind::InvalidCredentials)
      .caused_by(AnyError::from_message(std::string(step) + ": " + gnutls_strerror(rc)));
}

// Copies the bytes out, then wipes and frees the GnuTLS buffer and resets the datum so it is not
// freed twice.
std::string take_datum(gnutls_datum_t& datum) {
  std::string text(reinterpret_cast<const char*>(datum.data), datum.size);
  gnutls_memset(datum.data, 0, datum.size);
  gnutls_free(datum.data);
  datum = {};
  return text;
}

}  // namespace

// The certificate file is read first; if it fails, the key file is not read. Neither file's
// contents is checked here.
Result<X509Credentials, TlsError> load_x509_pem_files(const std::string& certificate_file,
                                                      const std::string& private_key_file) {
  VARN_TRY(chain, read_file(certificate_file));
  VARN_TRY(key, read_file(private_key_file));
  return X509Credentials{std::move(chain), std::move(key)};
}

// Each step runs only while `rc` is non-negative, so the first failure falls through to the
// cleanup below.
Result<X509Credentials, TlsError> generate_self_signed_certificate(const std::vector<std::string>& dns_names) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  gnutls_datum_t key_pem{};
  gnutls_datum_t crt_pem{};
  const char* step = "generating the key";
  int rc = gnutls_x509_privkey_init(&key);
  if (rc >= 0) {
    rc = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  }
  if (rc >= 0) {
    step = "building the certificate";
    rc = gnutls_x509_crt_init(&crt);
  }
  if (rc >= 0) rc = gnutls_x509_crt_set_version(crt, 3);
  // Sixteen random bytes form the serial. Clearing the top bit of the first byte keeps the DER
  // INTEGER from reading as negative.
  std::array<unsigned char, 16> serial{};
  if (rc >= 0) rc = gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size());
  serial[0] &= 0x7f;  // a positive INTEGER
  if (rc >= 0) rc = gnutls_x509_crt_set_serial(crt, serial.data(), serial.size());
  if (rc >= 0) rc = gnutls_x509_crt_set_activation_time(crt, kNotBefore);
  if (rc >= 0) rc = gnutls_x509_crt_set_expiration_time(crt, kNotAfter);
  // With no DNS names, the common name is "localhost" and no subject alternative name is added.
  const std::string common_name = dns_names.empty() ? std::string("localhost") : dns_names.front();
  if (rc >= 0) {
    rc = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, common_name.data(),
                                       static_cast<unsigned>(common_name.size()));
  }
  // Every name, including the first, is appended as a DNS subject alternative name.
  for (const std::string& name : dns_names) {
    if (rc < 0) break;
    rc = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(), static_cast<unsigned>(name.size()),
                                              GNUTLS_FSAN_APPEND);
  }
  if (rc >= 0) rc = gnutls_x509_crt_set_basic_constraints(crt, 0, -1);
  if (rc >= 0) rc = gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE);
  if (rc >= 0) rc = gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0);
  if (rc >= 0) rc = gnutls_x509_crt_set_key(crt, key);
  if (rc >= 0) {
    step = "signing the certificate";
    // The certificate is passed as both subject and issuer, so it is signed by its own key.
    rc = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  }
  if (rc >= 0) rc = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &crt_pem);
  // The key is exported as unencrypted PKCS#8 PEM.
  if (rc >= 0) rc = gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &key_pem);
  // Both handles are released on success and failure alike; the PEM buffers outlive them.
  if (crt != nullptr) gnutls_x509_crt_deinit(crt);
  if (key != nullptr) gnutls_x509_privkey_deinit(key);
  if (rc < 0) {
    // The key is exported last, so on failure only the certificate PEM can have been produced; it
    // is wiped and freed.
    if (crt_pem.data != nullptr) take_datum(crt_pem);
    return fail(gnutls_failure(rc, step));
  }
  return X509Credentials{take_datum(crt_pem), take_datum(key_pem)};
}

}  // namespace varn::quic::tls
