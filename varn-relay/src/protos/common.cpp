/*
 * Reads and writes the frame-type field that opens every relay frame, and names the frame types
 * and the field's error kinds. The reader accepts every QUIC variable-length form and returns the
 * bytes after the field. The writer emits only the one-byte form.
 */
#include "varn-relay/src/protos/common.hpp"

#include "runtime/kind_table.hpp"

namespace varn::relay {

std::string_view to_string(FrameType type) {
  switch (type) {
    case FrameType::ServerChallenge: return "ServerChallenge";
    case FrameType::ClientAuth: return "ClientAuth";
    case FrameType::ServerConfirmsAuth: return "ServerConfirmsAuth";
    case FrameType::ServerDeniesAuth: return "ServerDeniesAuth";
    case FrameType::ClientToRelayDatagram: return "ClientToRelayDatagram";
    case FrameType::ClientToRelayDatagramBatch: return "ClientToRelayDatagramBatch";
    case FrameType::RelayToClientDatagram: return "RelayToClientDatagram";
    case FrameType::RelayToClientDatagramBatch: return "RelayToClientDatagramBatch";
    case FrameType::EndpointGone: return "EndpointGone";
    case FrameType::Ping: return "Ping";
    case FrameType::Pong: return "Pong";
    case FrameType::Health: return "Health";
    case FrameType::Restarting: return "Restarting";
    case FrameType::Status: return "Status";
  }
  // Reached only for a value outside the enumerators, such as one made by a cast.
  return "Unknown";
}

namespace {

constexpr auto kFrameTypeErrorKinds = kind_table<FrameTypeErrorKind>({
    {FrameTypeErrorKind::UnexpectedEnd, "UnexpectedEnd", "not enough bytes to parse frame type"},
    {FrameTypeErrorKind::UnknownFrameType, "UnknownFrameType", "frame type unknown"},
});
// Compilation fails when covers_every_kind() reports false for this table.
static_assert(kFrameTypeErrorKinds.covers_every_kind());

}  // namespace

std::string_view FrameTypeError::kind_name(FrameTypeErrorKind kind) { return kFrameTypeErrorKinds.name(kind); }

std::optional<std::string> FrameTypeError::message() const { return kFrameTypeErrorKinds.message(kind()); }

Result<FrameTypeRead, FrameTypeError> read_frame_type(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return fail(FrameTypeError(FrameTypeErrorKind::UnexpectedEnd));
  // The two high bits pick the field length: 0b00 gives 1 byte, 0b01 gives 2, 0b10 gives 4 and
  // 0b11 gives 8.
  const std::size_t length = std::size_t{1} << (bytes[0] >> 6);
  if (bytes.size() < length) return fail(FrameTypeError(FrameTypeErrorKind::UnexpectedEnd));
  // The low six bits of the first byte are the value's top bits. For example, 0x40 0x09 gives
  // length 2 and value (0 << 8) | 9 = 9, which is Ping.
  std::uint64_t value = bytes[0] & 0x3f;
  for (std::size_t i = 1; i < length; ++i) value = (value << 8) | bytes[i];
  // This relies on the enumerators running from 0 to Status without gaps. The error's tag keeps
  // the value read.
  if (value > static_cast<std::uint64_t>(FrameType::Status)) {
    return fail(FrameTypeError(FrameTypeErrorKind::UnknownFrameType, value));
  }
  return FrameTypeRead{static_cast<FrameType>(value), bytes.subspan(length)};
}

void write_frame_type(FrameType type, std::vector<std::uint8_t>& out) {
  // Every enumerator is below 64, so its top two bits are 00 and the single byte is a valid
  // one-byte field.
  out.push_back(static_cast<std::uint8_t>(type));
}

}  // namespace varn::relay
