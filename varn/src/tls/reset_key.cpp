/*
 * Generates, holds and wipes the reset key, and makes and checks tokens as BLAKE3 keyed hashes of
 * data under it.
 */
#include "varn/src/tls/reset_key.hpp"

#include <sodium.h>

#include <algorithm>

#include "varn-base/src/blake3.hpp"
#include "varn-base/src/random.hpp"

namespace varn::tls {

ResetKey ResetKey::generate() {
  std::array<std::uint8_t, kKeyLength> key{};
  random_fill(key);
  ResetKey out(key);
  // The stack copy is wiped once the key is inside `out`, so the secret stays only in the object.
  sodium_memzero(key.data(), key.size());
  return out;
}

ResetKey::~ResetKey() { sodium_memzero(key_.data(), key_.size()); }

void ResetKey::sign(std::span<const std::uint8_t> data, std::span<std::uint8_t, kSignatureLength> out) const {
  const blake3::Digest digest = blake3::keyed_hash(key_, data);
  std::copy(digest.begin(), digest.end(), out.begin());
}

bool ResetKey::verify(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) const {
  if (signature.size() != kSignatureLength) return false;
  const blake3::Digest digest = blake3::keyed_hash(key_, data);
  // The length check above ensures reading kSignatureLength bytes of `signature` stays in bounds;
  // sodium_memcmp compares in constant time.
  return sodium_memcmp(digest.data(), signature.data(), kSignatureLength) == 0;
}

}  // namespace varn::tls
