// TransportConfig: the settings one connection runs with, and the transport
// parameters it declares to its peer from them.
//
// The defaults are the values every endpoint of this system advertises:
// 30 s idle timeout, 100 bidirectional and 100 unidirectional streams, a
// 1,250,000-byte stream receive window, an unlimited connection receive window,
// 10,000,000 bytes of unacknowledged stream data in flight, a 333 ms initial
// RTT, 1200-byte datagrams growing by path MTU discovery up to 1452,
// loss thresholds of 3 packets and 9/8 RTT, a
// persistent-congestion threshold of 3, 16,384 bytes of buffered out-of-order
// CRYPTO data, and DATAGRAM send and receive queues of 1,048,576 and
// 1,250,000 bytes.
//
// A configuration is plain data; `validate` checks the combinations a
// connection cannot run with before one is built from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "quic/time.hpp"
#include "quic/transport_error.hpp"
#include "quic/transport_parameters.hpp"
#include "quic/varint.hpp"
#include "runtime/error.hpp"
#include "runtime/result.hpp"

namespace varn::quic {

enum class CongestionAlgorithm : std::uint8_t { NewReno, Cubic };

struct TransportConfig {
  // Local idle timeout; the connection uses the smaller of this and the
  // peer's. Zero disables the local one.
  Duration idle_timeout = Duration::seconds(30);
  // Send an ack-eliciting packet when nothing was sent for this long, so an
  // idle connection stays open and NAT bindings stay fresh. Unset: never.
  std::optional<Duration> keep_alive_interval;

  std::uint64_t max_concurrent_bidi_streams = 100;
  std::uint64_t max_concurrent_uni_streams = 100;
  // What a peer may send on one stream before we read it.
  std::uint64_t stream_receive_window = 1'250'000;
  // What a peer may send on all streams together before we read it.
  std::uint64_t receive_window = kVarintMax;
  // Stream data we keep buffered and unacknowledged, all streams together.
  std::uint64_t send_window = 10'000'000;

  Duration initial_rtt = Duration::milliseconds(333);
  // Datagram sizes (UDP payload): the one used before path MTU discovery
  // has found more, the one never gone below (where a black hole falls back
  // to), and the largest ever probed. 1452 is what a 1500-byte Ethernet MTU
  // leaves after IPv6 and UDP headers.
  std::size_t initial_mtu = 1200;
  std::size_t min_mtu = 1200;
  std::size_t max_mtu = 1452;
  // Probe each validated path for larger datagrams once the handshake is
  // confirmed; off: initial_mtu throughout.
  bool mtu_discovery = true;
  // The largest datagram we take, declared to the peer as
  // max_udp_payload_size: its own discovery stops there.
  std::size_t max_udp_payload_size = 65527;
  std::uint32_t packet_threshold = 3;
  // Time threshold as a fraction: 9/8 of the RTT.
  std::uint32_t time_threshold_numerator = 9;
  std::uint32_t time_threshold_denominator = 8;
  std::uint32_t persistent_congestion_threshold = 3;
  CongestionAlgorithm congestion = CongestionAlgorithm::Cubic;

  // Out-of-order CRYPTO data buffered per encryption level.
  std::size_t crypto_buffer_size = 16'384;
  // Bounded DATAGRAM queues; unset receive buffer: DATAGRAM frames refused.
  std::size_t datagram_send_buffer_size = 1'048'576;
  std::optional<std::size_t> datagram_receive_buffer_size = 1'250'000;

  std::uint64_t ack_delay_exponent = kDefaultAckDelayExponent;
  Duration max_ack_delay = Duration::milliseconds(kDefaultMaxAckDelayMs);
  // Connection IDs we are willing to hold from the peer.
  std::uint64_t active_connection_id_limit = 4;
  // Length of the connection IDs this side issues (1 to 20; 0 only for a
  // client that will never migrate).
  std::size_t local_connection_id_length = 8;
  // Tell the peer we will not follow its address to a new path.
  bool disable_active_migration = false;
  // Advertise grease_quic_bit, and grease the bit when the peer does.
  bool grease_quic_bit = true;
  // Mark outgoing packets ECT(0) while the path's ECN validation succeeds.
  bool enable_ecn = true;
  // Most equal-size packets handed to the driver in one transmit (GSO).
  std::size_t max_segments = 10;
  // 1-RTT packets sealed under one key before this side updates it
  // (bounded anyway by the cipher's confidentiality limit).
  std::optional<std::uint64_t> key_update_interval;
  // Pace packets over the RTT rather than sending whole windows at once.
  bool enable_pacing = true;
};

enum class ConfigErrorKind { InvalidValue };

class ConfigError : public ErrorRecord<ConfigError, ConfigErrorKind> {
 public:
  ConfigError(const char* what, std::source_location where = std::source_location::current())
      : ErrorRecord(ConfigErrorKind::InvalidValue, where), what_(what) {}
  static constexpr std::string_view kTypeName = "ConfigError";
  static std::string_view kind_name(ConfigErrorKind kind);
  std::optional<std::string> message() const;

 private:
  const char* what_;
};

Result<void, ConfigError> validate(const TransportConfig& config);

// The parameters a side declares from `config`; the connection IDs and the
// stateless reset token are filled in by the connection.
TransportParameters transport_parameters_from(const TransportConfig& config);

}  // namespace varn::quic
