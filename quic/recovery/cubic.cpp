/*
 * Applies CUBIC on top of the base controller. reduce_window records W_max and the pre-reduction
 * window and ends the epoch. The next congestion-avoidance acknowledgment starts a new epoch,
 * computing K and seeding the Reno estimate. Growth is computed in doubles, and fractional bytes
 * accumulate in carry_ until whole.
 */
#include "quic/recovery/cubic.hpp"

#include <algorithm>
#include <cmath>

namespace varn::quic {

namespace {

double seconds(Duration d) { return static_cast<double>(d.count_nanoseconds()) / 1e9; }

}  // namespace

double Cubic::w_cubic(double t) const {
  const double offset = t - k_;
  return kC * offset * offset * offset * static_cast<double>(max_datagram_size_) + w_max_;
}

void Cubic::grow_in_congestion_avoidance(const SentPacketInfo& packet, Instant now,
                                         const RttEstimator& rtt) {
  const double mss = static_cast<double>(max_datagram_size_);
  double cwnd = static_cast<double>(cwnd_);
  if (!epoch_start_) {
    epoch_start_ = now;
    // Example: W_max 12000, cwnd 8400, 1200-byte datagrams: cbrt(3600 / 480) = cbrt(7.5), about
    // 1.96 seconds.
    k_ = std::cbrt((w_max_ - cwnd) / (kC * mss));
    w_est_ = cwnd;
    carry_ = 0;
  }
  const double t = seconds(now - *epoch_start_);
  const double acked = static_cast<double>(packet.size);

  // The Reno estimate grows by alpha datagrams per window acknowledged, or by one once it has
  // reached the pre-reduction window.
  w_est_ += (w_est_ >= cwnd_prior_ ? 1.0 : kAlpha) * mss * acked / cwnd;

  double grown = cwnd;
  if (w_cubic(t) < w_est_) {
    grown = std::max(cwnd, w_est_);
  } else {
    const double target = std::clamp(w_cubic(t + seconds(rtt.smoothed_rtt())), cwnd, 1.5 * cwnd);
    // Moves toward the target in proportion to the acknowledged bytes' share of the window.
    grown = cwnd + (target - cwnd) / cwnd * acked;
  }
  carry_ += grown - cwnd;
  // Only whole bytes reach cwnd_; the fraction waits for later acknowledgments.
  const double whole = std::floor(carry_);
  carry_ -= whole;
  cwnd_ += static_cast<std::uint64_t>(whole);
}

void Cubic::reduce_window(Instant /*now*/) {
  const double cwnd = static_cast<double>(cwnd_);
  // Fast convergence: a cut below the previous W_max lowers W_max further.
  w_max_ = cwnd < w_max_ ? cwnd * (1.0 + kBeta) / 2.0 : cwnd;
  cwnd_prior_ = cwnd;
  // beta = 7/10 in integers: 12000 * 0.7 is 8399.999... in binary floating point.
  ssthresh_ = cwnd_ / 10 * 7 + cwnd_ % 10 * 7 / 10;
  cwnd_ = std::max(ssthresh_, minimum_window());
  epoch_start_.reset();
  carry_ = 0;
}

void Cubic::on_window_collapsed() {
  epoch_start_.reset();
  carry_ = 0;
}

void Cubic::on_reset() {
  w_max_ = 0;
  cwnd_prior_ = 0;
  k_ = 0;
  w_est_ = 0;
  carry_ = 0;
  epoch_start_.reset();
}

}  // namespace varn::quic
