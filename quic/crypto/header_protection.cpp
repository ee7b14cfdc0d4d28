/*
 * Derives QUIC header protection masks with GnuTLS and applies or removes them on a packet's first
 * byte and packet number field. A HeaderProtector owns one cipher handle, chosen by cipher suite
 * at creation. AES suites use single-block CBC with a zero IV, which equals ECB, and ChaCha20 uses
 * the sample as counter and nonce. protect_header and unprotect_header both take a 16-byte sample
 * starting four bytes past the packet number offset. They differ in when they read the packet
 * number length: before masking when protecting, after unmasking when removing.
 */
#include "quic/crypto/header_protection.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <algorithm>

#include "quic/packet_header.hpp"

namespace varn::quic {

struct HeaderProtector::Impl {
  CipherSuite suite = CipherSuite::Aes128GcmSha256;
  // Owned by Impl and released in its destructor.
  gnutls_cipher_hd_t cipher = nullptr;

  ~Impl() {
    if (cipher != nullptr) gnutls_cipher_deinit(cipher);
  }
};

namespace {

// Serves as the zero IV for the AES suites and as the zero plaintext whose keystream forms the
// ChaCha20 mask.
constexpr std::array<std::uint8_t, 16> kZeroBlock{};

}  // namespace

HeaderProtector::HeaderProtector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HeaderProtector::HeaderProtector(HeaderProtector&&) noexcept = default;
HeaderProtector& HeaderProtector::operator=(HeaderProtector&&) noexcept = default;
HeaderProtector::~HeaderProtector() = default;

Result<HeaderProtector, CryptoError> HeaderProtector::create(CipherSuite suite, ByteSpan hp_key) {
  if (hp_key.size() != key_size(suite)) return fail(CryptoError(CryptoErrorKind::InvalidKeyLength));
  gnutls_cipher_algorithm_t algorithm = GNUTLS_CIPHER_AES_128_CBC;
  if (suite == CipherSuite::Aes256GcmSha384) algorithm = GNUTLS_CIPHER_AES_256_CBC;
  if (suite == CipherSuite::ChaCha20Poly1305Sha256) algorithm = GNUTLS_CIPHER_CHACHA20_32;
  const gnutls_datum_t key{const_cast<unsigned char*>(hp_key.data()),
                           static_cast<unsigned int>(hp_key.size())};
  const gnutls_datum_t iv{const_cast<unsigned char*>(kZeroBlock.data()),
                          static_cast<unsigned int>(kZeroBlock.size())};
  auto impl = std::make_unique<Impl>();
  impl->suite = suite;
  // Reset to null on failure so the Impl destructor does not deinitialise a handle that was never
  // set up.
  if (gnutls_cipher_init(&impl->cipher, algorithm, &key, &iv) < 0) {
    impl->cipher = nullptr;
    return fail(CryptoError(CryptoErrorKind::LibraryFailure));
  }
  return HeaderProtector(std::move(impl));
}

Result<HeaderProtector, CryptoError> HeaderProtector::from_secret(CipherSuite suite,
                                                                  const Secret& secret) {
  VARN_TRY(material, derive_key_material(suite, secret));
  return create(suite, material.hp());
}

Result<HeaderMask, CryptoError> HeaderProtector::mask(
    std::span<const std::uint8_t, kHeaderProtectionSampleSize> sample) {
  HeaderMask out{};
  if (impl_->suite == CipherSuite::ChaCha20Poly1305Sha256) {
    // Counter (4 bytes, little-endian) and nonce (12) are the sample; the
    // mask is the keystream over five zero bytes.
    gnutls_cipher_set_iv(impl_->cipher, const_cast<std::uint8_t*>(sample.data()), sample.size());
    if (gnutls_cipher_encrypt2(impl_->cipher, kZeroBlock.data(), out.size(), out.data(),
                               out.size()) < 0) {
      return fail(CryptoError(CryptoErrorKind::LibraryFailure));
    }
    return out;
  }
  // One CBC block with a zero IV is one ECB block.
  std::array<std::uint8_t, 16> block{};
  // Resetting the IV on every call keeps the chaining state of earlier calls from changing this
  // block.
  gnutls_cipher_set_iv(impl_->cipher, const_cast<std::uint8_t*>(kZeroBlock.data()),
                       kZeroBlock.size());
  if (gnutls_cipher_encrypt2(impl_->cipher, sample.data(), sample.size(), block.data(),
                             block.size()) < 0) {
    return fail(CryptoError(CryptoErrorKind::LibraryFailure));
  }
  // Only the first HeaderMask-sized bytes of the encrypted block form the mask.
  std::copy_n(block.begin(), out.size(), out.begin());
  return out;
}

namespace {

Result<HeaderMask, CryptoError> mask_for(HeaderProtector& hp, MutableByteSpan packet,
                                         std::size_t pn_offset) {
  // Rejects a packet that ends before pn_offset or leaves fewer than
  // kMinBytesAfterPacketNumberOffset bytes after it. The sample is read from pn_offset + 4, as if
  // the packet number were its longest.
  if (packet.size() < pn_offset || packet.size() - pn_offset < kMinBytesAfterPacketNumberOffset ||
      packet.empty()) {
    return fail(CryptoError(CryptoErrorKind::PacketTooShort));
  }
  return hp.mask(std::span<const std::uint8_t, kHeaderProtectionSampleSize>(
      packet.data() + pn_offset + 4, kHeaderProtectionSampleSize));
}

std::uint8_t first_byte_mask(std::uint8_t first_byte) {
  // Long headers mask the low four bits of the first byte and short headers the low five; for
  // example, mask byte 0xff turns a long-header first byte of 0xc3 into 0xcc.
  return is_long_header(first_byte) ? 0x0f : 0x1f;
}

}  // namespace

Result<void, CryptoError> protect_header(HeaderProtector& hp, MutableByteSpan packet,
                                         std::size_t pn_offset) {
  VARN_TRY(mask, mask_for(hp, packet, pn_offset));
  // Read while the first byte is still in the clear, since masking changes its length bits.
  const std::size_t pn_length = packet_number_length_of(packet[0]);
  packet[0] ^= static_cast<std::uint8_t>(mask[0] & first_byte_mask(packet[0]));
  for (std::size_t i = 0; i < pn_length; ++i) packet[pn_offset + i] ^= mask[1 + i];
  return {};
}

Result<PacketNumberField, CryptoError> unprotect_header(HeaderProtector& hp, MutableByteSpan packet,
                                                        std::size_t pn_offset) {
  VARN_TRY(mask, mask_for(hp, packet, pn_offset));
  // Unmasked first, so the packet number length can be read from it.
  packet[0] ^= static_cast<std::uint8_t>(mask[0] & first_byte_mask(packet[0]));
  PacketNumberField field;
  field.first_byte = packet[0];
  field.length = packet_number_length_of(packet[0]);
  for (std::size_t i = 0; i < field.length; ++i) {
    packet[pn_offset + i] ^= mask[1 + i];
    // Builds the truncated number high byte first: bytes 0x12 and 0x34 give 0x1234.
    field.truncated = (field.truncated << 8) | packet[pn_offset + i];
  }
  return field;
}

}  // namespace varn::quic
