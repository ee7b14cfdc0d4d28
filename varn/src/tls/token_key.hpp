// TokenKey: the AEAD key that protects the endpoint's QUIC address-validation
// tokens (Retry and NEW_TOKEN), which only the endpoint that sealed a token
// ever opens.
//
// The AEAD is that of the first TLS 1.3 cipher suite of the crypto provider;
// the key is 32 random bytes (AES-128-GCM uses the first 16). Each token has
// a random 128-bit nonce of its own; its little-endian bytes, first 12 of
// them, are the AEAD nonce. A token is protected as one TLS 1.3 record of
// type application data with sequence number 0: the data followed by the
// content type byte 0x17 is sealed with the 5-byte record header
// (17 03 03 and the sealed length) as additional data, and the data is
// replaced by ciphertext and tag (17 bytes longer). Immutable; shared
// between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quic/tls/cipher_suite.hpp"
#include "runtime/error.hpp"
#include "runtime/result.hpp"

namespace varn::tls {

enum class CryptoErrorKind { SealFailed, OpenFailed };

class CryptoError : public ErrorRecord<CryptoError, CryptoErrorKind> {
 public:
  using ErrorRecord::ErrorRecord;
  static constexpr std::string_view kTypeName = "CryptoError";
  static std::string_view kind_name(CryptoErrorKind kind) {
    return kind == CryptoErrorKind::SealFailed ? "SealFailed" : "OpenFailed";
  }
  std::optional<std::string> message() const {
    return kind() == CryptoErrorKind::SealFailed ? "token sealing failed" : "token authentication failed";
  }
};

// The 128-bit token nonce as two 64-bit halves.
struct TokenNonce {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
};

class TokenKey {
 public:
  static constexpr std::size_t kKeyLength = 32;
  static constexpr std::size_t kOverhead = 17;  // content type byte and tag

  // The AEAD of the provider's first cipher suite with a random key;
  // nothing when the provider lists no suite.
  static std::optional<TokenKey> generate(const quic::tls::CryptoProvider& provider);
  TokenKey(quic::tls::Aead aead, const std::array<std::uint8_t, kKeyLength>& key) : aead_(aead), key_(key) {}
  TokenKey(const TokenKey&) = default;
  TokenKey& operator=(const TokenKey&) = default;
  ~TokenKey();

  quic::tls::Aead aead() const { return aead_; }

  Result<void, CryptoError> seal(TokenNonce nonce, std::vector<std::uint8_t>& data) const;
  // Fails, leaving `data` unspecified, when the data was not sealed under
  // this key and nonce or was changed since.
  Result<void, CryptoError> open(TokenNonce nonce, std::vector<std::uint8_t>& data) const;

 private:
  quic::tls::Aead aead_;
  std::array<std::uint8_t, kKeyLength> key_;
};

}  // namespace varn::tls
