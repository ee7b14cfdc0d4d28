// Header protection: hides the packet number and the low bits of the first
// byte behind a mask computed from a sample of the packet's ciphertext.
//
// The sample is the 16 bytes that start 4 bytes after the packet number
// field begins (as if the packet number were 4 bytes long), so a packet must
// carry at least 20 bytes from the packet number field to its end. AES suites
// mask with one AES block (AES-ECB, computed as CBC with a zero IV since
// GnuTLS has no ECB); ChaCha20 uses the sample as block counter and nonce.
//
// The mask covers the low 4 bits of a long header's first byte (reserved bits
// and packet number length), the low 5 bits of a short header's (reserved
// bits, key phase and packet number length), and the packet number bytes.
//
// The header protection key does not change on key update. A
// `HeaderProtector` is built once per key; computing a mask allocates
// nothing. Not thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "quic/cipher_suite.hpp"
#include "quic/crypto/key_schedule.hpp"
#include "quic/crypto_error.hpp"
#include "quic/wire_buffer.hpp"
#include "runtime/result.hpp"

namespace varn::quic {

using HeaderMask = std::array<std::uint8_t, 5>;

class HeaderProtector {
 public:
  // InvalidKeyLength unless `hp_key` is key_size(suite) bytes.
  static Result<HeaderProtector, CryptoError> create(CipherSuite suite, ByteSpan hp_key);
  // From a traffic secret ("quic hp").
  static Result<HeaderProtector, CryptoError> from_secret(CipherSuite suite, const Secret& secret);

  HeaderProtector(HeaderProtector&&) noexcept;
  HeaderProtector& operator=(HeaderProtector&&) noexcept;
  ~HeaderProtector();

  Result<HeaderMask, CryptoError> mask(
      std::span<const std::uint8_t, kHeaderProtectionSampleSize> sample);

 private:
  struct Impl;
  explicit HeaderProtector(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The bytes from the packet number field to the end of the packet that
// header protection needs: 4 for the longest packet number, then the sample.
inline constexpr std::size_t kMinBytesAfterPacketNumberOffset = 4 + kHeaderProtectionSampleSize;

// Applies header protection to `packet` (one whole packet: header, sealed
// payload and tag), whose packet number starts at `pn_offset`. The packet
// number length is read from the still-clear first byte. PacketTooShort when
// the packet has no room for a sample.
Result<void, CryptoError> protect_header(HeaderProtector& hp, MutableByteSpan packet,
                                         std::size_t pn_offset);

// The packet number field once header protection is off.
struct PacketNumberField {
  std::uint8_t first_byte = 0;  // unprotected
  std::size_t length = 0;       // 1 to 4
  std::uint64_t truncated = 0;  // as encoded
};

// Removes header protection from `packet` in place and returns the packet
// number field. PacketTooShort (and `packet` untouched) when there is no room
// for a sample.
Result<PacketNumberField, CryptoError> unprotect_header(HeaderProtector& hp, MutableByteSpan packet,
                                                        std::size_t pn_offset);

}  // namespace varn::quic
