/*
 * Verifies an Ed25519 signature over a message with a raw public key, reporting every failure,
 * whatever its cause, as the same InvalidSignature error.
 */
#include "varn/src/tls/ed25519_raw_key_algorithm.hpp"

#include <algorithm>

#include "varn-base/src/key.hpp"

namespace varn::tls {

Result<void, TlsVerifyError> Ed25519RawKeyAlgorithm::verify_signature(std::span<const std::uint8_t> public_key,
                                                                      std::span<const std::uint8_t> message,
                                                                      std::span<const std::uint8_t> signature) const {
  auto key = PublicKey::from_bytes(public_key);
  if (!key) return fail(TlsVerifyError::invalid_signature());
  // The length is checked before the copy so the fixed-size array is never overrun; a short or
  // long signature fails here instead.
  if (signature.size() != Signature::kLength) return fail(TlsVerifyError::invalid_signature());
  std::array<std::uint8_t, Signature::kLength> bytes{};
  std::copy(signature.begin(), signature.end(), bytes.begin());
  if (!key->verify(message, Signature::from_bytes(bytes))) return fail(TlsVerifyError::invalid_signature());
  return {};
}

}  // namespace varn::tls
