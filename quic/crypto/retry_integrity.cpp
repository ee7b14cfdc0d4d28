/*
 * Computes, checks and writes the version 1 Retry integrity tag. retry_integrity_tag builds a
 * fresh AES-128-GCM handle with the fixed key and nonce. It authenticates the length-prefixed
 * original Destination Connection ID and the Retry bytes as two pieces of associated data, with no
 * plaintext, and keeps only the tag. verify_retry_integrity recomputes the tag over all but the
 * packet's last tag-sized bytes and compares the two. write_retry_packet writes the header and
 * token, then tags exactly the bytes it just wrote.
 */
#include "quic/crypto/retry_integrity.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <algorithm>

#include "quic/cipher_suite.hpp"
#include "quic/connection_id.hpp"
#include "quic/packet_header.hpp"
#include "quic/version.hpp"

namespace varn::quic {

namespace {

constexpr std::array<std::uint8_t, 16> kRetryKeyV1 = {
    0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a, 0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr std::array<std::uint8_t, 12> kRetryNonceV1 = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63,
                                                        0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};

}  // namespace

Result<RetryIntegrityTag, CryptoError> retry_integrity_tag(ByteSpan original_dcid,
                                                           ByteSpan retry_without_tag) {
  // The original ID has to fit both its one-byte length prefix and the fixed `prefix` array below.
  if (original_dcid.size() > ConnectionId::kMaxSize) {
    return fail(CryptoError(CryptoErrorKind::InvalidArgument));
  }
  // Retries are rare enough that a cipher handle per call costs nothing that matters.
  const gnutls_datum_t key{const_cast<std::uint8_t*>(kRetryKeyV1.data()),
                           static_cast<unsigned int>(kRetryKeyV1.size())};
  gnutls_aead_cipher_hd_t cipher = nullptr;
  if (gnutls_aead_cipher_init(&cipher, GNUTLS_CIPHER_AES_128_GCM, &key) < 0) {
    return fail(CryptoError(CryptoErrorKind::LibraryFailure));
  }
  // A length byte followed by the ID. Only the first 1 + size bytes are passed on; for example, an
  // 8-byte ID gives a 9-byte piece.
  std::array<std::uint8_t, 1 + ConnectionId::kMaxSize> prefix{};
  prefix[0] = static_cast<std::uint8_t>(original_dcid.size());
  std::copy(original_dcid.begin(), original_dcid.end(), prefix.begin() + 1);
  // Two pieces of associated data, passed separately, so the pseudo-packet is never copied into
  // one buffer.
  const giovec_t auth[2] = {
      {prefix.data(), 1 + original_dcid.size()},
      {const_cast<std::uint8_t*>(retry_without_tag.data()), retry_without_tag.size()}};
  RetryIntegrityTag tag{};
  std::size_t tag_size = tag.size();
  // With no plaintext pointer and zero length, the only output is the tag, written into `tag`.
  const int rc = gnutls_aead_cipher_encryptv2(cipher, kRetryNonceV1.data(), kRetryNonceV1.size(),
                                              auth, 2, nullptr, 0, tag.data(), &tag_size);
  // Freed before `rc` is checked, so the handle is released on both the success and the failure
  // path.
  gnutls_aead_cipher_deinit(cipher);
  if (rc < 0) return fail(CryptoError(CryptoErrorKind::LibraryFailure));
  return tag;
}

bool verify_retry_integrity(ByteSpan original_dcid, ByteSpan retry_packet) {
  // A packet shorter than a tag cannot carry one, so it fails without any cipher work.
  if (retry_packet.size() < kAeadTagSize) return false;
  const auto expected =
      retry_integrity_tag(original_dcid, retry_packet.first(retry_packet.size() - kAeadTagSize));
  if (!expected) return false;
  const ByteSpan received = retry_packet.last(kAeadTagSize);
  // ORs together the XOR of every byte pair instead of stopping at the first mismatch, so the loop
  // always runs over all tag bytes whatever their contents.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < kAeadTagSize; ++i) {
    diff = static_cast<std::uint8_t>(diff | ((*expected)[i] ^ received[i]));
  }
  return diff == 0;
}

Result<std::size_t, CryptoError> write_retry_packet(WireWriter& out, ByteSpan dcid, ByteSpan scid,
                                                    ByteSpan token, ByteSpan original_dcid,
                                                    std::uint8_t unused_bits) {
  if (dcid.size() > ConnectionId::kMaxSize || scid.size() > ConnectionId::kMaxSize ||
      token.empty()) {
    return fail(CryptoError(CryptoErrorKind::InvalidArgument));
  }
  // First byte, 4-byte version, DCID length byte and bytes, SCID length byte and bytes, the token
  // with no length prefix, then the tag. Example: 8-byte IDs, a 32-byte token and a 16-byte tag
  // give 1+4+1+8+1+8+32+16 = 71.
  const std::size_t size = 1 + 4 + 1 + dcid.size() + 1 + scid.size() + token.size() + kAeadTagSize;
  // Checked up front, so a buffer that is too short is refused before anything is written.
  if (out.remaining() < size) return fail(CryptoError(CryptoErrorKind::BufferTooSmall));
  const std::size_t start = out.position();
  // Sets the long-header form and fixed bits and packet type 3 in bits 4–5, then the caller's low
  // four bits. Any higher bits of `unused_bits` are masked off.
  const bool ok = out.write_u8(static_cast<std::uint8_t>(kHeaderFormBit | kFixedBit | (3 << 4) |
                                                         (unused_bits & 0x0f))) &&
                  out.write_u32(kVersion1) &&
                  out.write_u8(static_cast<std::uint8_t>(dcid.size())) && out.write_bytes(dcid) &&
                  out.write_u8(static_cast<std::uint8_t>(scid.size())) && out.write_bytes(scid) &&
                  out.write_bytes(token);
  if (!ok) return fail(CryptoError(CryptoErrorKind::BufferTooSmall));
  // Tags only the bytes from `start` to the current position, so earlier data already in the
  // writer is left out.
  auto tag = retry_integrity_tag(original_dcid, out.written().subspan(start));
  if (!tag) return fail(std::move(tag).error());
  if (!out.write_bytes(*tag)) return fail(CryptoError(CryptoErrorKind::BufferTooSmall));
  // The precomputed size, which matches the bytes written once the tag is appended.
  return size;
}

}  // namespace varn::quic
