// HKDF (RFC 5869) and the TLS 1.3 HKDF-Expand-Label built on it: how QUIC
// turns a traffic secret into keys, IVs and the next secret.
//
// All QUIC labels use an empty context. Outputs are written into the caller's
// buffer; nothing is allocated.
#pragma once

#include <string_view>

#include "quic/cipher_suite.hpp"
#include "quic/crypto_error.hpp"
#include "quic/wire_buffer.hpp"
#include "runtime/result.hpp"

namespace varn::quic {

enum class HashAlgorithm : std::uint8_t { Sha256, Sha384 };

constexpr HashAlgorithm hash_of(CipherSuite suite) {
  return suite == CipherSuite::Aes256GcmSha384 ? HashAlgorithm::Sha384 : HashAlgorithm::Sha256;
}

constexpr std::size_t hash_size(HashAlgorithm hash) {
  return hash == HashAlgorithm::Sha384 ? 48 : 32;
}

// HKDF-Extract(salt, ikm) into `out`, which must be hash_size(hash) long.
Result<void, CryptoError> hkdf_extract(HashAlgorithm hash, ByteSpan salt, ByteSpan ikm,
                                       MutableByteSpan out);

// HKDF-Expand-Label(secret, label, context, out.size()), with the "tls13 "
// prefix added to `label`. `out` may be at most 255 bytes; `label` at most
// 249 (InvalidArgument otherwise).
Result<void, CryptoError> hkdf_expand_label(HashAlgorithm hash, ByteSpan secret,
                                            std::string_view label, ByteSpan context,
                                            MutableByteSpan out);

}  // namespace varn::quic
