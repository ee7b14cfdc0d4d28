/*
 * Supplies NewReno's two window hooks: in congestion avoidance, one datagram of growth per window
 * of acknowledged bytes; on a congestion event, halving, but never below the minimum window.
 */
#include "quic/recovery/new_reno.hpp"

#include <algorithm>

namespace varn::quic {

void NewReno::grow_in_congestion_avoidance(const SentPacketInfo& packet, Instant /*now*/,
                                           const RttEstimator& /*rtt*/) {
  bytes_acked_ += packet.size;
  while (bytes_acked_ >= cwnd_) {
    bytes_acked_ -= cwnd_;
    cwnd_ += max_datagram_size_;
  }
}

void NewReno::reduce_window(Instant /*now*/) {
  ssthresh_ = cwnd_ / 2;
  cwnd_ = std::max(ssthresh_, minimum_window());
  bytes_acked_ = 0;
}

}  // namespace varn::quic
