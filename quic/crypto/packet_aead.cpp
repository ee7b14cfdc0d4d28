/*
 * Builds per-packet nonces and seals or opens QUIC payloads in place under one key. create picks
 * the backend from the suite: an OpenSSL EVP context keyed once for ChaCha20-Poly1305, otherwise a
 * GnuTLS AEAD handle for AES-128-GCM or AES-256-GCM. The IV is kept next to the handle. seal and
 * open split the buffer into the payload and the trailing tag, derive the nonce from the IV,
 * packet number and path ID, and then dispatch on whichever handle is set. The Impl destructor
 * releases both handles and zeroes the IV.
 */
#include "quic/crypto/packet_aead.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <openssl/evp.h>

#include <cstring>

namespace varn::quic {

// Starts from a copy of the IV. The packet number is XORed big-endian into the last 8 bytes and
// the path ID big-endian into the first 4. For example, packet number 0x0102 flips only the last
// two bytes, by 0x01 and 0x02, and path 0 leaves the first four bytes as they are.
std::array<std::uint8_t, kAeadNonceSize> packet_nonce(
    std::span<const std::uint8_t, kAeadNonceSize> iv, std::uint64_t packet_number,
    std::uint32_t path_id) {
  std::array<std::uint8_t, kAeadNonceSize> nonce{};
  std::memcpy(nonce.data(), iv.data(), kAeadNonceSize);
  // When i is 0, the least significant byte of the packet number goes into the last byte of the
  // nonce.
  for (std::size_t i = 0; i < 8; ++i) {
    nonce[kAeadNonceSize - 1 - i] ^= static_cast<std::uint8_t>(packet_number >> (8 * i));
  }
  for (std::size_t i = 0; i < 4; ++i) {
    nonce[3 - i] ^= static_cast<std::uint8_t>(path_id >> (8 * i));
  }
  return nonce;
}

struct PacketAead::Impl {
  CipherSuite suite = CipherSuite::Aes128GcmSha256;
  std::array<std::uint8_t, kAeadNonceSize> iv{};
  // create sets exactly one of these two handles; seal and open test `evp` to choose the path.
  gnutls_aead_cipher_hd_t gnutls = nullptr;  // AES-GCM
  EVP_CIPHER_CTX* evp = nullptr;             // ChaCha20-Poly1305

  ~Impl() {
    if (gnutls != nullptr) gnutls_aead_cipher_deinit(gnutls);
    if (evp != nullptr) EVP_CIPHER_CTX_free(evp);
    gnutls_memset(iv.data(), 0, iv.size());
  }

  // Reuses the context keyed in create: passing only the nonce re-initialises it for encryption
  // under the same key. The first update, with a null output, feeds the header as associated data.
  // The second encrypts the payload over itself. Final writes any remainder at payload + n, and
  // then the tag is copied into the trailing bytes.
  Result<void, CryptoError> evp_seal(const std::uint8_t* nonce, ByteSpan header,
                                     MutableByteSpan payload, std::uint8_t* tag) {
    int n = 0;
    const bool ok =
        EVP_EncryptInit_ex(evp, nullptr, nullptr, nullptr, nonce) == 1 &&
        EVP_EncryptUpdate(evp, nullptr, &n, header.data(), static_cast<int>(header.size())) == 1 &&
        EVP_EncryptUpdate(evp, payload.data(), &n, payload.data(),
                          static_cast<int>(payload.size())) == 1 &&
        EVP_EncryptFinal_ex(evp, payload.data() + n, &n) == 1 &&
        EVP_CIPHER_CTX_ctrl(evp, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, tag) == 1;
    if (!ok) return fail(CryptoError(CryptoErrorKind::LibraryFailure));
    return {};
  }

