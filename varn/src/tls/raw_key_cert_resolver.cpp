/*
 * Derives the public key and its SPKI once at construction, and exports the secret key's bytes in
 * the form the TLS session loads.
 */
#include "varn/src/tls/raw_key_cert_resolver.hpp"

namespace varn::tls {

RawKeyCertResolver::RawKeyCertResolver(const SecretKey& key)
    : key_(key), public_key_(key.public_key()), spki_(ed25519_spki(public_key_)) {}

quic::tls::OwnCertificates RawKeyCertResolver::own_certificates() const {
  quic::tls::OwnCertificates own;
  own.ed25519_raw_key_seed = key_.to_bytes();
  return own;
}

}  // namespace varn::tls
