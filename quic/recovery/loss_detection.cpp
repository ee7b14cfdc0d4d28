/*
 * Coordinates loss recovery across the three packet number spaces. Each space's SentPacketTracker
 * records sends and finds acknowledged and lost packets. Those results feed the RTT estimator, the
 * congestion controller, the pacer and the ECN validator. A single timer serves all spaces: the
 * earliest loss time when any space has one, otherwise the probe timeout. update_timer re-arms it
 * after every event that changes it, and on_timeout then declares losses or asks for probes.
 */
#include "quic/recovery/loss_detection.hpp"

#include <algorithm>

namespace varn::quic {

namespace {

constexpr std::array<PacketNumberSpace, kPacketNumberSpaceCount> kSpaces = {
    PacketNumberSpace::Initial, PacketNumberSpace::Handshake, PacketNumberSpace::Application};

// 2^count, saturating well before a Duration could overflow.
std::int64_t backoff(std::uint32_t pto_count) {
  // Example: pto_count 3 gives 8; 30 and above all give 2^30.
  return std::int64_t{1} << std::min<std::uint32_t>(pto_count, 30);
}

}  // namespace

ReceivedAck ReceivedAck::from_frame(const AckFrame& frame, std::uint64_t ack_delay_exponent) {
  ReceivedAck ack;
  ack.ranges = frame.ranges;
  ack.ack_delay = frame.ack_delay_duration(ack_delay_exponent);
  ack.ecn = frame.ecn;
  // A frame with ECN counts is recorded as the ACK_ECN type.
  ack.frame_type = frame.ecn ? frame_type::kAckEcn : frame_type::kAck;
  return ack;
}

LossDetection::LossDetection(const LossDetectionConfig& config)
    : config_(config),
      rtt_(config.initial_rtt),
      cc_(make_congestion_controller(config.congestion, config.max_datagram_size)),
      pacer_(config.max_datagram_size, config.pacer),
      ecn_(config.enable_ecn),
      spaces_{SentPacketTracker(PacketNumberSpace::Initial),
              SentPacketTracker(PacketNumberSpace::Handshake),
              SentPacketTracker(PacketNumberSpace::Application)} {
  // Without a handshake path, Initial and Handshake start discarded and the handshake counts as
  // confirmed. Only the Application space then takes part in timers and probes.
  if (!config.handshake_path) {
    discarded_[index_of(PacketNumberSpace::Initial)] = true;
    discarded_[index_of(PacketNumberSpace::Handshake)] = true;
    has_handshake_keys_ = true;
    handshake_confirmed_ = true;
    rtt_.on_handshake_confirmed();
  }
}

bool LossDetection::peer_completed_address_validation() const {
  // A client takes the server's address as validated by the handshake; the
  // server has validated ours once it processed a Handshake packet of ours.
  return config_.role == Role::Server || handshake_acked_ || handshake_confirmed_;
}

void LossDetection::on_packet_sent(PacketNumberSpace space, const SentPacketInfo& info,
                                   std::span<const SentFrame> frames) {
  const Instant now = info.time_sent;
  tracker(space).on_packet_sent(info, frames);
  ecn_.on_packet_sent(info.ecn, now, rtt_.pto_base(true));
  // Each ack-eliciting send uses up one pending probe of its space.
  std::uint32_t& probes = probes_pending_[index_of(space)];
  if (info.ack_eliciting && probes > 0) --probes;
  // Packets not counted in flight skip the controller, the pacer and the timer.
  if (!info.in_flight) return;
  cc_->on_packet_sent(info.size, now);
  // Until the first acknowledgment sets it, pace at the initial window over
  // the initial RTT (the full bucket lets the first flight go at once).
  if (!pacer_.rate_bytes_per_second()) {
    pacer_.set_rate(cc_->congestion_window(), rtt_.smoothed_rtt(), now);
  }
  pacer_.on_packet_sent(info.size, now);
  update_timer(now);
}

Result<AckOutcome, TransportError> LossDetection::on_ack_received(PacketNumberSpace space,
                                                                  const ReceivedAck& ack,
                                                                  Instant now,
                                                                  SentPacketVisitor& visitor) {
  AckOutcome outcome;
  // A discarded space ignores ACKs and returns an empty outcome.
  if (discarded(space)) return outcome;
  SentPacketTracker& packets = tracker(space);
  auto acked = packets.on_ack_received(ack.ranges, now, visitor, ack.frame_type);
  // A tracker error returns before any RTT, ECN or window update.
  if (!acked) return fail(std::move(acked).error());
  outcome.acked = *acked;
  const bool was_validated = peer_completed_address_validation();
  // Any valid Handshake ACK, even one acknowledging nothing new, counts as address validation for
  // a client.
  if (space == PacketNumberSpace::Handshake) handshake_acked_ = true;
  if (outcome.acked.newly_acked == 0) {
    // Only the end of the client's anti-deadlock probing moves the timer;
    // re-arming it on every duplicate ACK would postpone that probe forever.
    if (!was_validated && peer_completed_address_validation()) update_timer(now);
    return outcome;
  }

  // A sample needs the largest acknowledged packet's send time from the tracker, an ack-eliciting
  // packet among those newly acknowledged, and counts_for_path accepting that largest number.
  if (outcome.acked.largest_time_sent && outcome.acked.includes_ack_eliciting &&
      counts_for_path(space, ack.ranges.largest())) {
    // Initial packets are acknowledged at once, so a delay reported for them
    // is noise.
    const Duration ack_delay =
        space == PacketNumberSpace::Initial ? Duration::zero() : ack.ack_delay;
    rtt_.on_sample(now - *outcome.acked.largest_time_sent, ack_delay, now);
    outcome.rtt_updated = true;
  }

  if (ecn_.state() != EcnState::Failed) {
    const EcnAckInput input{outcome.acked.ect0_acked, outcome.acked.ect1_acked,
                            outcome.acked.largest_acked_increased, ack.ecn};
    if (ecn_.on_ack(input, packets.ecn_sent(), packets.peer_ecn_counts())) {
      outcome.ecn_congestion = true;
      const Instant sent_time =
          outcome.acked.largest_time_sent.value_or(*outcome.acked.newest_acked_time_sent);
      const auto before = cc_->recovery_start_time();
      cc_->on_congestion_event(sent_time, now);
      // A call inside the current recovery period leaves the start time unchanged, so it is not
      // reported as a new event.
      outcome.congestion_event |= cc_->recovery_start_time() != before;
    }
  }

  detect_lost(space, now, visitor, outcome);

  // Growth comes after loss processing, so packets sent before a recovery those losses just
  // started do not grow the window.
  for (const SentPacketInfo& info : packets.newly_acked()) {
    if (counts_for_path(space, info.packet_number)) cc_->on_packet_acked(info, now, rtt_);
  }

  // The backoff resets only once the peer has validated the address. Until then, a client's
  // anti-deadlock probe interval keeps doubling.
  if (peer_completed_address_validation()) pto_count_ = 0;
  pacer_.set_rate(cc_->congestion_window(), rtt_.smoothed_rtt(), now);
  update_timer(now);
  return outcome;
}

void LossDetection::detect_lost(PacketNumberSpace space, Instant now, SentPacketVisitor& visitor,
                                AckOutcome& outcome) {
  SentPacketTracker& packets = tracker(space);
  LossParameters params;
  params.loss_delay =
      rtt_.loss_delay(config_.time_threshold_numerator, config_.time_threshold_denominator);
  params.packet_threshold = config_.packet_threshold;
  params.first_rtt_sample = rtt_.first_sample_time();
  params.lost_retention = rtt_.pto_base(true);
  const LossSummary summary = packets.detect_lost(now, params, visitor);
  outcome.lost = summary.lost;
  if (summary.lost == 0) return;

  std::uint64_t lost_bytes = 0;
  std::uint64_t marked_lost = 0;
  std::optional<Instant> newest_lost;
  // ECN loss counting takes every marked packet. Bytes and the congestion event count only
  // in-flight packets accepted by counts_for_path.
  for (const SentPacketInfo& info : packets.newly_lost()) {
    if (info.ecn != EcnCodepoint::NotEct) ++marked_lost;
    if (!info.in_flight || !counts_for_path(space, info.packet_number)) continue;
    lost_bytes += info.size;
    // A lost MTU probe says the probe was too large, not that the path is
    // congested.
    if (!info.mtu_probe && (!newest_lost || info.time_sent > *newest_lost)) {
      newest_lost = info.time_sent;
    }
  }
  cc_->on_packets_removed(lost_bytes);
  if (newest_lost) {
    const auto before = cc_->recovery_start_time();
    // One congestion event per pass, dated by the newest lost packet, so all these losses fall in
    // one recovery period.
    cc_->on_congestion_event(*newest_lost, now);
    outcome.congestion_event |= cc_->recovery_start_time() != before;
  }
  if (marked_lost > 0) ecn_.on_marked_lost(marked_lost);
  // Needs an RTT sample. The tracker's congestion period is compared with the duration derived
  // from the configured threshold.
  if (rtt_.has_sample() &&
      summary.congestion_period >
          rtt_.persistent_congestion_duration(config_.persistent_congestion_threshold)) {
    cc_->on_persistent_congestion(now);
    rtt_.on_persistent_congestion();
    outcome.persistent_congestion = true;
  }
}

LossTimeout LossDetection::on_timeout(Instant now, SentPacketVisitor& visitor) {
  LossTimeout out;
  // Called early or with no timer armed, it does nothing and returns the default action.
  if (!timer_ || now < *timer_) return out;

  const SpaceTime loss = earliest_loss_time();
  // A pending loss time wins over a probe. Losses are declared in that space without raising
  // pto_count_.
  if (loss.time) {
    AckOutcome outcome;
    detect_lost(loss.space, now, visitor, outcome);
    out.action = LossTimeout::Action::PacketsLost;
    out.space = loss.space;
    out.lost = outcome.lost;
    pacer_.set_rate(cc_->congestion_window(), rtt_.smoothed_rtt(), now);
    update_timer(now);
    return out;
  }

  out.action = LossTimeout::Action::Probe;
  // With nothing ack-eliciting outstanding, one anti-deadlock probe goes in Handshake once those
  // keys exist, else in Initial. Otherwise kProbePackets probes go in the space whose PTO fired.
  if (!ack_eliciting_outstanding()) {
    out.anti_deadlock = true;
    out.space = has_handshake_keys_ ? PacketNumberSpace::Handshake : PacketNumberSpace::Initial;
    out.probes = 1;
  } else {
    out.space = pto_time_and_space(now).space;
    out.probes = kProbePackets;
  }
  // on_packet_sent counts these down as ack-eliciting packets leave in that space.
  probes_pending_[index_of(out.space)] = out.probes;
  // Raised before update_timer, so the re-armed PTO uses the doubled interval.
  ++pto_count_;
  update_timer(now);
  return out;
}

void LossDetection::discard_space(PacketNumberSpace space, Instant now,
                                  SentPacketVisitor* visitor) {
  if (discarded(space)) return;
  // Packets dropped with their keys leave flight without a congestion event.
  const DiscardSummary summary = tracker(space).clear(visitor);
  cc_->on_packets_removed(summary.bytes_in_flight);
  discarded_[index_of(space)] = true;
  probes_pending_[index_of(space)] = 0;
  pto_count_ = 0;
  update_timer(now);
}

void LossDetection::on_retry(Instant now, SentPacketVisitor* visitor,
                             std::optional<Duration> rtt_estimate) {
  // Initial and Application packets sent so far are dropped, but neither space is marked
  // discarded; Handshake is untouched.
  tracker(PacketNumberSpace::Initial).clear(visitor);
  tracker(PacketNumberSpace::Application).clear(visitor);
  cc_->reset();
  rtt_.reset();
  // A caller-supplied estimate replaces the default initial RTT after the reset.
  if (rtt_estimate) rtt_.set_initial_rtt(*rtt_estimate);
  pacer_.reset();
  probes_pending_ = {};
  pto_count_ = 0;
  update_timer(now);
}

void LossDetection::reset_path(Instant now) {
  const auto largest = tracker(PacketNumberSpace::Application).largest_sent();
  // The new path's first Application packet number: one past the largest sent, or 0 if none was
  // sent.
  path_first_pn_ = largest ? *largest + 1 : 0;
  // Sent packets stay tracked. Only the estimator, window, pacer and ECN validation start over.
  rtt_.reset();
  cc_->reset();
  pacer_.reset();
  ecn_.restart();
  pto_count_ = 0;
  update_timer(now);
}

void LossDetection::on_handshake_confirmed(Instant now) {
  handshake_confirmed_ = true;
  rtt_.on_handshake_confirmed();
  update_timer(now);
}

void LossDetection::set_amplification_limited(bool limited, Instant now) {
  if (limited == amplification_limited_) return;
  amplification_limited_ = limited;
  // While limited, update_timer arms no PTO unless a loss time is pending.
  update_timer(now);
}

void LossDetection::set_max_datagram_size(std::size_t size) {
  cc_->set_max_datagram_size(size);
  pacer_.set_max_datagram_size(size);
}

bool LossDetection::ack_eliciting_outstanding() const {
  for (const PacketNumberSpace space : kSpaces) {
    if (!discarded(space) && this->space(space).ack_eliciting_outstanding() > 0) return true;
  }
  return false;
}

LossDetection::SpaceTime LossDetection::earliest_loss_time() const {
  SpaceTime earliest;
  for (const PacketNumberSpace space : kSpaces) {
    if (discarded(space)) continue;
    const auto when = this->space(space).loss_time();
    // Strict comparison: on equal times the earlier space in kSpaces wins.
    if (when && (!earliest.time || *when < *earliest.time)) earliest = {when, space};
  }
  return earliest;
}

LossDetection::SpaceTime LossDetection::pto_time_and_space(Instant now) const {
  // Example: pto_base 300 ms with pto_count 2 gives 1200 ms.
  Duration duration = rtt_.pto_base(false) * backoff(pto_count_);
  if (!ack_eliciting_outstanding()) {
    // Anti-deadlock: counted from now, not from a packet.
    return {now + duration,
            has_handshake_keys_ ? PacketNumberSpace::Handshake : PacketNumberSpace::Initial};
  }
  SpaceTime earliest;
  for (const PacketNumberSpace space : kSpaces) {
    const SentPacketTracker& packets = this->space(space);
    if (discarded(space) || packets.ack_eliciting_outstanding() == 0) continue;
    if (space == PacketNumberSpace::Application) {
      // Before confirmation, Application arms no PTO. Being last in kSpaces, returning here keeps
      // the earlier spaces' result.
      if (!handshake_confirmed_) return earliest;
      // max_ack_delay is added, with the same backoff, only for Application; no later space sees
      // the larger duration.
      duration += rtt_.max_ack_delay() * backoff(pto_count_);
    }
    // Each space's PTO counts from its most recent ack-eliciting send.
    const Instant when = *packets.time_of_last_ack_eliciting() + duration;
    if (!earliest.time || when < *earliest.time) earliest = {when, space};
  }
  return earliest;
}

void LossDetection::update_timer(Instant now) {
  const SpaceTime loss = earliest_loss_time();
  if (loss.time) {
    timer_ = loss.time;
    return;
  }
  // No PTO while amplification-limited, or when nothing ack-eliciting is outstanding and the peer
  // has validated the address. A client before validation keeps one for anti-deadlock.
  if (amplification_limited_ ||
      (!ack_eliciting_outstanding() && peer_completed_address_validation())) {
    timer_.reset();
    return;
  }
  timer_ = pto_time_and_space(now).time;
}

}  // namespace varn::quic
