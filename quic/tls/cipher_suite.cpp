/*
 * Maps cipher suites and key-exchange groups to their text names and builds the default crypto
 * provider.
 */
#include "quic/tls/cipher_suite.hpp"

namespace varn::quic::tls {

std::string_view to_string(CipherSuite suite) {
  switch (suite) {
    case CipherSuite::Aes128GcmSha256: return "TLS_AES_128_GCM_SHA256";
    case CipherSuite::Aes256GcmSha384: return "TLS_AES_256_GCM_SHA384";
    case CipherSuite::Chacha20Poly1305Sha256: return "TLS_CHACHA20_POLY1305_SHA256";
  }
  // Reached only for a value outside the enumerators.
  return "Unknown";
}

std::string_view to_string(KeyExchangeGroup group) {
  switch (group) {
    case KeyExchangeGroup::Secp256r1: return "secp256r1";
    case KeyExchangeGroup::Secp384r1: return "secp384r1";
    case KeyExchangeGroup::X25519: return "x25519";
  }
  return "unknown";
}

// Lists are in preference order. AES-128-GCM is included, so this provider passes the
// initial-suite check when a context is built.
CryptoProvider CryptoProvider::standard() {
  return CryptoProvider{
      {CipherSuite::Aes256GcmSha384, CipherSuite::Aes128GcmSha256, CipherSuite::Chacha20Poly1305Sha256},
      {KeyExchangeGroup::X25519, KeyExchangeGroup::Secp256r1, KeyExchangeGroup::Secp384r1},
  };
}

}  // namespace varn::quic::tls
