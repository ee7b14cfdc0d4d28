/*
 * Encodes and decodes the bodies of the four handshake frames, and checks a received frame's type
 * against what the handshake expects next. `write_frame` puts the one-byte type field before a
 * body. `read_frame` reads the type and returns the unread body, which the caller then passes to
 * the matching `read_body`. The ServerDeniesAuth reason's length prefix uses the LEB128 helpers
 * defined here.
 */
#include "varn-relay/src/protos/handshake.hpp"

#include <algorithm>

#include "runtime/trace.hpp"
#include "varn-base/src/utf8.hpp"

namespace varn::relay::handshake {

namespace {

constexpr std::string_view kHandshakeTarget = "varn::relay::handshake";

// Writes seven bits per byte, low bits first, with the high bit set on every byte but the last.
// For example, 300 gives 0xAC 0x02, and 0 gives the single byte 0x00.
void write_leb128(std::uint64_t value, std::vector<std::uint8_t>& out) {
  do {
    std::uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(byte);
  } while (value != 0);
}

struct Leb128Read {
  std::uint64_t value;
  std::span<const std::uint8_t> rest;
};

// Returns the value and the bytes after its last byte. Running out of input while the high bit is
// still set, including an empty input, gives UnexpectedEnd.
Result<Leb128Read, BodyError> read_leb128(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint64_t low = bytes[i] & 0x7f;
    // At i == 9 the shift is 63, so a tenth byte holding more than its lowest bit would overflow
    // 64 bits.
    const unsigned shift = static_cast<unsigned>(7 * i);
    // The tenth byte may hold only the 64th bit.
    if (i == 9 && low > 1) return fail(BodyError(BodyErrorKind::InvalidLength));
    value |= low << shift;
    if ((bytes[i] & 0x80) == 0) return Leb128Read{value, bytes.subspan(i + 1)};
    // A tenth byte with the continuation bit still set would need an eleventh byte, beyond 64
    // bits.
    if (i == 9) return fail(BodyError(BodyErrorKind::InvalidLength));
  }
  return fail(BodyError(BodyErrorKind::UnexpectedEnd));
}

template <class M>
std::vector<std::uint8_t> frame_of(const M& message) {
  // The trace runs before any byte is written.
  VARN_TRACE(kHandshakeTarget, "Writing frame", {"frame_type", relay::to_string(M::kFrameType)});
  std::vector<std::uint8_t> out;
  write_frame_type(M::kFrameType, out);
  message.write_body(out);
  return out;
}

}  // namespace

void ServerChallenge::write_body(std::vector<std::uint8_t>& out) const {
  out.insert(out.end(), challenge.begin(), challenge.end());
}

Result<ServerChallenge, BodyError> ServerChallenge::read_body(std::span<const std::uint8_t> body) {
  // Bytes past the first 16 are ignored.
  if (body.size() < kChallengeLength) return fail(BodyError(BodyErrorKind::UnexpectedEnd));
  ServerChallenge message;
  std::copy_n(body.begin(), kChallengeLength, message.challenge.begin());
  return message;
}

void ClientAuth::write_body(std::vector<std::uint8_t>& out) const {
  out.insert(out.end(), public_key.bytes().begin(), public_key.bytes().end());
  out.push_back(kSignatureLengthByte);
  out.insert(out.end(), signature.bytes().begin(), signature.bytes().end());
}

Result<ClientAuth, BodyError> ClientAuth::read_body(std::span<const std::uint8_t> body) {
  // Checking the whole 97-byte length first keeps first(), the index and copy_n below inside the
  // body.
  if (body.size() < kBodyLength) return fail(BodyError(BodyErrorKind::UnexpectedEnd));
  auto key = PublicKey::from_bytes(body.first(PublicKey::kLength));
  if (!key) {
    // The key's parse error is moved into the cause.
    return fail(BodyError(BodyErrorKind::InvalidPublicKey).caused_by(std::move(key).error()));
  }
  if (body[PublicKey::kLength] != kSignatureLengthByte) {
    return fail(BodyError(BodyErrorKind::InvalidSignatureLength));
  }
  std::array<std::uint8_t, Signature::kLength> signature;
  // The signature starts after the 32-byte key and the length byte, at offset 33.
  std::copy_n(body.begin() + PublicKey::kLength + 1, Signature::kLength, signature.begin());
  return ClientAuth{*key, Signature::from_bytes(signature)};
}

void ServerDeniesAuth::write_body(std::vector<std::uint8_t>& out) const {
  // The prefix is the byte length, not the character count, so an empty reason is the single byte
  // 0x00.
  write_leb128(reason.size(), out);
  out.insert(out.end(), reason.begin(), reason.end());
}

Result<ServerDeniesAuth, BodyError> ServerDeniesAuth::read_body(
    std::span<const std::uint8_t> body) {
  VARN_TRY(length, read_leb128(body));
  // Comparing before building the view keeps the view within the body. Bytes after the text are
  // ignored.
  if (length.value > length.rest.size()) return fail(BodyError(BodyErrorKind::UnexpectedEnd));
  const std::string_view text(reinterpret_cast<const char*>(length.rest.data()),
                              static_cast<std::size_t>(length.value));
  if (!utf8::is_valid(text)) return fail(BodyError(BodyErrorKind::InvalidUtf8));
  return ServerDeniesAuth{std::string(text)};
}

std::vector<std::uint8_t> write_frame(const ServerChallenge& message) { return frame_of(message); }
std::vector<std::uint8_t> write_frame(const ClientAuth& message) { return frame_of(message); }
std::vector<std::uint8_t> write_frame(const ServerConfirmsAuth& message) {
  return frame_of(message);
}
std::vector<std::uint8_t> write_frame(const ServerDeniesAuth& message) { return frame_of(message); }

Result<FrameTypeRead, Error> read_frame(std::span<const std::uint8_t> message,
                                        std::span<const FrameType> expected) {
  auto read = read_frame_type(message);
  // The FrameTypeError is kept as the cause.
  if (!read) return fail(Error(ErrorKind::FrameTypeError).caused_by(std::move(read).error()));
  VARN_TRACE(kHandshakeTarget, "Reading frame", {"frame_type", relay::to_string(read->type)});
  // An empty `expected` rejects every type.
  if (std::ranges::find(expected, read->type) == expected.end()) {
    return fail(Error::unexpected_frame_type(
        read->type, std::vector<FrameType>(expected.begin(), expected.end())));
  }
  // The body is returned unread; the caller picks the read_body for the type.
  return *read;
}

}  // namespace varn::relay::handshake
