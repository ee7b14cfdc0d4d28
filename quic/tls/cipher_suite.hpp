// TLS 1.3 cipher suites, key-exchange groups and the crypto provider: the
// ordered lists of both that a configuration may negotiate.
//
// A cipher suite fixes the AEAD that protects packets and the hash that the
// key schedule (and HKDF-Expand-Label for QUIC keys) uses. The numeric values
// are the TLS code points. A provider lists suites and groups in order of
// preference; QUIC needs TLS_AES_128_GCM_SHA256 for Initial packets, so every
// usable provider includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace varn::quic::tls {

enum class CipherSuite : std::uint16_t {
  Aes128GcmSha256 = 0x1301,
  Aes256GcmSha384 = 0x1302,
  Chacha20Poly1305Sha256 = 0x1303,
};

enum class HashAlgorithm : std::uint8_t { Sha256, Sha384 };

enum class Aead : std::uint8_t { Aes128Gcm, Aes256Gcm, Chacha20Poly1305 };

enum class KeyExchangeGroup : std::uint16_t {
  Secp256r1 = 0x0017,
  Secp384r1 = 0x0018,
  X25519 = 0x001d,
};

constexpr HashAlgorithm hash_of(CipherSuite suite) {
  return suite == CipherSuite::Aes256GcmSha384 ? HashAlgorithm::Sha384 : HashAlgorithm::Sha256;
}

constexpr Aead aead_of(CipherSuite suite) {
  switch (suite) {
    case CipherSuite::Aes128GcmSha256: return Aead::Aes128Gcm;
    case CipherSuite::Aes256GcmSha384: return Aead::Aes256Gcm;
    case CipherSuite::Chacha20Poly1305Sha256: return Aead::Chacha20Poly1305;
  }
  return Aead::Aes128Gcm;
}

// Output length of the hash, which is also the length of every traffic secret
// of the suite.
constexpr std::size_t hash_length(HashAlgorithm hash) { return hash == HashAlgorithm::Sha384 ? 48 : 32; }

constexpr std::size_t key_length(Aead aead) { return aead == Aead::Aes128Gcm ? 16 : 32; }

// The IANA name, such as "TLS_AES_128_GCM_SHA256".
std::string_view to_string(CipherSuite suite);
std::string_view to_string(KeyExchangeGroup group);

struct CryptoProvider {
  // In order of preference; duplicates are ignored.
  std::vector<CipherSuite> cipher_suites;
  std::vector<KeyExchangeGroup> groups;

  // AES-256-GCM, AES-128-GCM, ChaCha20-Poly1305; X25519, secp256r1, secp384r1.
  static CryptoProvider standard();
};

}  // namespace varn::quic::tls
