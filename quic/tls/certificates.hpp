// The certificates an endpoint presents: an Ed25519 raw public key (RFC 7250)
// given by its 32-byte seed, an X.509 chain with its private key in PEM, or
// both; a server holding both answers each client with the type it asks for.
//
// X.509 material comes from PEM files or from a self-signed certificate made
// in memory (ECDSA P-256, for interoperability tests with other QUIC stacks).
// The key material is checked when a configuration is built from it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quic/tls/tls_error.hpp"
#include "runtime/result.hpp"

namespace varn::quic::tls {

struct X509Credentials {
  std::string certificate_chain_pem;  // end entity first
  std::string private_key_pem;
};

struct OwnCertificates {
  std::optional<std::array<std::uint8_t, 32>> ed25519_raw_key_seed;
  std::optional<X509Credentials> x509;

  bool empty() const { return !ed25519_raw_key_seed && !x509; }
};

// Reads both files; InvalidCredentials when either cannot be read.
Result<X509Credentials, TlsError> load_x509_pem_files(const std::string& certificate_file,
                                                      const std::string& private_key_file);

// A fresh P-256 key and a certificate for it, signed by itself, naming the
// given DNS names (the first also as common name), valid from 2020 to 2100.
// The certificate is its own trust anchor: writing `certificate_chain_pem`
// to a file gives the CA file that verifies it.
Result<X509Credentials, TlsError> generate_self_signed_certificate(const std::vector<std::string>& dns_names);

}  // namespace varn::quic::tls
