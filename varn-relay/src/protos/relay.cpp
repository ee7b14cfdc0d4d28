/*
 * Encodes and decodes the data-phase relay frames in both directions: datagrams, endpoint-gone
 * notices, pings and pongs, health text, restart timing and status. Encoding reserves the exact
 * length from `encoded_len`, then appends the type field and payload. `check_send` applies the
 * size and empty-datagram limits to a client message. Decoding passes every frame through
 * `read_header` for the type field and size limit, then dispatches on type. It resolves endpoint
 * ids through the caller's KeyCache and, for relay-to-client frames, refuses types the given
 * protocol version does not allow.
 */
#include "varn-relay/src/protos/relay.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "varn-base/src/utf8.hpp"

namespace varn::relay {

namespace {

// These are the fields after the endpoint id in a datagram payload: one ECN byte and, for the
// batch form only, a two-byte big-endian segment size.
constexpr std::size_t kEcnLength = 1;
constexpr std::size_t kSegmentSizeLength = 2;

// Merges lambdas into one visitor for std::visit. A variant alternative with no matching lambda
// stops compilation.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets Overload{...} deduce its bases from the lambdas passed to it.
template <class... F>
Overload(F...) -> Overload<F...>;

// Counts the payload only, not the type field. With a segment size of 1200 and 3000 bytes of
// contents this is 32 + 1 + 2 + 3000 = 3035.
std::size_t datagrams_payload_len(const Datagrams& datagrams) {
  return PublicKey::kLength + kEcnLength + (datagrams.segment_size() ? kSegmentSizeLength : 0) +
         datagrams.contents().size();
}

void write_datagrams(FrameType plain, FrameType batch, const EndpointId& id,
                     const Datagrams& datagrams, std::vector<std::uint8_t>& out) {
  const auto segment_size = datagrams.segment_size();
  // The batch type is chosen exactly when a segment size is present, the same rule frame_type_of
  // applies.
  write_frame_type(segment_size ? batch : plain, out);
  out.insert(out.end(), id.bytes().begin(), id.bytes().end());
  // There is always one ECN byte, 0 when there is no codepoint.
  out.push_back(ecn_to_bits(datagrams.ecn()));
  if (segment_size) {
    // Big-endian: 1200 (0x04B0) is written as 0x04, then 0xB0.
    out.push_back(static_cast<std::uint8_t>(*segment_size >> 8));
    out.push_back(static_cast<std::uint8_t>(*segment_size));
  }
  out.insert(out.end(), datagrams.contents().begin(), datagrams.contents().end());
}

void write_u32(std::uint32_t value, std::vector<std::uint8_t>& out) {
  // Big-endian, highest byte first.
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

// Precondition: at least four bytes. The caller checks the length.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

std::uint32_t saturated_millis(std::chrono::milliseconds duration) {
  const auto count = duration.count();
  // Clamps to the u32 range: negative and zero give 0, 5000 ms gives 5000, and anything at or
  // above 4294967295 ms gives that maximum.
  if (count <= 0) return 0;
  if (count >= std::numeric_limits<std::uint32_t>::max()) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(count);
}

// The type field and the payload of a frame, with the checks every frame gets.
Result<FrameTypeRead, Error> read_header(std::span<const std::uint8_t> frame) {
  auto read = read_frame_type(frame);
  if (!read) return fail(Error(ErrorKind::FrameTypeError).caused_by(std::move(read).error()));
  // The limit counts the payload only, not the type field, and the error carries the payload
  // length. This check runs before any type-specific parsing.
  if (read->rest.size() > kMaxPacketSize) return fail(Error::frame_too_large(read->rest.size()));
  return *read;
}

Result<EndpointId, Error> read_endpoint_id(std::span<const std::uint8_t> bytes,
                                           const KeyCache& keys) {
  // Precondition: at least 32 bytes, since first() on a shorter span is undefined; callers check.
  // Only the first 32 bytes are read.
  auto key = keys.key_from_slice(bytes.first(PublicKey::kLength));
  // The KeyCache's error is kept as the cause.
  if (!key) return fail(Error(ErrorKind::InvalidPublicKey).caused_by(std::move(key).error()));
  return *key;
}

struct DatagramsRead {
  EndpointId id;
  Datagrams datagrams;
};

// Id, ECN byte, segment size for the batch form, then contents.
Result<DatagramsRead, Error> read_datagrams(std::span<const std::uint8_t> payload, bool batch,
                                            const KeyCache& keys) {
  // Guards read_endpoint_id's length precondition.
  if (payload.size() < PublicKey::kLength) return fail(Error(ErrorKind::InvalidFrame));
  VARN_TRY(id, read_endpoint_id(payload, keys));
  const auto rest = payload.subspan(PublicKey::kLength);
  // The header is 1 byte for the plain form and 3 for the batch form.
  const std::size_t header = kEcnLength + (batch ? kSegmentSizeLength : 0);
  if (rest.size() < header) return fail(Error(ErrorKind::InvalidFrame));
  // Only the low two bits of the ECN byte count.
  const auto ecn = ecn_from_bits(rest[0]);
  std::optional<std::uint16_t> segment_size;
  // A batch frame whose segment size is 0 yields Datagrams with no segment size, because the
  // constructor drops zero. Encoding the result again then uses the plain type.
  if (batch) segment_size = static_cast<std::uint16_t>((rest[1] << 8) | rest[2]);
  // Everything after the header is contents, possibly none. Decoding does not reject empty
  // datagrams.
  const auto contents = rest.subspan(header);
  return DatagramsRead{
      id, Datagrams(std::vector<std::uint8_t>(contents.begin(), contents.end()), segment_size, ecn)};
}

Result<PingData, Error> read_ping_data(std::span<const std::uint8_t> payload) {
  PingData data;
  // The payload must be exactly the ping data's length, neither shorter nor longer.
  if (payload.size() != data.size()) return fail(Error(ErrorKind::InvalidFrame));
  std::copy(payload.begin(), payload.end(), data.begin());
  return data;
}

}  // namespace

// Matches the type that encode writes for the same message.
FrameType frame_type_of(const ClientToRelayMessage& message) {
  return std::visit(
      Overload{
          [](const ClientToRelayMessage::Datagrams& m) {
            return m.datagrams.segment_size() ? FrameType::ClientToRelayDatagramBatch
                                              : FrameType::ClientToRelayDatagram;
          },
          [](const ClientToRelayMessage::Ping&) { return FrameType::Ping; },
          [](const ClientToRelayMessage::Pong&) { return FrameType::Pong; },
      },
      message.value);
}

FrameType frame_type_of(const RelayToClientMessage& message) {
  return std::visit(
      Overload{
          [](const RelayToClientMessage::Datagrams& m) {
            return m.datagrams.segment_size() ? FrameType::RelayToClientDatagramBatch
                                              : FrameType::RelayToClientDatagram;
          },
          [](const RelayToClientMessage::EndpointGone&) { return FrameType::EndpointGone; },
          [](const RelayToClientMessage::Ping&) { return FrameType::Ping; },
          [](const RelayToClientMessage::Pong&) { return FrameType::Pong; },
          [](const RelayToClientMessage::Health&) { return FrameType::Health; },
          [](const RelayToClientMessage::Restarting&) { return FrameType::Restarting; },
          [](const RelayToClientMessage::Status&) { return FrameType::Status; },
      },
      message.value);
}

std::size_t encoded_len(const ClientToRelayMessage& message) {
  // The type field plus the payload, equal to the number of bytes encode appends.
  return kFrameTypeLength +
         std::visit(Overload{
                        [](const ClientToRelayMessage::Datagrams& m) {
                          return datagrams_payload_len(m.datagrams);
                        },
                        [](const auto& ping) { return ping.data.size(); },
                    },
                    message.value);
}

std::size_t encoded_len(const RelayToClientMessage& message) {
  using M = RelayToClientMessage;
  return kFrameTypeLength +
         std::visit(Overload{
                        [](const M::Datagrams& m) { return datagrams_payload_len(m.datagrams); },
                        [](const M::EndpointGone&) { return PublicKey::kLength; },
                        [](const M::Ping& m) { return m.data.size(); },
                        [](const M::Pong& m) { return m.data.size(); },
                        [](const M::Health& m) { return m.problem.size(); },
                        [](const M::Restarting&) { return std::size_t{8}; },
                        [](const M::Status&) { return std::size_t{1}; },
                    },
                    message.value);
}

void encode(const ClientToRelayMessage& message, std::vector<std::uint8_t>& out) {
  // Appends after whatever out already holds. The reserve covers the exact total.
  out.reserve(out.size() + encoded_len(message));
  std::visit(Overload{
                 [&](const ClientToRelayMessage::Datagrams& m) {
                   write_datagrams(FrameType::ClientToRelayDatagram,
                                   FrameType::ClientToRelayDatagramBatch, m.destination,
                                   m.datagrams, out);
                 },
                 [&](const ClientToRelayMessage::Ping& m) {
                   write_frame_type(FrameType::Ping, out);
                   out.insert(out.end(), m.data.begin(), m.data.end());
                 },
                 [&](const ClientToRelayMessage::Pong& m) {
                   write_frame_type(FrameType::Pong, out);
                   out.insert(out.end(), m.data.begin(), m.data.end());
                 },
             },
             message.value);
}

void encode(const RelayToClientMessage& message, std::vector<std::uint8_t>& out) {
  using M = RelayToClientMessage;
  out.reserve(out.size() + encoded_len(message));
  std::visit(Overload{
                 [&](const M::Datagrams& m) {
                   write_datagrams(FrameType::RelayToClientDatagram,
                                   FrameType::RelayToClientDatagramBatch, m.remote_endpoint_id,
                                   m.datagrams, out);
                 },
                 [&](const M::EndpointGone& m) {
                   write_frame_type(FrameType::EndpointGone, out);
                   out.insert(out.end(), m.endpoint_id.bytes().begin(), m.endpoint_id.bytes().end());
                 },
                 [&](const M::Ping& m) {
                   write_frame_type(FrameType::Ping, out);
                   out.insert(out.end(), m.data.begin(), m.data.end());
                 },
                 [&](const M::Pong& m) {
                   write_frame_type(FrameType::Pong, out);
                   out.insert(out.end(), m.data.begin(), m.data.end());
                 },
                 [&](const M::Health& m) {
                   write_frame_type(FrameType::Health, out);
                   out.insert(out.end(), m.problem.begin(), m.problem.end());
                 },
                 [&](const M::Restarting& m) {
                   write_frame_type(FrameType::Restarting, out);
                   // Each duration is clamped to the u32 millisecond range first, so a negative
                   // one is sent as 0.
                   write_u32(saturated_millis(m.reconnect_in), out);
                   write_u32(saturated_millis(m.try_for), out);
                 },
                 [&](const M::Status& m) {
                   write_frame_type(FrameType::Status, out);
                   out.push_back(m.status.code());
                 },
             },
             message.value);
}

Result<void, SendError> check_send(const ClientToRelayMessage& message) {
  // Counts the type field, unlike the receiving check in read_header, which counts only the
  // payload.
  const std::size_t size = encoded_len(message);
  if (size > kMaxPacketSize) return fail(SendError::exceeds_max_packet_size(size));
  // Only datagram messages can be empty packets. Pings and pongs pass once they are within the
  // size limit.
  if (const auto* datagrams = std::get_if<ClientToRelayMessage::Datagrams>(&message.value)) {
    if (datagrams->datagrams.contents().empty()) {
      return fail(SendError(SendErrorKind::EmptyPacket));
    }
  }
  return {};
}

Result<RelayToClientMessage, Error> decode_relay_to_client(std::span<const std::uint8_t> frame,
                                                           const KeyCache& keys,
                                                           RelayProtocolVersion version) {
  using M = RelayToClientMessage;
  VARN_TRY(header, read_header(frame));
  const auto payload = header.rest;
  switch (header.type) {
    case FrameType::RelayToClientDatagram:
    case FrameType::RelayToClientDatagramBatch: {
      VARN_TRY(read, read_datagrams(payload, header.type == FrameType::RelayToClientDatagramBatch,
                                    keys));
      return M{M::Datagrams{read.id, std::move(read.datagrams)}};
    }
    case FrameType::EndpointGone: {
      // The payload must be exactly one 32-byte id.
      if (payload.size() != PublicKey::kLength) return fail(Error(ErrorKind::InvalidFrame));
      VARN_TRY(id, read_endpoint_id(payload, keys));
      return M{M::EndpointGone{id}};
    }
    case FrameType::Ping: {
      VARN_TRY(data, read_ping_data(payload));
      return M{M::Ping{data}};
    }
    case FrameType::Pong: {
      VARN_TRY(data, read_ping_data(payload));
      return M{M::Pong{data}};
    }
    case FrameType::Health: {
      // Health is accepted only in V1; every other version refuses it.
      if (version != RelayProtocolVersion::V1) {
        return fail(Error(ErrorKind::FrameNotAllowedInVersion));
      }
      // The whole payload is the text, and an empty payload is accepted.
      const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
      if (!utf8::is_valid(text)) {
        return fail(Error(ErrorKind::InvalidProtocolMessageEncoding)
                        .caused_by(AnyError::from_message("invalid utf-8 sequence")));
      }
      return M{M::Health{std::string(text)}};
    }
    case FrameType::Restarting: {
      // The payload is exactly two big-endian u32 millisecond counts: reconnect_in, then try_for.
      if (payload.size() != 8) return fail(Error(ErrorKind::InvalidFrame));
      return M{M::Restarting{std::chrono::milliseconds(read_u32(payload)),
                             std::chrono::milliseconds(read_u32(payload.subspan(4)))}};
    }
    case FrameType::Status: {
      // Status needs V2 or a later version, by the enum's ordering.
      if (version < RelayProtocolVersion::V2) {
        return fail(Error(ErrorKind::FrameNotAllowedInVersion));
      }
      // One code byte is needed; any bytes after it are ignored.
      if (payload.empty()) return fail(Error(ErrorKind::InvalidFrame));
      return M{M::Status{Status::from_code(payload[0])}};
    }
    // Client-to-relay datagram types and handshake types end up here.
    default: return fail(Error::invalid_frame_type(header.type));
  }
}

Result<ClientToRelayMessage, Error> decode_client_to_relay(std::span<const std::uint8_t> frame,
                                                           const KeyCache& keys) {
  using M = ClientToRelayMessage;
  // Applies the same header checks as relay-to-client frames; this direction takes no protocol
  // version.
  VARN_TRY(header, read_header(frame));
  const auto payload = header.rest;
  switch (header.type) {
    case FrameType::ClientToRelayDatagram:
    case FrameType::ClientToRelayDatagramBatch: {
      VARN_TRY(read, read_datagrams(payload, header.type == FrameType::ClientToRelayDatagramBatch,
                                    keys));
      return M{M::Datagrams{read.id, std::move(read.datagrams)}};
    }
    case FrameType::Ping: {
      VARN_TRY(data, read_ping_data(payload));
      return M{M::Ping{data}};
    }
    case FrameType::Pong: {
      VARN_TRY(data, read_ping_data(payload));
      return M{M::Pong{data}};
    }
    // Any type other than datagrams, Ping and Pong is refused, including relay-to-client and
    // handshake types.
    default: return fail(Error::invalid_frame_type(header.type));
  }
}

}  // namespace varn::relay
