// Ed25519RawKeyAlgorithm: the one signature-verification algorithm that the
// endpoint's verifiers accept, for TLS signature scheme ED25519 (0x0807).
//
// It verifies with the strict Ed25519 check of `PublicKey::verify`. Stateless
// and thread-safe. Its public-key and signature algorithm ids are both the
// DER content of the Ed25519 AlgorithmIdentifier (06 03 2B 65 70). It is not
// a FIPS algorithm.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "runtime/result.hpp"
#include "varn/src/tls/tls_verify_error.hpp"

namespace varn::tls {

class Ed25519RawKeyAlgorithm {
 public:
  // OID 1.3.101.112, no parameters.
  static constexpr std::array<std::uint8_t, 5> kAlgorithmId = {0x06, 0x03, 0x2b, 0x65, 0x70};

  std::span<const std::uint8_t> public_key_alg_id() const { return kAlgorithmId; }
  std::span<const std::uint8_t> signature_alg_id() const { return kAlgorithmId; }
  bool fips() const { return false; }

  // InvalidSignature when the key is not 32 bytes of a valid point, the
  // signature is not 64 bytes, or it does not verify.
  Result<void, TlsVerifyError> verify_signature(std::span<const std::uint8_t> public_key,
                                                std::span<const std::uint8_t> message,
                                                std::span<const std::uint8_t> signature) const;
};

}  // namespace varn::tls
