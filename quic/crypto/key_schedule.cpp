/*
 * Implements the secret holder and the QUIC key derivations on top of HKDF. A Secret is a fixed
 * inline array plus a length; its bytes are wiped before being overwritten and on destruction.
 * Initial secrets come from extracting the client's Destination Connection ID with the version 1
 * salt and then expanding "client in" and "server in". Key material and the next secret are
 * expanded from a traffic secret whose size must match the suite.
 */
#include "quic/crypto/key_schedule.hpp"

#include <cstring>

#include "quic/crypto/hkdf.hpp"
#include "quic/crypto/wipe.hpp"

namespace varn::quic {

Secret::Secret(const Secret& other) : bytes_(other.bytes_), size_(other.size_) {}

// The old bytes are wiped before the copy. Self-assignment is skipped because wiping would then
// destroy the source.
Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    secure_zero(bytes_);
    bytes_ = other.bytes_;
    size_ = other.size_;
  }
  return *this;
}

Secret::~Secret() { secure_zero(bytes_); }

// Only `bytes.size()` bytes are copied; the rest of the array keeps its zero initializer.
Result<Secret, CryptoError> Secret::from(ByteSpan bytes) {
  if (bytes.empty() || bytes.size() > kMaxSecretSize) {
    return fail(CryptoError(CryptoErrorKind::InvalidKeyLength));
  }
  Secret secret;
  std::memcpy(secret.bytes_.data(), bytes.data(), bytes.size());
  secret.size_ = bytes.size();
  return secret;
}

KeyMaterial::~KeyMaterial() {
  secure_zero(key_bytes);
  secure_zero(iv);
  secure_zero(hp_bytes);
}

namespace {

// Expands into a stack buffer of the hash size (32 or 48), copies that into a Secret, then wipes
// the buffer.
Result<Secret, CryptoError> expand_secret(HashAlgorithm hash, ByteSpan secret,
                                          std::string_view label) {
  std::array<std::uint8_t, kMaxSecretSize> out{};
  const MutableByteSpan target(out.data(), hash_size(hash));
  auto expanded = hkdf_expand_label(hash, secret, label, {}, target);
  if (!expanded) return fail(std::move(expanded).error());
  auto result = Secret::from(target);
  secure_zero(out);
  return result;
}

}  // namespace

Result<InitialSecrets, CryptoError> derive_initial_secrets(ByteSpan client_dcid) {
  // 32 bytes, the SHA-256 output size; Initial secrets use SHA-256 whatever suite is later
  // negotiated.
  std::array<std::uint8_t, 32> initial{};
  auto extracted = hkdf_extract(HashAlgorithm::Sha256, kInitialSaltV1, client_dcid, initial);
  if (!extracted) return fail(std::move(extracted).error());
  auto client = expand_secret(HashAlgorithm::Sha256, initial, "client in");
  auto server = expand_secret(HashAlgorithm::Sha256, initial, "server in");
  // Wiped before the error checks, so the intermediate secret is cleared whether or not either
  // expansion failed.
  secure_zero(initial);
  if (!client) return fail(std::move(client).error());
  if (!server) return fail(std::move(server).error());
  return InitialSecrets{*client, *server};
}

Result<KeyMaterial, CryptoError> derive_key_material(CipherSuite suite, const Secret& secret) {
  // A secret of the wrong length for the suite's hash is refused before anything is derived.
  if (secret.size() != secret_size(suite)) {
    return fail(CryptoError(CryptoErrorKind::InvalidKeyLength));
  }
  const HashAlgorithm hash = hash_of(suite);
  KeyMaterial m;
  // The header protection key has the same length as the AEAD key, so both expansions use
  // key_size.
  m.key_size = key_size(suite);
  VARN_TRY_VOID(hkdf_expand_label(hash, secret.bytes(), "quic key", {},
                                  MutableByteSpan(m.key_bytes.data(), m.key_size)));
  // The IV target is the whole array, so its length is kAeadNonceSize.
  VARN_TRY_VOID(hkdf_expand_label(hash, secret.bytes(), "quic iv", {}, m.iv));
  VARN_TRY_VOID(hkdf_expand_label(hash, secret.bytes(), "quic hp", {},
                                  MutableByteSpan(m.hp_bytes.data(), m.key_size)));
  return m;
}

Result<Secret, CryptoError> next_traffic_secret(CipherSuite suite, const Secret& secret) {
  if (secret.size() != secret_size(suite)) {
    return fail(CryptoError(CryptoErrorKind::InvalidKeyLength));
  }
  return expand_secret(hash_of(suite), secret.bytes(), "quic ku");
}

}  // namespace varn::quic
