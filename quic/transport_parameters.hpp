// QUIC transport parameters: what each endpoint declares about itself in the
// TLS handshake (extension 0x39).
//
// `TransportParameters` holds every parameter this stack knows, at its default
// when absent: those of QUIC version 1, max_datagram_frame_size (DATAGRAM
// support) and grease_quic_bit. Any other parameter is kept in `extensions` as
// raw bytes, which is how an extension (multipath, ACK frequency, ...) reads
// its own parameters without changes here; reserved "greasing" identifiers
// (31 * N + 27) are dropped.
//
// Decoding validates like a receiver must and returns TRANSPORT_PARAMETER_ERROR
// for: malformed or truncated input, a parameter given twice, a value outside
// its range, a server-only parameter sent by a client, and a missing
// initial_source_connection_id (or, from a server, a missing
// original_destination_connection_id). Checking connection ID values against
// the ones seen in packets is left to the connection.
//
// Encoding writes the known parameters that differ from their defaults (the
// connection IDs and token whenever set), then the extensions in order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "quic/connection_id.hpp"
#include "quic/role.hpp"
#include "quic/stateless_reset.hpp"
#include "quic/time.hpp"
#include "quic/transport_error.hpp"
#include "quic/wire_buffer.hpp"
#include "runtime/result.hpp"

namespace varn::quic {

namespace transport_parameter_id {
inline constexpr std::uint64_t kOriginalDestinationConnectionId = 0x00;
inline constexpr std::uint64_t kMaxIdleTimeout = 0x01;
inline constexpr std::uint64_t kStatelessResetToken = 0x02;
inline constexpr std::uint64_t kMaxUdpPayloadSize = 0x03;
inline constexpr std::uint64_t kInitialMaxData = 0x04;
inline constexpr std::uint64_t kInitialMaxStreamDataBidiLocal = 0x05;
inline constexpr std::uint64_t kInitialMaxStreamDataBidiRemote = 0x06;
inline constexpr std::uint64_t kInitialMaxStreamDataUni = 0x07;
inline constexpr std::uint64_t kInitialMaxStreamsBidi = 0x08;
inline constexpr std::uint64_t kInitialMaxStreamsUni = 0x09;
inline constexpr std::uint64_t kAckDelayExponent = 0x0a;
inline constexpr std::uint64_t kMaxAckDelay = 0x0b;
inline constexpr std::uint64_t kDisableActiveMigration = 0x0c;
inline constexpr std::uint64_t kPreferredAddress = 0x0d;
inline constexpr std::uint64_t kActiveConnectionIdLimit = 0x0e;
inline constexpr std::uint64_t kInitialSourceConnectionId = 0x0f;
inline constexpr std::uint64_t kRetrySourceConnectionId = 0x10;
inline constexpr std::uint64_t kMaxDatagramFrameSize = 0x20;
inline constexpr std::uint64_t kGreaseQuicBit = 0x2ab2;
}  // namespace transport_parameter_id

// Identifiers of the form 31 * N + 27, reserved to exercise the rule that
// unknown parameters are ignored.
constexpr bool is_reserved_transport_parameter(std::uint64_t id) { return id % 31 == 27; }

// Whether `id` is one of the parameters TransportParameters has a field for.
bool is_known_transport_parameter(std::uint64_t id);

// Limits on values.
inline constexpr std::uint64_t kMinMaxUdpPayloadSize = 1200;
inline constexpr std::uint64_t kDefaultMaxUdpPayloadSize = 65527;
inline constexpr std::uint64_t kMaxAckDelayExponent = 20;
inline constexpr std::uint64_t kDefaultAckDelayExponent = 3;
inline constexpr std::uint64_t kMaxMaxAckDelayMs = (std::uint64_t{1} << 14) - 1;
inline constexpr std::uint64_t kDefaultMaxAckDelayMs = 25;
inline constexpr std::uint64_t kMinActiveConnectionIdLimit = 2;

struct PreferredAddress {
  std::array<std::uint8_t, 4> ipv4_address{};  // network byte order; all zero: none
  std::uint16_t ipv4_port = 0;
  std::array<std::uint8_t, 16> ipv6_address{};
  std::uint16_t ipv6_port = 0;
  ConnectionId connection_id{};  // 1 to 20 bytes; sequence number 1
  StatelessResetToken stateless_reset_token{};
  friend bool operator==(const PreferredAddress&, const PreferredAddress&) = default;
};

// A parameter this codec does not interpret.
struct TransportParameterExtension {
  std::uint64_t id = 0;
  std::vector<std::uint8_t> value{};
  friend bool operator==(const TransportParameterExtension&,
                         const TransportParameterExtension&) = default;
};

struct TransportParameters {
  std::optional<ConnectionId> original_destination_connection_id{};  // server only
  std::uint64_t max_idle_timeout_ms = 0;                             // 0: no timeout
  std::optional<StatelessResetToken> stateless_reset_token{};        // server only
  std::uint64_t max_udp_payload_size = kDefaultMaxUdpPayloadSize;
  std::uint64_t initial_max_data = 0;
  std::uint64_t initial_max_stream_data_bidi_local = 0;
  std::uint64_t initial_max_stream_data_bidi_remote = 0;
  std::uint64_t initial_max_stream_data_uni = 0;
  std::uint64_t initial_max_streams_bidi = 0;
  std::uint64_t initial_max_streams_uni = 0;
  std::uint64_t ack_delay_exponent = kDefaultAckDelayExponent;
  std::uint64_t max_ack_delay_ms = kDefaultMaxAckDelayMs;
  bool disable_active_migration = false;
  std::optional<PreferredAddress> preferred_address{};  // server only
  std::uint64_t active_connection_id_limit = kMinActiveConnectionIdLimit;
  std::optional<ConnectionId> initial_source_connection_id{};  // required from both
  std::optional<ConnectionId> retry_source_connection_id{};    // server only
  // Absent: the endpoint does not accept DATAGRAM frames.
  std::optional<std::uint64_t> max_datagram_frame_size{};
  bool grease_quic_bit = false;
  std::vector<TransportParameterExtension> extensions{};

  Duration max_idle_timeout() const;  // zero when disabled
  Duration max_ack_delay() const;
  // The extension parameter `id`, or null.
  const TransportParameterExtension* find_extension(std::uint64_t id) const;

  friend bool operator==(const TransportParameters&, const TransportParameters&) = default;
};

// Parses the parameters `sender` declared.
Result<TransportParameters, TransportError> decode_transport_parameters(ByteSpan bytes,
                                                                        Role sender);

std::size_t encoded_size(const TransportParameters& params);

// Errors: BufferTooSmall; ValueTooLarge for integers above 2^62-1;
// InvalidValue for an extension whose id is a known parameter or repeats
// another extension's, or a preferred address with an empty connection ID.
Result<std::size_t, EncodeError> encode_transport_parameters(WireWriter& out,
                                                             const TransportParameters& params);

}  // namespace varn::quic
