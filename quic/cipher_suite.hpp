// The TLS 1.3 cipher suites QUIC packets can be protected with, and their
// sizes and usage limits.
//
// Every suite here has a 16-byte AEAD tag, a 12-byte nonce and a 16-byte
// header protection sample. TLS_AES_128_CCM_8_SHA256 is absent on purpose:
// QUIC defines no header protection for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace varn::quic {

// The values are the TLS code points.
enum class CipherSuite : std::uint16_t {
  Aes128GcmSha256 = 0x1301,         // TLS_AES_128_GCM_SHA256; also Initial packets
  Aes256GcmSha384 = 0x1302,         // TLS_AES_256_GCM_SHA384
  ChaCha20Poly1305Sha256 = 0x1303,  // TLS_CHACHA20_POLY1305_SHA256
};

inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kHeaderProtectionSampleSize = 16;
inline constexpr std::size_t kMaxSecretSize = 48;  // SHA-384
inline constexpr std::size_t kMaxKeySize = 32;

constexpr std::optional<CipherSuite> cipher_suite_from_tls(std::uint16_t tls_id) {
  switch (tls_id) {
    case 0x1301:
      return CipherSuite::Aes128GcmSha256;
    case 0x1302:
      return CipherSuite::Aes256GcmSha384;
    case 0x1303:
      return CipherSuite::ChaCha20Poly1305Sha256;
    default:
      return std::nullopt;
  }
}

constexpr std::string_view cipher_suite_name(CipherSuite suite) {
  switch (suite) {
    case CipherSuite::Aes128GcmSha256:
      return "TLS_AES_128_GCM_SHA256";
    case CipherSuite::Aes256GcmSha384:
      return "TLS_AES_256_GCM_SHA384";
    case CipherSuite::ChaCha20Poly1305Sha256:
      return "TLS_CHACHA20_POLY1305_SHA256";
  }
  return "?";
}

// The size of the suite's hash output, which is also its traffic secret size.
constexpr std::size_t secret_size(CipherSuite suite) {
  return suite == CipherSuite::Aes256GcmSha384 ? 48 : 32;
}

// The AEAD key size; the header protection key has the same size.
constexpr std::size_t key_size(CipherSuite suite) {
  return suite == CipherSuite::Aes128GcmSha256 ? 16 : 32;
}

// Packets that may be sealed with one key before a key update is due.
constexpr std::uint64_t confidentiality_limit(CipherSuite suite) {
  return suite == CipherSuite::ChaCha20Poly1305Sha256 ? (std::uint64_t{1} << 62) - 1
                                                      : std::uint64_t{1} << 23;
}

// Packets that may fail to open under one key before the connection must end
// with AEAD_LIMIT_REACHED.
constexpr std::uint64_t integrity_limit(CipherSuite suite) {
  return suite == CipherSuite::ChaCha20Poly1305Sha256 ? std::uint64_t{1} << 36
                                                      : std::uint64_t{1} << 52;
}

}  // namespace varn::quic