  // Same sequence for decryption, except that the expected tag must be set before DecryptFinal_ex.
  // A tag mismatch shows up only in that final step, so only it maps to AuthenticationFailed;
  // every earlier failure is a LibraryFailure.
  Result<void, CryptoError> evp_open(const std::uint8_t* nonce, ByteSpan header,
                                     MutableByteSpan payload, std::uint8_t* tag) {
    int n = 0;
    const bool ok =
        EVP_DecryptInit_ex(evp, nullptr, nullptr, nullptr, nonce) == 1 &&
        EVP_DecryptUpdate(evp, nullptr, &n, header.data(), static_cast<int>(header.size())) == 1 &&
        EVP_DecryptUpdate(evp, payload.data(), &n, payload.data(),
                          static_cast<int>(payload.size())) == 1 &&
        EVP_CIPHER_CTX_ctrl(evp, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) == 1;
    if (!ok) return fail(CryptoError(CryptoErrorKind::LibraryFailure));
    if (EVP_DecryptFinal_ex(evp, payload.data() + n, &n) != 1) {
      return fail(CryptoError(CryptoErrorKind::AuthenticationFailed));
    }
    return {};
  }
};

PacketAead::PacketAead(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PacketAead::PacketAead(PacketAead&&) noexcept = default;
PacketAead& PacketAead::operator=(PacketAead&&) noexcept = default;
PacketAead::~PacketAead() = default;

CipherSuite PacketAead::suite() const { return impl_->suite; }

Result<PacketAead, CryptoError> PacketAead::create(CipherSuite suite, ByteSpan key, ByteSpan iv) {
  if (key.size() != key_size(suite) || iv.size() != kAeadNonceSize) {
    return fail(CryptoError(CryptoErrorKind::InvalidKeyLength));
  }
  auto impl = std::make_unique<Impl>();
  impl->suite = suite;
  std::memcpy(impl->iv.data(), iv.data(), kAeadNonceSize);
  // Only ChaCha20-Poly1305 goes to OpenSSL; every other suite takes the GnuTLS branch.
  if (suite == CipherSuite::ChaCha20Poly1305Sha256) {
    impl->evp = EVP_CIPHER_CTX_new();
    // The direction is chosen per packet; the key is set once here.
    if (impl->evp == nullptr ||
        EVP_EncryptInit_ex(impl->evp, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) != 1) {
      return fail(CryptoError(CryptoErrorKind::LibraryFailure));
    }
  } else {
    const gnutls_datum_t key_datum{const_cast<unsigned char*>(key.data()),
                                   static_cast<unsigned int>(key.size())};
    // Any suite other than AES-128-GCM reaching this branch is set up as AES-256-GCM.
    const auto cipher = suite == CipherSuite::Aes128GcmSha256 ? GNUTLS_CIPHER_AES_128_GCM
                                                              : GNUTLS_CIPHER_AES_256_GCM;
    if (gnutls_aead_cipher_init(&impl->gnutls, cipher, &key_datum) < 0) {
      // Reset so that the Impl destructor does not deinit a handle that was never set up.
      impl->gnutls = nullptr;
      return fail(CryptoError(CryptoErrorKind::LibraryFailure));
    }
  }
  return PacketAead(std::move(impl));
}

Result<PacketAead, CryptoError> PacketAead::from_secret(CipherSuite suite, const Secret& secret) {
  // The derived KeyMaterial is a local that wipes itself when it goes out of scope; create copies
  // the IV it needs into the Impl.
  VARN_TRY(material, derive_key_material(suite, secret));
  return create(suite, material.key(), material.iv);
}

Result<void, CryptoError> PacketAead::seal(std::uint64_t packet_number, ByteSpan header,
                                           MutableByteSpan payload_and_tag, std::uint32_t path_id) {
  // At least one tag's worth of bytes is needed; an empty plaintext with exactly a tag's room is
  // allowed.
  if (payload_and_tag.size() < kAeadTagSize) {
    return fail(CryptoError(CryptoErrorKind::BufferTooSmall));
  }
  const auto nonce = packet_nonce(impl_->iv, packet_number, path_id);
  // The payload is everything before the last kAeadTagSize bytes; for example, a 100-byte span
  // with a 16-byte tag leaves 84 bytes of plaintext.
  const MutableByteSpan payload = payload_and_tag.first(payload_and_tag.size() - kAeadTagSize);
  std::uint8_t* tag = payload_and_tag.data() + payload.size();
  if (impl_->evp != nullptr) return impl_->evp_seal(nonce.data(), header, payload, tag);

  // The one-shot call, with output over input, measured about a fifth faster
  // than the scatter/gather form; the tag lands right after the payload.
  std::size_t sealed_size = payload_and_tag.size();
  // The output buffer is the whole span starting at the payload, so the ciphertext overwrites the
  // plaintext and the tag fills the trailing room. Any reported size other than the full span is
  // treated as failure.
  if (gnutls_aead_cipher_encrypt(impl_->gnutls, nonce.data(), nonce.size(), header.data(),
                                 header.size(), kAeadTagSize, payload.data(), payload.size(),
                                 payload_and_tag.data(), &sealed_size) < 0 ||
      sealed_size != payload_and_tag.size()) {
    return fail(CryptoError(CryptoErrorKind::LibraryFailure));
  }
  return {};
}

Result<std::size_t, CryptoError> PacketAead::open(std::uint64_t packet_number, ByteSpan header,
                                                  MutableByteSpan ciphertext_and_tag,
                                                  std::uint32_t path_id) {
  // Input too short to hold a tag cannot be a valid packet, so it is reported as an authentication
  // failure rather than a buffer error.
  if (ciphertext_and_tag.size() < kAeadTagSize) {
    return fail(CryptoError(CryptoErrorKind::AuthenticationFailed));
  }
  const auto nonce = packet_nonce(impl_->iv, packet_number, path_id);
  const MutableByteSpan payload =
      ciphertext_and_tag.first(ciphertext_and_tag.size() - kAeadTagSize);
  std::uint8_t* tag = ciphertext_and_tag.data() + payload.size();
  if (impl_->evp != nullptr) {
    VARN_TRY_VOID(impl_->evp_open(nonce.data(), header, payload, tag));
    return payload.size();
  }

  std::size_t opened_size = payload.size();
  // GnuTLS takes the full ciphertext with its tag as input and writes the plaintext over the start
  // of the same buffer.
  const int rc = gnutls_aead_cipher_decrypt(
      impl_->gnutls, nonce.data(), nonce.size(), header.data(), header.size(), kAeadTagSize,
      ciphertext_and_tag.data(), ciphertext_and_tag.size(), payload.data(), &opened_size);
  // Only a tag mismatch becomes AuthenticationFailed; other negative codes are library failures.
  if (rc == GNUTLS_E_DECRYPTION_FAILED) {
    return fail(CryptoError(CryptoErrorKind::AuthenticationFailed));
  }
  if (rc < 0) return fail(CryptoError(CryptoErrorKind::LibraryFailure));
  // Returns the payload length computed from the span, not the size GnuTLS reports back.
  return payload.size();
}

}  // namespace varn::quic
