/*
 * Keeps the window bookkeeping that every algorithm shares. Sends and acknowledgments move bytes
 * in flight. Acknowledgments grow the window in slow start, or hand off to the subclass in
 * congestion avoidance. Congestion events open a recovery period, identified by its start time.
 * Subclasses supply reduce_window and grow_in_congestion_avoidance, and may hook collapse,
 * app-limited changes and reset; make_congestion_controller picks the subclass.
 */
#include "quic/recovery/congestion_controller.hpp"

#include <algorithm>

#include "quic/recovery/cubic.hpp"
#include "quic/recovery/new_reno.hpp"

namespace varn::quic {

namespace {

// With 1200-byte datagrams: min(12000, max(14720, 2400)) = 12000. With 1500: min(15000, 14720) =
// 14720.
std::uint64_t initial_window_for(std::size_t max_datagram_size) {
  const std::uint64_t size = max_datagram_size;
  return std::min<std::uint64_t>(10 * size, std::max<std::uint64_t>(14720, 2 * size));
}

}  // namespace

CongestionController::CongestionController(std::size_t max_datagram_size)
    : cwnd_(initial_window_for(max_datagram_size)), max_datagram_size_(max_datagram_size) {}

std::uint64_t CongestionController::initial_window() const {
  return initial_window_for(max_datagram_size_);
}

void CongestionController::on_packet_sent(std::uint64_t bytes, Instant /*now*/) {
  bytes_in_flight_ += bytes;
  // Any send uses up the single packet allowed after entering recovery, so can_send falls back to
  // the plain window check.
  recovery_packet_allowed_ = false;
}

void CongestionController::on_packet_acked(const SentPacketInfo& packet, Instant now,
                                           const RttEstimator& rtt) {
  if (!packet.in_flight) return;
  // Clamped so a packet larger than the count left cannot wrap the unsigned counter.
  bytes_in_flight_ -= std::min<std::uint64_t>(bytes_in_flight_, packet.size);
  any_acked_ = true;
  // Bytes leave flight before either early return; only growth is withheld.
  if (app_limited_) return;
  // Packets sent at or before the recovery start never grow the window, so recovery ends with the
  // first acknowledgment of a packet sent after it.
  if (in_recovery(packet.time_sent)) return;
  if (in_slow_start()) {
    cwnd_ += packet.size;
  } else {
    grow_in_congestion_avoidance(packet, now, rtt);
  }
}

void CongestionController::on_packets_removed(std::uint64_t bytes) {
  bytes_in_flight_ -= std::min(bytes_in_flight_, bytes);
}

void CongestionController::on_congestion_event(Instant sent_time, Instant now) {
  // A loss of a packet sent before the current recovery began belongs to the same event: no second
  // cut, at most one reduction per recovery period.
  if (in_recovery(sent_time)) return;
  recovery_start_ = now;
  reduce_window(now);
  // Keeps the minimum-window invariant whatever the subclass set.
  cwnd_ = std::max(cwnd_, minimum_window());
  recovery_packet_allowed_ = true;
}

void CongestionController::on_persistent_congestion(Instant /*now*/) {
  cwnd_ = minimum_window();
  // With no recovery start, in_recovery is false for every packet, so the next congestion event
  // cuts again.
  recovery_start_.reset();
  recovery_packet_allowed_ = false;
  on_window_collapsed();
}

void CongestionController::set_app_limited(bool app_limited) {
  if (app_limited == app_limited_) return;
  app_limited_ = app_limited;
  on_app_limited();
}

void CongestionController::set_max_datagram_size(std::size_t size) {
  // Only a window still at its initial value, with nothing acknowledged and no recovery yet, is
  // recomputed for the new size. For example, 1200 to 1500 turns 12000 into 14720. A grown or cut
  // window keeps its bytes and is only raised to the new minimum.
  const bool untouched = !any_acked_ && !recovery_start_ && cwnd_ == initial_window();
  max_datagram_size_ = size;
  if (untouched) cwnd_ = initial_window();
  cwnd_ = std::max(cwnd_, minimum_window());
}

void CongestionController::reset() {
  cwnd_ = initial_window();
  ssthresh_ = kInfiniteWindow;
  bytes_in_flight_ = 0;
  recovery_start_.reset();
  recovery_packet_allowed_ = false;
  app_limited_ = false;
  any_acked_ = false;
  on_reset();
}

std::uint64_t CongestionController::available_window() const {
  return cwnd_ > bytes_in_flight_ ? cwnd_ - bytes_in_flight_ : 0;
}

bool CongestionController::can_send(std::uint64_t bytes) const {
  // Example: cwnd 12000, 11000 in flight, a 1200-byte packet is refused unless the post-recovery
  // packet is still pending.
  return bytes_in_flight_ + bytes <= cwnd_ || recovery_packet_allowed_;
}

std::unique_ptr<CongestionController> make_congestion_controller(
    CongestionControlAlgorithm algorithm, std::size_t max_datagram_size) {
  switch (algorithm) {
    case CongestionControlAlgorithm::NewReno:
      return std::make_unique<NewReno>(max_datagram_size);
    case CongestionControlAlgorithm::Cubic:
      break;
  }
  // Any value other than NewReno gets Cubic.
  return std::make_unique<Cubic>(max_datagram_size);
}

}  // namespace varn::quic
