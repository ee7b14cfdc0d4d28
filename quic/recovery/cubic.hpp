// CUBIC: a window that grows as a cubic function of the time since the last
// congestion event, flat around the window where that event happened
// (W_max) and steep away from it, so it recovers fast after a reduction and
// probes carefully near the old limit.
//
// With C = 0.4 and beta = 0.7, in datagrams and seconds:
//   on a congestion event  W_max = cwnd, or cwnd * (1 + beta) / 2 when cwnd
//                          is below the previous W_max (fast convergence);
//                          ssthresh = cwnd * beta; cwnd = max(ssthresh, minimum)
//   epoch start            the first acknowledgment in congestion avoidance:
//                          K = cbrt((W_max - cwnd) / C), W_est = cwnd
//   W_cubic(t)             C * (t - K)^3 + W_max
//   per acknowledgment     target = W_cubic(t + srtt) clamped to
//                          [cwnd, 1.5 * cwnd]; cwnd grows by
//                          (target - cwnd) / cwnd per datagram acknowledged.
//                          W_est, the window Reno would have, grows by
//                          alpha / cwnd per datagram (alpha = 3 (1 - beta) /
//                          (1 + beta) until W_est reaches the window before
//                          the reduction, then 1); while W_cubic(t) < W_est
//                          the window follows W_est instead.
// Slow start, recovery, persistent congestion and the application-limited
// rule are the base controller's. A new epoch starts after every reduction
// and after an application-limited period, so idle time never counts as
// growth time.
//
// Invariants: the window never shrinks in congestion avoidance; sub-byte
// growth is carried over, not lost.
#pragma once

#include <optional>
#include <string_view>

#include "quic/recovery/congestion_controller.hpp"

namespace varn::quic {

class Cubic final : public CongestionController {
 public:
  static constexpr double kC = 0.4;
  static constexpr double kBeta = 0.7;
  static constexpr double kAlpha = 3.0 * (1.0 - kBeta) / (1.0 + kBeta);

  explicit Cubic(std::size_t max_datagram_size = kInitialMaxDatagramSize)
      : CongestionController(max_datagram_size) {}

  std::string_view name() const override { return "cubic"; }

  // The state of the current epoch, for inspection: W_max in bytes, K in
  // seconds, the Reno-friendly window in bytes.
  double w_max() const { return w_max_; }
  double k_seconds() const { return k_; }
  double w_est() const { return w_est_; }
  std::optional<Instant> epoch_start() const { return epoch_start_; }

 private:
  void grow_in_congestion_avoidance(const SentPacketInfo& packet, Instant now,
                                    const RttEstimator& rtt) override;
  void reduce_window(Instant now) override;
  void on_window_collapsed() override;
  void on_app_limited() override { epoch_start_.reset(); }
  void on_reset() override;

  // W_cubic(t) in bytes, t in seconds since the epoch start.
  double w_cubic(double t) const;

  double w_max_ = 0;
  double cwnd_prior_ = 0;
  double k_ = 0;
  double w_est_ = 0;
  double carry_ = 0;  // growth below one byte, not yet added
  std::optional<Instant> epoch_start_;
};

}  // namespace varn::quic
