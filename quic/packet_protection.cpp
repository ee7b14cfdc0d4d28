/*
 * Turns traffic secrets into packet protection and applies or removes it on whole packets in
 * place. from_secret derives key material and builds an AEAD and a header protector from it.
 * make_initial_protection derives both Initial secrets from the client's DCID and assigns send and
 * receive by role. seal_packet encrypts the payload with the header as associated data before
 * masking the header; open_packet reverses that order, since the packet number length and value
 * are hidden until the header is unmasked.
 */
#include "quic/packet_protection.hpp"

#include "quic/packet_header.hpp"
#include "quic/packet_number.hpp"

namespace varn::quic {

Result<PacketProtection, CryptoError> PacketProtection::from_secret(CipherSuite suite,
                                                                    const Secret& secret) {
  VARN_TRY(material, derive_key_material(suite, secret));
  VARN_TRY(aead, PacketAead::create(suite, material.key(), material.iv));
  VARN_TRY(header, HeaderProtector::create(suite, material.hp()));
  return PacketProtection{std::move(aead), std::move(header)};
}

Result<InitialProtection, CryptoError> make_initial_protection(ByteSpan client_dcid, Role self) {
  VARN_TRY(secrets, derive_initial_secrets(client_dcid));
  // The client sends with the client secret and receives with the server's; a server swaps them.
  // Initial packets always use AES-128-GCM with SHA-256.
  const Secret& mine = self == Role::Client ? secrets.client : secrets.server;
  const Secret& theirs = self == Role::Client ? secrets.server : secrets.client;
  VARN_TRY(send, PacketProtection::from_secret(CipherSuite::Aes128GcmSha256, mine));
  VARN_TRY(receive, PacketProtection::from_secret(CipherSuite::Aes128GcmSha256, theirs));
  return InitialProtection{std::move(send), std::move(receive)};
}

Result<void, CryptoError> seal_packet(PacketProtection& keys, MutableByteSpan packet,
                                      std::size_t pn_offset, std::uint64_t packet_number,
                                      std::uint32_t path_id) {
  if (packet.empty() || pn_offset >= packet.size()) {
    return fail(CryptoError(CryptoErrorKind::BufferTooSmall));
  }
  // The first byte is still unmasked here, so its low bits give the packet number length:
  // pn_offset 18 with bits 0b11 gives a 22-byte header.
  const std::size_t header_size = pn_offset + packet_number_length_of(packet[0]);
  if (packet.size() < header_size + kAeadTagSize) {
    return fail(CryptoError(CryptoErrorKind::BufferTooSmall));
  }
  // Check before sealing so a short packet is reported without side effects.
  if (packet.size() - pn_offset < kMinBytesAfterPacketNumberOffset) {
    return fail(CryptoError(CryptoErrorKind::PacketTooShort));
  }
  // The AEAD authenticates the header while the first byte and packet number are still in the
  // clear, which is why sealing precedes protect_header.
  VARN_TRY_VOID(keys.aead.seal(packet_number, packet.first(header_size),
                               packet.subspan(header_size), path_id));
  return protect_header(keys.header, packet, pn_offset);
}

Result<OpenedPacket, CryptoError> open_packet(PacketProtection& keys, MutableByteSpan packet,
                                              std::size_t pn_offset,
                                              std::optional<std::uint64_t> largest_processed,
                                              std::uint32_t path_id) {
  VARN_TRY(field, unprotect_header(keys.header, packet, pn_offset));
  OpenedPacket opened;
  opened.first_byte = field.first_byte;
  // The number is rebuilt from its truncated bytes relative to the largest processed number; the
  // AEAD nonce needs the full value.
  opened.packet_number = decode_packet_number(largest_processed, field.truncated, field.length);
  opened.header_size = pn_offset + field.length;
  VARN_TRY(plaintext, keys.aead.open(opened.packet_number, packet.first(opened.header_size),
                                     packet.subspan(opened.header_size), path_id));
  // payload covers only the decrypted bytes after the header, excluding the tag.
  opened.payload = packet.subspan(opened.header_size, plaintext);
  return opened;
}

}  // namespace varn::quic
