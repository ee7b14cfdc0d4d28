// LossDetection: one path's loss recovery, tying its packet number spaces to
// its RTT estimator, congestion controller, pacer and ECN validation.
//
// The connection keeps one LossDetection per path. The path that carries the
// handshake has all three packet number spaces; a path opened later has only
// its Application space (its Initial and Handshake spaces start discarded,
// and it counts as confirmed and validated). The connection reports what
// happens (packets sent, ACK frames received, keys discarded, handshake
// progress, the anti-amplification limit) and reads back one deadline, the
// loss detection timer, which it hands to on_timeout() when it expires.
// Acknowledged, lost and discarded packets go, with their frames, to the
// SentPacketVisitor passed in.
//
// The timer is, in order of precedence:
//   - the earliest time-threshold loss time of any space;
//   - none while the server may not send (anti-amplification limit);
//   - none when nothing ack-eliciting is outstanding and the peer has
//     validated our address;
//   - otherwise the probe timeout: (smoothed_rtt + max(4 rttvar, 1 ms)) *
//     2^pto_count after the last ack-eliciting packet of the earliest space
//     with one outstanding, plus max_ack_delay * 2^pto_count for the
//     Application space, which is not probed before the handshake is
//     confirmed; a client whose address the server may not have validated
//     yet arms it from `now` even with nothing outstanding (anti-deadlock).
// A probe timeout asks for one or two ack-eliciting probe packets, which the
// congestion controller and the pacer must not hold back, and doubles the
// next timeout. An acknowledgment resets the doubling, except at a client
// before the server has validated its address.
//
// Persistent congestion is judged per packet number space: two ack-eliciting
// packets lost, sent more than the persistent congestion duration apart,
// after the first RTT sample, with nothing acknowledged between them.
//
// A lost path MTU probe (SentPacketInfo::mtu_probe) leaves flight like any
// packet but is no sign of congestion: it starts no recovery period and
// counts toward no persistent congestion.
//
// Invariants: congestion().bytes_in_flight() equals the sum over the spaces of
// their in-flight bytes (minus packets sent before the last reset_path());
// deadline() is unset exactly when no timer is needed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "quic/ack_ranges.hpp"
#include "quic/frame.hpp"
#include "quic/recovery/congestion_controller.hpp"
#include "quic/recovery/ecn_validator.hpp"
#include "quic/recovery/pacer.hpp"
#include "quic/recovery/packet_number_space.hpp"
#include "quic/recovery/rtt_estimator.hpp"
#include "quic/recovery/sent_packet_tracker.hpp"
#include "quic/role.hpp"
#include "quic/time.hpp"
#include "quic/transport_error.hpp"
#include "runtime/result.hpp"

namespace varn::quic {

struct LossDetectionConfig {
  Role role = Role::Client;
  // The path that carries the handshake: Initial and Handshake spaces too.
  bool handshake_path = true;
  Duration initial_rtt = kDefaultInitialRtt;
  std::uint32_t packet_threshold = 3;
  std::uint32_t time_threshold_numerator = 9;
  std::uint32_t time_threshold_denominator = 8;
  std::uint32_t persistent_congestion_threshold = 3;
  CongestionControlAlgorithm congestion = CongestionControlAlgorithm::Cubic;
  std::size_t max_datagram_size = kInitialMaxDatagramSize;
  bool enable_ecn = true;
  PacerConfig pacer{};
};

// An ACK (or PATH_ACK) frame as loss detection takes it.
struct ReceivedAck {
  AckRanges ranges{};
  // Decoded with the peer's ack_delay_exponent.
  Duration ack_delay = Duration::zero();
  std::optional<EcnCounts> ecn{};
  // Names the frame in a PROTOCOL_VIOLATION.
  std::uint64_t frame_type = frame_type::kAck;

  static ReceivedAck from_frame(const AckFrame& frame, std::uint64_t ack_delay_exponent);
};

struct AckOutcome {
  AckSummary acked{};
  std::size_t lost = 0;
  bool rtt_updated = false;
  // The window was cut (a loss or a CE report outside the recovery period);
  // false when the event fell inside the current recovery period.
  bool congestion_event = false;
  bool ecn_congestion = false;
  bool persistent_congestion = false;
};

struct LossTimeout {
  enum class Action : std::uint8_t {
    None,         // not due yet
    PacketsLost,  // time-threshold loss in `space`; `lost` packets reported
    Probe,        // send `probes` ack-eliciting packets in `space` now
  };
  Action action = Action::None;
  PacketNumberSpace space = PacketNumberSpace::Initial;
  std::size_t lost = 0;
  std::uint32_t probes = 0;
  // A client probing with nothing outstanding so a server held by the
  // anti-amplification limit can answer: a Handshake packet when `space` is
  // Handshake, else an Initial packet in a datagram of at least 1200 bytes.
  bool anti_deadlock = false;
};

class LossDetection {
 public:
  static constexpr std::uint32_t kProbePackets = 2;

  explicit LossDetection(const LossDetectionConfig& config = {});

  // --- Events -----------------------------------------------------------

  // A packet went out in `space` at info.time_sent. Frames are copied.
  // Precondition: the space is not discarded; numbers increase.
  void on_packet_sent(PacketNumberSpace space, const SentPacketInfo& info,
                      std::span<const SentFrame> frames);

