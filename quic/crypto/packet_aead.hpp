// The AEAD that protects QUIC packet payloads under one key.
//
// A `PacketAead` is built once per key (the cipher context is created then)
// and seals or opens packets in place without allocating. The nonce is the IV
// XOR the packet number, left-padded; with the multipath extension the path
// ID fills the four bytes above the packet number (path 0 gives the plain
// QUIC version 1 nonce).
//
// AES-GCM runs on GnuTLS; ChaCha20-Poly1305 runs on OpenSSL, whose
// implementation is several times faster for that suite.
//
// Not thread-safe: one object belongs to one connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "quic/cipher_suite.hpp"
#include "quic/crypto/key_schedule.hpp"
#include "quic/crypto_error.hpp"
#include "quic/wire_buffer.hpp"
#include "runtime/result.hpp"

namespace varn::quic {

// IV XOR (path_id || 0b00 || packet_number), right-aligned.
std::array<std::uint8_t, kAeadNonceSize> packet_nonce(
    std::span<const std::uint8_t, kAeadNonceSize> iv, std::uint64_t packet_number,
    std::uint32_t path_id = 0);

class PacketAead {
 public:
  // InvalidKeyLength unless `key` is key_size(suite) and `iv` kAeadNonceSize
  // bytes; LibraryFailure when the cipher cannot be set up.
  static Result<PacketAead, CryptoError> create(CipherSuite suite, ByteSpan key, ByteSpan iv);
  // From a traffic secret ("quic key" and "quic iv").
  static Result<PacketAead, CryptoError> from_secret(CipherSuite suite, const Secret& secret);

  PacketAead(PacketAead&&) noexcept;
  PacketAead& operator=(PacketAead&&) noexcept;
  ~PacketAead();

  CipherSuite suite() const;

  // Encrypts in place. `payload_and_tag` holds the plaintext followed by
  // kAeadTagSize bytes of room, which receive the tag; `header` is the
  // unprotected header (the associated data). BufferTooSmall when there is
  // no room for the tag.
  Result<void, CryptoError> seal(std::uint64_t packet_number, ByteSpan header,
                                 MutableByteSpan payload_and_tag, std::uint32_t path_id = 0);

  // Decrypts in place and returns the plaintext length (the input less the
  // tag). AuthenticationFailed for a wrong tag; the payload bytes are then
  // unspecified.
  Result<std::size_t, CryptoError> open(std::uint64_t packet_number, ByteSpan header,
                                        MutableByteSpan ciphertext_and_tag,
                                        std::uint32_t path_id = 0);

 private:
  struct Impl;
  explicit PacketAead(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace varn::quic
