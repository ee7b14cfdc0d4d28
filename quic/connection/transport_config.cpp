/*
 * Checks a TransportConfig for values a connection cannot run with, and builds from it the
 * transport parameters this side declares. validate returns at the first failing check, so its
 * error names one problem only. transport_parameters_from reads the config as given and relies on
 * validate having passed it first.
 */
#include "quic/connection/transport_config.hpp"

#include <algorithm>

#include "quic/frame.hpp"

namespace varn::quic {

// Only one error kind exists, so the name is fixed whatever the argument.
std::string_view ConfigError::kind_name(ConfigErrorKind) { return "InvalidValue"; }

std::optional<std::string> ConfigError::message() const {
  return std::string("invalid transport configuration: ") + what_;
}

Result<void, ConfigError> validate(const TransportConfig& c) {
  if (c.min_mtu < kMinMaxUdpPayloadSize || c.max_udp_payload_size < kMinMaxUdpPayloadSize) {
    return fail(ConfigError("datagram size below 1200 bytes"));
  }
  // The configured datagram sizes must lie between the two shared constants; with the defaults,
  // 1200, 1452 and 65527 all pass.
  if (c.max_mtu > kDefaultMaxUdpPayloadSize || c.max_udp_payload_size > kDefaultMaxUdpPayloadSize) {
    return fail(ConfigError("datagram size above 65527 bytes"));
  }
  // Checked after the bounds above, so initial_mtu also lies within the allowed datagram sizes;
  // 1200 with a minimum of 1200 and a maximum of 1452 passes.
  if (c.initial_mtu < c.min_mtu || c.initial_mtu > c.max_mtu) {
    return fail(ConfigError("initial datagram size outside the minimum and maximum"));
  }
  if (c.max_concurrent_bidi_streams > kMaxStreamCount || c.max_concurrent_uni_streams > kMaxStreamCount) {
    return fail(ConfigError("stream limit above 2^60"));
  }
  if (c.stream_receive_window > kVarintMax || c.receive_window > kVarintMax) {
    return fail(ConfigError("receive window above 2^62-1"));
  }
  if (c.ack_delay_exponent > kMaxAckDelayExponent) return fail(ConfigError("ack delay exponent above 20"));
  // The upper bound is 1 << 14 = 16384 ms, exclusive, so 16383 ms is the largest delay accepted.
  if (c.max_ack_delay >= Duration::milliseconds(1 << 14) || c.max_ack_delay < Duration::zero()) {
    return fail(ConfigError("max ack delay out of range"));
  }
  if (c.active_connection_id_limit < kMinActiveConnectionIdLimit) {
    return fail(ConfigError("active connection ID limit below 2"));
  }
  if (c.local_connection_id_length > ConnectionId::kMaxSize) {
    return fail(ConfigError("connection ID length above 20"));
  }
  if (c.initial_rtt <= Duration::zero()) return fail(ConfigError("initial RTT not positive"));
  // A numerator below the denominator would make the time threshold less than one RTT; the
  // defaults of 9 and 8 pass, and a zero denominator is refused before any division.
  if (c.packet_threshold < 3 || c.time_threshold_denominator == 0 ||
      c.time_threshold_numerator < c.time_threshold_denominator) {
    return fail(ConfigError("loss thresholds out of range"));
  }
  if (c.persistent_congestion_threshold == 0) return fail(ConfigError("persistent congestion threshold zero"));
  if (c.crypto_buffer_size < 4096) return fail(ConfigError("crypto buffer below 4096 bytes"));
  if (c.max_segments == 0) return fail(ConfigError("zero segments per transmit"));
  if (c.keep_alive_interval && *c.keep_alive_interval <= Duration::zero()) {
    return fail(ConfigError("keep-alive interval not positive"));
  }
  if (c.key_update_interval && *c.key_update_interval == 0) return fail(ConfigError("key update interval zero"));
  return {};
}

TransportParameters transport_parameters_from(const TransportConfig& c) {
  TransportParameters p;
  // A negative idle timeout is declared as 0 rather than wrapping to a huge unsigned value.
  p.max_idle_timeout_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, c.idle_timeout.count_milliseconds()));
  p.max_udp_payload_size = c.max_udp_payload_size;
  p.initial_max_data = c.receive_window;
  p.initial_max_stream_data_bidi_local = c.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = c.stream_receive_window;
  p.initial_max_stream_data_uni = c.stream_receive_window;
  p.initial_max_streams_bidi = c.max_concurrent_bidi_streams;
  p.initial_max_streams_uni = c.max_concurrent_uni_streams;
  p.ack_delay_exponent = c.ack_delay_exponent;
  // Cast without clamping; validate has already refused negative values.
  p.max_ack_delay_ms = static_cast<std::uint64_t>(c.max_ack_delay.count_milliseconds());
  p.disable_active_migration = c.disable_active_migration;
  p.active_connection_id_limit = c.active_connection_id_limit;
  if (c.datagram_receive_buffer_size) {
    // The frame size is capped at 65535, so the default 1,250,000-byte buffer declares 65535; an
    // unset buffer leaves the parameter untouched.
    p.max_datagram_frame_size = std::min<std::uint64_t>(65535, *c.datagram_receive_buffer_size);
  }
  p.grease_quic_bit = c.grease_quic_bit;
  return p;
}

}  // namespace varn::quic
