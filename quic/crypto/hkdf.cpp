/*
 * Implements HKDF-Extract and the TLS 1.3 HKDF-Expand-Label on top of GnuTLS's HKDF primitives,
 * choosing SHA-384 or SHA-256 from the hash enum. Extract checks that the output buffer is one
 * hash long before calling GnuTLS. Expand-Label first builds the HkdfLabel info structure in a
 * stack buffer and then passes it to the expand call. Both write straight into the caller's buffer
 * and map any negative GnuTLS return to LibraryFailure.
 */
#include "quic/crypto/hkdf.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <array>
#include <cstring>

namespace varn::quic {

namespace {

// Any value other than Sha384 maps to SHA-256.
gnutls_mac_algorithm_t mac_of(HashAlgorithm hash) {
  return hash == HashAlgorithm::Sha384 ? GNUTLS_MAC_SHA384 : GNUTLS_MAC_SHA256;
}

// GnuTLS wants a non-null pointer even for empty data.
gnutls_datum_t datum(ByteSpan bytes) {
  // Static, so the pointer stays valid after the function returns; the datum's size stays 0 for
  // empty input.
  static const unsigned char kEmpty = 0;
  return {const_cast<unsigned char*>(bytes.empty() ? &kEmpty : bytes.data()),
          static_cast<unsigned int>(bytes.size())};
}

}  // namespace

Result<void, CryptoError> hkdf_extract(HashAlgorithm hash, ByteSpan salt, ByteSpan ikm,
                                       MutableByteSpan out) {
  // HKDF-Extract yields exactly one hash output (32 or 48 bytes), so a buffer of any other length
  // is refused before GnuTLS is called.
  if (out.size() != hash_size(hash)) return fail(CryptoError(CryptoErrorKind::InvalidKeyLength));
  const gnutls_datum_t key = datum(ikm);
  const gnutls_datum_t salt_datum = datum(salt);
  if (gnutls_hkdf_extract(mac_of(hash), &key, &salt_datum, out.data()) < 0) {
    return fail(CryptoError(CryptoErrorKind::LibraryFailure));
  }
  return {};
}

Result<void, CryptoError> hkdf_expand_label(HashAlgorithm hash, ByteSpan secret,
                                            std::string_view label, ByteSpan context,
                                            MutableByteSpan out) {
  static constexpr std::string_view kPrefix = "tls13 ";
  // Each length has to fit in a single byte of the encoding, with the prefix counted in the
  // label's. The checks also keep the writes below inside the fixed `info` array, which is sized
  // for the largest label and context.
  if (out.size() > 255 || label.size() + kPrefix.size() > 255 || context.size() > 255) {
    return fail(CryptoError(CryptoErrorKind::InvalidArgument));
  }
  // struct { uint16 length; opaque label<7..255>; opaque context<0..255>; }
  std::array<std::uint8_t, 2 + 1 + 255 + 1 + 255> info{};
  std::size_t n = 0;
  // Big-endian two-byte output length; for example, a 16-byte key gives 0x00 0x10.
  info[n++] = static_cast<std::uint8_t>(out.size() >> 8);
  info[n++] = static_cast<std::uint8_t>(out.size());
  // The label length byte counts the "tls13 " prefix: "quic key" (8 bytes) encodes as 14.
  info[n++] = static_cast<std::uint8_t>(kPrefix.size() + label.size());
  std::memcpy(info.data() + n, kPrefix.data(), kPrefix.size());
  n += kPrefix.size();
  std::memcpy(info.data() + n, label.data(), label.size());
  n += label.size();
  info[n++] = static_cast<std::uint8_t>(context.size());
  // The copy is skipped for an empty context, whose data pointer may be null.
  if (!context.empty()) std::memcpy(info.data() + n, context.data(), context.size());
  n += context.size();

  const gnutls_datum_t key = datum(secret);
  // Only the `n` bytes actually built are passed, not the whole array.
  const gnutls_datum_t info_datum = datum(ByteSpan(info.data(), n));
  if (gnutls_hkdf_expand(mac_of(hash), &key, &info_datum, out.data(), out.size()) < 0) {
    return fail(CryptoError(CryptoErrorKind::LibraryFailure));
  }
  return {};
}

}  // namespace varn::quic
