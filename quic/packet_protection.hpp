// Packet protection for one direction of one encryption level: the AEAD and
// the header protection key, and the two operations that use them together.
//
// Sending: write the header (packet_header.hpp) and the frames, leave
// kAeadTagSize bytes after them, then `seal_packet` encrypts the payload and
// masks the header. Receiving: `open_packet` unmasks the header, recovers the
// full packet number and decrypts the payload, all in place.
//
// 1-RTT packets after a key update can need a different AEAD than the
// current one, chosen by the key phase bit that only unmasking reveals; for
// those, call unprotect_header, decode_packet_number and PacketAead::open as
// separate steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "quic/cipher_suite.hpp"
#include "quic/crypto/header_protection.hpp"
#include "quic/crypto/key_schedule.hpp"
#include "quic/crypto/packet_aead.hpp"
#include "quic/crypto_error.hpp"
#include "quic/role.hpp"
#include "quic/wire_buffer.hpp"
#include "runtime/result.hpp"

namespace varn::quic {

struct PacketProtection {
  PacketAead aead;
  HeaderProtector header;

  static Result<PacketProtection, CryptoError> from_secret(CipherSuite suite, const Secret& secret);
};

// Initial packet protection as seen by one endpoint.
struct InitialProtection {
  PacketProtection send;
  PacketProtection receive;
};

// Initial keys for the connection whose client picked `client_dcid`: `self`
// seals with its own side's secret and opens with the peer's.
Result<InitialProtection, CryptoError> make_initial_protection(ByteSpan client_dcid, Role self);

// Seals one packet in place. `packet` spans the clear header (its first byte
// giving the packet number length), the plaintext payload, and kAeadTagSize
// bytes of room at the end; `pn_offset` is where the packet number starts.
// Errors: BufferTooSmall, PacketTooShort (pad the payload: the packet number
// and payload together need at least 4 bytes), LibraryFailure.
Result<void, CryptoError> seal_packet(PacketProtection& keys, MutableByteSpan packet,
                                      std::size_t pn_offset, std::uint64_t packet_number,
                                      std::uint32_t path_id = 0);

struct OpenedPacket {
  std::uint8_t first_byte = 0;  // unprotected
  std::uint64_t packet_number = 0;
  std::size_t header_size = 0;  // where the payload begins in the packet
  MutableByteSpan payload{};    // the decrypted frames, inside the packet
};

// Opens one packet in place; `largest_processed` is the largest packet number
// already processed in this packet number space. PacketTooShort or
// AuthenticationFailed mean the packet is dropped; after a failure the
// packet's bytes are unspecified.
Result<OpenedPacket, CryptoError> open_packet(PacketProtection& keys, MutableByteSpan packet,
                                              std::size_t pn_offset,
                                              std::optional<std::uint64_t> largest_processed,
                                              std::uint32_t path_id = 0);

}  // namespace varn::quic
