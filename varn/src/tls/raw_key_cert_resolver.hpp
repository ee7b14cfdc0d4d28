// RawKeyCertResolver: this endpoint's one certified key, presented in every
// handshake whatever the role, server name or offered schemes.
//
// The certificate list has exactly one entry, the 44-byte Ed25519
// SubjectPublicKeyInfo of the endpoint's public key, and the signing key is
// the endpoint's Ed25519 secret key (scheme ED25519). GnuTLS makes the
// handshake signature itself from the same key, loaded through
// `own_certificates()`. Immutable; shared between threads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quic/tls/certificates.hpp"
#include "varn-base/src/key.hpp"
#include "varn/src/tls/raw_key_signature.hpp"

namespace varn::tls {

class RawKeyCertResolver {
 public:
  explicit RawKeyCertResolver(const SecretKey& key);

  // The certificate list: one entry.
  std::span<const Ed25519Spki> certificates() const { return {&spki_, 1}; }
  const Ed25519Spki& spki() const { return spki_; }
  const PublicKey& public_key() const { return public_key_; }
  std::uint16_t signature_scheme() const { return kEd25519SignatureScheme; }
  Signature sign(std::span<const std::uint8_t> message) const { return key_.sign(message); }

  // Client and server roles alike: only raw public keys, always a key.
  bool only_raw_public_keys() const { return true; }
  bool has_certificates() const { return true; }

  // The key in the form the TLS session loads.
  quic::tls::OwnCertificates own_certificates() const;

 private:
  SecretKey key_;
  PublicKey public_key_;
  Ed25519Spki spki_;
};

}  // namespace varn::tls
