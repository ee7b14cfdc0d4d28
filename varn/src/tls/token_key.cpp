/*
 * Seals and opens address-validation tokens with a GnuTLS AEAD, framing each token as a TLS 1.3
 * application-data record. seal() and open() each build a fresh Cipher handle from the stored AEAD
 * and key. Each derives a 12-byte nonce from the TokenNonce and a 5-byte record header, which is
 * passed as additional data, then encrypts or decrypts. Key copies and plaintext copies are wiped
 * with gnutls_memset. Every failure is reported only as SealFailed or OpenFailed.
 */
#include "varn/src/tls/token_key.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <algorithm>

#include "varn-base/src/random.hpp"

namespace varn::tls {
namespace {

constexpr std::uint8_t kApplicationData = 0x17;
constexpr std::size_t kTagLength = 16;
constexpr std::size_t kNonceLength = 12;
// 16384 + 256 = 16640 bytes, the largest sealed length that seal produces or open accepts.
constexpr std::size_t kMaxRecordPayload = (1u << 14) + 256;

gnutls_cipher_algorithm_t cipher_of(quic::tls::Aead aead) {
  switch (aead) {
    case quic::tls::Aead::Aes128Gcm: return GNUTLS_CIPHER_AES_128_GCM;
    case quic::tls::Aead::Aes256Gcm: return GNUTLS_CIPHER_AES_256_GCM;
    case quic::tls::Aead::Chacha20Poly1305: return GNUTLS_CIPHER_CHACHA20_POLY1305;
  }
  // An unknown cipher makes gnutls_aead_cipher_init fail, which Cipher turns into a null handle.
  return GNUTLS_CIPHER_UNKNOWN;
}

std::array<std::uint8_t, kNonceLength> aead_nonce(TokenNonce nonce) {
  std::array<std::uint8_t, kNonceLength> out{};
  // Bytes 0–7 are low in little-endian order and bytes 8–11 are the low four bytes of high; the
  // upper 32 bits of high are not used.
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(nonce.low >> (8 * i));
  for (std::size_t i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(nonce.high >> (8 * i));
  return out;
}

// Only the low 16 bits of the length are written; the 16640-byte cap in seal and open keeps
// lengths within them.
std::array<std::uint8_t, 5> record_header(std::size_t sealed_length) {
  return {kApplicationData, 0x03, 0x03, static_cast<std::uint8_t>(sealed_length >> 8),
          static_cast<std::uint8_t>(sealed_length)};
}

// A cipher handle per call: GnuTLS handles keep per-call state, and tokens
// are far too rare for a lock or a per-thread cache to pay off.
class Cipher {
 public:
  Cipher(quic::tls::Aead aead, const std::array<std::uint8_t, TokenKey::kKeyLength>& key) {
    // Only key_length(aead) bytes of the 32-byte key are passed.
    gnutls_datum_t datum{const_cast<std::uint8_t*>(key.data()), static_cast<unsigned>(quic::tls::key_length(aead))};
    // A failed init leaves handle_ null, so the destructor skips deinit and callers must check
    // get().
    if (gnutls_aead_cipher_init(&handle_, cipher_of(aead), &datum) < 0) handle_ = nullptr;
  }
  ~Cipher() {
    if (handle_ != nullptr) gnutls_aead_cipher_deinit(handle_);
  }
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  gnutls_aead_cipher_hd_t get() const { return handle_; }

 private:
  gnutls_aead_cipher_hd_t handle_ = nullptr;
};

}  // namespace

std::optional<TokenKey> TokenKey::generate(const quic::tls::CryptoProvider& provider) {
  // front() on an empty list would be undefined, so nothing is generated.
  if (provider.cipher_suites.empty()) return std::nullopt;
  std::array<std::uint8_t, kKeyLength> key{};
  random_fill(key);
  TokenKey out(quic::tls::aead_of(provider.cipher_suites.front()), key);
  // The TokenKey already holds its own copy, so the local buffer is wiped.
  gnutls_memset(key.data(), 0, key.size());
  return out;
}

TokenKey::~TokenKey() { gnutls_memset(key_.data(), 0, key_.size()); }

Result<void, CryptoError> TokenKey::seal(TokenNonce nonce, std::vector<std::uint8_t>& data) const {
  // For example, 10 bytes of data seal to 10 + 1 + 16 = 27 bytes; anything over 16623 bytes is
  // refused.
  if (data.size() + kOverhead > kMaxRecordPayload) return fail(CryptoError(CryptoErrorKind::SealFailed));
  Cipher cipher(aead_, key_);
  if (cipher.get() == nullptr) return fail(CryptoError(CryptoErrorKind::SealFailed));
  std::vector<std::uint8_t> plain(data);
  plain.push_back(kApplicationData);
  // The header uses the ciphertext length because open() rebuilds it from data.size().
  const auto header = record_header(plain.size() + kTagLength);
  const auto iv = aead_nonce(nonce);
  std::vector<std::uint8_t> sealed(plain.size() + kTagLength);
  std::size_t sealed_length = sealed.size();
  const int rc = gnutls_aead_cipher_encrypt(cipher.get(), iv.data(), iv.size(), header.data(), header.size(),
                                            kTagLength, plain.data(), plain.size(), sealed.data(), &sealed_length);
  gnutls_memset(plain.data(), 0, plain.size());
  // data is replaced only after success, so a failed seal leaves it unchanged.
  if (rc < 0 || sealed_length != sealed.size()) return fail(CryptoError(CryptoErrorKind::SealFailed));
  data = std::move(sealed);
  return {};
}

Result<void, CryptoError> TokenKey::open(TokenNonce nonce, std::vector<std::uint8_t>& data) const {
  // At least one byte beyond the tag is needed to hold the content type.
  if (data.size() < kTagLength + 1 || data.size() > kMaxRecordPayload) {
    return fail(CryptoError(CryptoErrorKind::OpenFailed));
  }
  Cipher cipher(aead_, key_);
  if (cipher.get() == nullptr) return fail(CryptoError(CryptoErrorKind::OpenFailed));
  const auto header = record_header(data.size());
  const auto iv = aead_nonce(nonce);
  std::vector<std::uint8_t> plain(data.size() - kTagLength);
  std::size_t plain_length = plain.size();
  const int rc = gnutls_aead_cipher_decrypt(cipher.get(), iv.data(), iv.size(), header.data(), header.size(),
                                            kTagLength, data.data(), data.size(), plain.data(), &plain_length);
  // A wrong key, nonce or tampered byte fails here, before any padding is examined.
  if (rc < 0 || plain_length != plain.size()) return fail(CryptoError(CryptoErrorKind::OpenFailed));
  // TLS 1.3 inner plaintext: content, content type, then zero padding.
  while (!plain.empty() && plain.back() == 0) plain.pop_back();
  if (plain.empty() || plain.back() != kApplicationData) return fail(CryptoError(CryptoErrorKind::OpenFailed));
  plain.pop_back();
  data = std::move(plain);
  return {};
}

}  // namespace varn::tls