  // An ACK frame for `space` arrived at `now`. PROTOCOL_VIOLATION when it
  // acknowledges a packet never sent. Frames of acknowledged and lost
  // packets go to `visitor`. An ACK for a discarded space is ignored.
  Result<AckOutcome, TransportError> on_ack_received(PacketNumberSpace space,
                                                     const ReceivedAck& ack, Instant now,
                                                     SentPacketVisitor& visitor);

  // The loss detection timer may have expired. Does nothing before
  // deadline(); otherwise declares time-threshold losses or asks for probes.
  LossTimeout on_timeout(Instant now, SentPacketVisitor& visitor);

  // Initial or Handshake keys were dropped: their packets leave flight
  // unreported to the congestion controller (and go to `visitor` when
  // given) and the probe backoff restarts.
  void discard_space(PacketNumberSpace space, Instant now, SentPacketVisitor* visitor = nullptr);

  // A client got a Retry: its Initial and 0-RTT packets will never be
  // acknowledged. They go to `visitor` as discarded; congestion control and
  // RTT start over, from `rtt_estimate` when given (the time from the first
  // Initial to the Retry).
  void on_retry(Instant now, SentPacketVisitor* visitor,
                std::optional<Duration> rtt_estimate = std::nullopt);

  // The path now leads to a newly validated peer address: RTT, congestion
  // control, pacing and ECN start over. Packets already sent still get
  // acknowledged or declared lost, but no longer feed the new estimates.
  void reset_path(Instant now);

  // --- Inputs ------------------------------------------------------------

  void on_handshake_keys_available() { has_handshake_keys_ = true; }
  void on_handshake_confirmed(Instant now);
  // The peer's max_ack_delay (the transport parameter, or the largest value
  // still in flight in an ACK_FREQUENCY frame).
  void set_peer_max_ack_delay(Duration max_ack_delay) { rtt_.set_max_ack_delay(max_ack_delay); }
  // A server that cannot send more before its peer's address is validated.
  // When lifted by a received datagram, check deadline() against now: a
  // probe timeout missed meanwhile is due at once.
  void set_amplification_limited(bool limited, Instant now);
  void set_max_datagram_size(std::size_t size);
  void set_app_limited(bool app_limited) { cc_->set_app_limited(app_limited); }

  // --- State -------------------------------------------------------------

  std::optional<Instant> deadline() const { return timer_; }
  std::uint32_t pto_count() const { return pto_count_; }
  // Probe packets still owed in `space` after a probe timeout; sending an
  // ack-eliciting packet there uses one up.
  std::uint32_t probes_pending(PacketNumberSpace space) const {
    return probes_pending_[index_of(space)];
  }
  // The current probe timeout without backoff, including max_ack_delay: for
  // path validation and the idle timeout's lower bound.
  Duration pto_duration() const { return rtt_.pto_base(true); }
  bool discarded(PacketNumberSpace space) const { return discarded_[index_of(space)]; }
  bool handshake_confirmed() const { return handshake_confirmed_; }
  bool peer_completed_address_validation() const;
  // The ECN codepoint to send the next packet with.
  EcnCodepoint ecn_codepoint() const { return ecn_.codepoint(); }

  const RttEstimator& rtt() const { return rtt_; }
  RttEstimator& rtt() { return rtt_; }
  const CongestionController& congestion() const { return *cc_; }
  CongestionController& congestion() { return *cc_; }
  const Pacer& pacer() const { return pacer_; }
  Pacer& pacer() { return pacer_; }
  const EcnValidator& ecn() const { return ecn_; }
  const SentPacketTracker& space(PacketNumberSpace space) const { return spaces_[index_of(space)]; }

 private:
  struct SpaceTime {
    std::optional<Instant> time;
    PacketNumberSpace space = PacketNumberSpace::Initial;
  };

  SentPacketTracker& tracker(PacketNumberSpace space) { return spaces_[index_of(space)]; }
  bool ack_eliciting_outstanding() const;
  SpaceTime earliest_loss_time() const;
  SpaceTime pto_time_and_space(Instant now) const;
  void update_timer(Instant now);
  // Runs loss detection in `space`, feeds the losses to congestion control.
  void detect_lost(PacketNumberSpace space, Instant now, SentPacketVisitor& visitor,
                   AckOutcome& outcome);
  // Whether a packet of `space` numbered `pn` feeds the current estimates.
  bool counts_for_path(PacketNumberSpace space, std::uint64_t pn) const {
    return space != PacketNumberSpace::Application || pn >= path_first_pn_;
  }

  LossDetectionConfig config_;
  RttEstimator rtt_;
  std::unique_ptr<CongestionController> cc_;
  Pacer pacer_;
  EcnValidator ecn_;
  std::array<SentPacketTracker, kPacketNumberSpaceCount> spaces_;
  std::array<bool, kPacketNumberSpaceCount> discarded_{};
  std::array<std::uint32_t, kPacketNumberSpaceCount> probes_pending_{};
  std::uint32_t pto_count_ = 0;
  bool has_handshake_keys_ = false;
  bool handshake_confirmed_ = false;
  bool handshake_acked_ = false;
  bool amplification_limited_ = false;
  std::uint64_t path_first_pn_ = 0;
  std::optional<Instant> timer_;
};

}  // namespace varn::quic
