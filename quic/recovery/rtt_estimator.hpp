// RttEstimator: one path's round-trip time, as loss detection and the probe
// timeout need it.
//
// Before the first sample the estimator reports the initial RTT (333 ms unless
// configured otherwise, for example from a previous connection or a path
// challenge's round trip) with a variation of half of it. The first sample
// replaces that history entirely; later samples are averaged in with the
// usual 1/8 and 1/4 gains. The peer's reported acknowledgment delay is taken
// off a sample only while that leaves the sample at or above min_rtt, and once
// the handshake is confirmed the delay counts for at most the peer's
// max_ack_delay. min_rtt ignores acknowledgment delay altogether.
//
// Invariants: smoothed_rtt and rttvar are never negative; min_rtt <=
// latest_rtt of every sample taken since the last reset; after reset() the
// estimator is as new except that the initial RTT, max_ack_delay and
// handshake confirmation are kept.
#pragma once

#include <cstdint>
#include <optional>

#include "quic/time.hpp"

namespace varn::quic {

// The finest timer resolution the recovery code relies on: no loss or probe
// timeout is ever shorter.
inline constexpr Duration kTimerGranularity = Duration::milliseconds(1);
inline constexpr Duration kDefaultInitialRtt = Duration::milliseconds(333);
inline constexpr Duration kDefaultPeerMaxAckDelay = Duration::milliseconds(25);

class RttEstimator {
 public:
  explicit RttEstimator(Duration initial_rtt = kDefaultInitialRtt);

  // Takes one sample: `latest_rtt` is the time from sending the largest newly
  // acknowledged packet to receiving its acknowledgment, `ack_delay` the delay
  // the peer reported for it (pass zero for Initial packets), `now` the time
  // the acknowledgment was received. Precondition: latest_rtt >= 0.
  void on_sample(Duration latest_rtt, Duration ack_delay, Instant now);

  // Forgets every sample (a new path, or a migration to a new address).
  void reset();
  // After persistent congestion: min_rtt restarts from the latest sample so
  // that a lasting rise in the RTT is not mistaken again for congestion.
  void on_persistent_congestion();

  // The RTT assumed until the first sample. Changes the current estimate
  // only while there is no sample yet.
  void set_initial_rtt(Duration initial_rtt);
  // The peer's max_ack_delay transport parameter (or the largest value still
  // in flight in an ACK_FREQUENCY request).
  void set_max_ack_delay(Duration max_ack_delay) { max_ack_delay_ = max_ack_delay; }
  // From now on reported delays are capped at max_ack_delay.
  void on_handshake_confirmed() { handshake_confirmed_ = true; }

  bool has_sample() const { return first_sample_time_.has_value(); }
  std::optional<Instant> first_sample_time() const { return first_sample_time_; }
  // Zero before the first sample.
  Duration latest_rtt() const { return latest_rtt_; }
  Duration min_rtt() const { return min_rtt_; }
  Duration smoothed_rtt() const { return smoothed_rtt_; }
  Duration rttvar() const { return rttvar_; }
  Duration initial_rtt() const { return initial_rtt_; }
  Duration max_ack_delay() const { return max_ack_delay_; }

  // smoothed_rtt + max(4 * rttvar, granularity), plus max_ack_delay when the
  // space being probed is one the peer may delay acknowledgments in.
  Duration pto_base(bool include_max_ack_delay) const;
  // How long every packet sent must have gone unacknowledged to declare
  // persistent congestion: (smoothed_rtt + max(4 * rttvar, granularity) +
  // max_ack_delay) * threshold.
  Duration persistent_congestion_duration(std::uint32_t threshold) const;
  // How long after a later packet was sent an unacknowledged earlier one is
  // lost: max(numerator / denominator * max(smoothed_rtt, latest_rtt),
  // granularity).
  Duration loss_delay(std::uint32_t numerator, std::uint32_t denominator) const;

 private:
  Duration initial_rtt_;
  Duration max_ack_delay_ = kDefaultPeerMaxAckDelay;
  bool handshake_confirmed_ = false;
  std::optional<Instant> first_sample_time_;
  Duration latest_rtt_ = Duration::zero();
  Duration min_rtt_ = Duration::zero();
  Duration smoothed_rtt_;
  Duration rttvar_;
};

}  // namespace varn::quic
