// Secrets and the keys derived from them for protecting QUIC packets.
//
// Each encryption level and direction has a traffic secret: for Initial
// packets it comes from the client's first Destination Connection ID and a
// salt fixed by the version; for the other levels TLS hands it over. From a
// secret come the AEAD key ("quic key"), the IV ("quic iv") and the header
// protection key ("quic hp"); a key update derives the next secret with
// "quic ku" and new AEAD keys from it, keeping the header protection key.
//
// Invariants: secrets and key material live inline (no allocation) and are
// wiped when destroyed or overwritten.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "quic/cipher_suite.hpp"
#include "quic/crypto_error.hpp"
#include "quic/wire_buffer.hpp"
#include "runtime/result.hpp"

namespace varn::quic {

// The QUIC version 1 Initial salt.
inline constexpr std::array<std::uint8_t, 20> kInitialSaltV1 = {
    0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
    0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

class Secret {
 public:
  Secret() = default;
  Secret(const Secret& other);
  Secret& operator=(const Secret& other);
  ~Secret();

  // InvalidKeyLength when `bytes` is empty or longer than kMaxSecretSize.
  static Result<Secret, CryptoError> from(ByteSpan bytes);

  ByteSpan bytes() const { return {bytes_.data(), size_}; }
  std::size_t size() const { return size_; }

 private:
  std::array<std::uint8_t, kMaxSecretSize> bytes_{};
  std::size_t size_ = 0;
};

struct KeyMaterial {
  KeyMaterial() = default;
  KeyMaterial(const KeyMaterial& other) = default;
  KeyMaterial& operator=(const KeyMaterial& other) = default;
  ~KeyMaterial();

  std::array<std::uint8_t, kMaxKeySize> key_bytes{};
  std::array<std::uint8_t, kAeadNonceSize> iv{};
  std::array<std::uint8_t, kMaxKeySize> hp_bytes{};
  std::size_t key_size = 0;  // also the header protection key size

  ByteSpan key() const { return {key_bytes.data(), key_size}; }
  ByteSpan hp() const { return {hp_bytes.data(), key_size}; }
};

struct InitialSecrets {
  Secret client;  // protects what the client sends
  Secret server;  // protects what the server sends
};

// The Initial secrets for a connection whose client chose `client_dcid` as
// the Destination Connection ID of its first Initial packet (or that a Retry
// supplied).
Result<InitialSecrets, CryptoError> derive_initial_secrets(ByteSpan client_dcid);

// Key, IV and header protection key for `suite` from a traffic secret.
// InvalidKeyLength when the secret is not the suite's hash size.
Result<KeyMaterial, CryptoError> derive_key_material(CipherSuite suite, const Secret& secret);

// The secret after a key update.
Result<Secret, CryptoError> next_traffic_secret(CipherSuite suite, const Secret& secret);

}  // namespace varn::quic
