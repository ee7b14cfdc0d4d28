// CongestionController: how many bytes one path may have in flight.
//
// The controller is told of every in-flight packet sent, acknowledged, lost or
// discarded, of congestion events (a loss, or a rise in the peer's ECN-CE
// count) and of persistent congestion, and answers with a congestion window.
// This base keeps what every window-based algorithm shares:
//
//   (start) --> slow start --loss/CE--> recovery --ack of a packet sent
//                  ^                        ^        after recovery began--+
//                  | persistent congestion  +--loss/CE--+                  |
//                  +--------------------------------- congestion avoidance <+
//
// Slow start grows the window by the bytes acknowledged. A congestion event
// starts a recovery period, once per round trip: packets sent before it
// began neither grow the window nor cut it again. Persistent congestion
// collapses the window to the minimum and slow start resumes. While the
// sender is application-limited the window does not grow. Subclasses decide
// the reduction and the growth in congestion avoidance.
//
// Windows are in bytes. The initial window is 10 datagrams, at most
// max(14720, 2 datagrams); the minimum window is 2 datagrams.
//
// Invariants: minimum_window() <= congestion_window(); bytes_in_flight() is the
// sum of the in-flight packets sent and not yet acknowledged, lost or
// discarded; ssthresh() is infinite (max uint64) until the first congestion
// event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "quic/recovery/rtt_estimator.hpp"
#include "quic/recovery/sent_packet.hpp"
#include "quic/time.hpp"

namespace varn::quic {

inline constexpr std::size_t kInitialMaxDatagramSize = 1200;

enum class CongestionControlAlgorithm : std::uint8_t { NewReno, Cubic };

class CongestionController {
 public:
  static constexpr std::uint64_t kInfiniteWindow = std::numeric_limits<std::uint64_t>::max();

  explicit CongestionController(std::size_t max_datagram_size = kInitialMaxDatagramSize);
  virtual ~CongestionController() = default;
  CongestionController(const CongestionController&) = delete;
  CongestionController& operator=(const CongestionController&) = delete;

  virtual std::string_view name() const = 0;

  // A packet that counts in flight went out.
  void on_packet_sent(std::uint64_t bytes, Instant now);
  // An in-flight packet was acknowledged at `now`.
  void on_packet_acked(const SentPacketInfo& packet, Instant now, const RttEstimator& rtt);
  // In-flight bytes left the network without being acknowledged: lost, or
  // dropped with their keys. No reaction by itself; a loss also calls
  // on_congestion_event.
  void on_packets_removed(std::uint64_t bytes);
  // A loss or ECN-CE report concerning a packet sent at `sent_time`. Starts a
  // recovery period and reduces the window unless that packet was sent
  // within the current recovery period.
  void on_congestion_event(Instant sent_time, Instant now);
  // Every packet over a long enough period was lost: back to the minimum
  // window and slow start.
  void on_persistent_congestion(Instant now);

  // The sender had nothing to send although the window allowed it (true), or
  // filled the window again (false).
  void set_app_limited(bool app_limited);
  // A new path MTU; the windows follow it. Precondition: size >= 1200.
  void set_max_datagram_size(std::size_t size);
  // Back to the initial state (a new path), bytes in flight included.
  void reset();

  std::uint64_t congestion_window() const { return cwnd_; }
  std::uint64_t bytes_in_flight() const { return bytes_in_flight_; }
  std::uint64_t ssthresh() const { return ssthresh_; }
  std::size_t max_datagram_size() const { return max_datagram_size_; }
  std::uint64_t initial_window() const;
  std::uint64_t minimum_window() const { return 2 * std::uint64_t{max_datagram_size_}; }
  bool in_slow_start() const { return cwnd_ < ssthresh_; }
  bool app_limited() const { return app_limited_; }
  // When the current (or last) recovery period began.
  std::optional<Instant> recovery_start_time() const { return recovery_start_; }
  bool in_recovery(Instant sent_time) const {
    return recovery_start_ && sent_time <= *recovery_start_;
  }

  // Window left: congestion_window() - bytes_in_flight(), or zero.
  std::uint64_t available_window() const;
  // Whether a packet of `bytes` may go now: it fits the window, or it is the
  // one packet allowed right after entering recovery (so a retransmission
  // can leave before the window has drained). Probes on PTO bypass this.
  bool can_send(std::uint64_t bytes) const;

 protected:
  // Congestion avoidance: grow for an acknowledged packet.
  virtual void grow_in_congestion_avoidance(const SentPacketInfo& packet, Instant now,
                                            const RttEstimator& rtt) = 0;
  // Entering recovery: set ssthresh_ and cwnd_ (not below the minimum).
  virtual void reduce_window(Instant now) = 0;
  // Algorithm state to drop after persistent congestion, a change of
  // application-limited state, or reset().
  virtual void on_window_collapsed() {}
  virtual void on_app_limited() {}
  virtual void on_reset() {}

  std::uint64_t cwnd_;
  std::uint64_t ssthresh_ = kInfiniteWindow;
  std::size_t max_datagram_size_;

 private:
  std::uint64_t bytes_in_flight_ = 0;
  std::optional<Instant> recovery_start_;
  bool recovery_packet_allowed_ = false;
  bool app_limited_ = false;
  bool any_acked_ = false;
};

std::unique_ptr<CongestionController> make_congestion_controller(
    CongestionControlAlgorithm algorithm, std::size_t max_datagram_size = kInitialMaxDatagramSize);

}  // namespace varn::quic
