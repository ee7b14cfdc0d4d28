/*
 * Estimates one path's round-trip time from acknowledgment samples and derives the probe,
 * persistent-congestion and loss timers from it. The first on_sample call seeds every estimate
 * from the raw sample. Later calls update min_rtt from raw samples and fold in a delay-adjusted
 * sample with moving averages. handshake_confirmed_ and max_ack_delay_ shape that adjustment, and
 * reset returns to the initial RTT.
 */
#include "quic/recovery/rtt_estimator.hpp"

#include <algorithm>

namespace varn::quic {

RttEstimator::RttEstimator(Duration initial_rtt)
    : initial_rtt_(initial_rtt), smoothed_rtt_(initial_rtt), rttvar_(initial_rtt / 2) {}

void RttEstimator::on_sample(Duration latest_rtt, Duration ack_delay, Instant now) {
  latest_rtt = std::max(latest_rtt, Duration::zero());
  latest_rtt_ = latest_rtt;
  if (!first_sample_time_) {
    first_sample_time_ = now;
    // The first sample ignores ack_delay entirely.
    min_rtt_ = latest_rtt;
    smoothed_rtt_ = latest_rtt;
    rttvar_ = latest_rtt / 2;
    return;
  }
  min_rtt_ = std::min(min_rtt_, latest_rtt);
  if (handshake_confirmed_) ack_delay = std::min(ack_delay, max_ack_delay_);
  ack_delay = std::max(ack_delay, Duration::zero());
  // A delay that would take the sample below min_rtt is implausible: the
  // peer misreported it, or min_rtt is stale. Either way keep the raw sample.
  Duration adjusted = latest_rtt;
  // Example: min 20, latest 50, delay 10 gives 40. A delay of 40 would give 10, below min, so 50
  // is kept.
  if (latest_rtt >= min_rtt_ + ack_delay) adjusted = latest_rtt - ack_delay;
  const Duration deviation =
      smoothed_rtt_ > adjusted ? smoothed_rtt_ - adjusted : adjusted - smoothed_rtt_;
  // Example: rttvar 10 and deviation 8 give (30 + 8) / 4 = 9.5; smoothed 40 and adjusted 48 give
  // (280 + 48) / 8 = 41.
  rttvar_ = (rttvar_ * 3 + deviation) / 4;
  smoothed_rtt_ = (smoothed_rtt_ * 7 + adjusted) / 8;
}

void RttEstimator::reset() {
  first_sample_time_.reset();
  latest_rtt_ = Duration::zero();
  min_rtt_ = Duration::zero();
  smoothed_rtt_ = initial_rtt_;
  rttvar_ = initial_rtt_ / 2;
}

void RttEstimator::on_persistent_congestion() {
  if (has_sample()) min_rtt_ = latest_rtt_;
}

void RttEstimator::set_initial_rtt(Duration initial_rtt) {
  initial_rtt_ = initial_rtt;
  if (!has_sample()) {
    smoothed_rtt_ = initial_rtt;
    rttvar_ = initial_rtt / 2;
  }
}

Duration RttEstimator::pto_base(bool include_max_ack_delay) const {
  // The granularity floor keeps the probe timer above smoothed_rtt even when rttvar is zero.
  Duration base = smoothed_rtt_ + std::max(rttvar_ * 4, kTimerGranularity);
  if (include_max_ack_delay) base += max_ack_delay_;
  return base;
}

Duration RttEstimator::persistent_congestion_duration(std::uint32_t threshold) const {
  return pto_base(true) * threshold;
}

Duration RttEstimator::loss_delay(std::uint32_t numerator, std::uint32_t denominator) const {
  const Duration rtt = std::max(smoothed_rtt_, latest_rtt_);
  // Example: 9/8 of 80 ms is 90 ms.
  return std::max(rtt * numerator / denominator, kTimerGranularity);
}

}  // namespace varn::quic
