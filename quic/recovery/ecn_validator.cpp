/*
 * Runs ECN validation as a state machine driven by sends, ACK frames and losses. on_packet_sent
 * counts marked packets and ends Testing after a packet count or a time bound. on_ack checks each
 * frame's counts against the space's last accepted counts and sent totals. on_marked_lost fails
 * the path when every marked packet was lost. codepoint() reads the state to pick the next mark,
 * and restart() clears all counters.
 */
#include "quic/recovery/ecn_validator.hpp"

namespace varn::quic {

std::string_view to_string(EcnState state) {
  switch (state) {
    case EcnState::Testing:
      return "testing";
    case EcnState::Unknown:
      return "unknown";
    case EcnState::Capable:
      return "capable";
    case EcnState::Failed:
      return "failed";
  }
  // Reached only for a value outside the four enumerators.
  return "invalid";
}

EcnValidator::EcnValidator(bool enabled)
    : enabled_(enabled), state_(enabled ? EcnState::Testing : EcnState::Failed) {}

EcnCodepoint EcnValidator::codepoint() const {
  return state_ == EcnState::Testing || state_ == EcnState::Capable ? EcnCodepoint::Ect0
                                                                    : EcnCodepoint::NotEct;
}

void EcnValidator::on_packet_sent(EcnCodepoint marked, Instant now, Duration pto) {
  if (marked == EcnCodepoint::NotEct) return;
  // Marked packets are counted in every state, for on_marked_lost; only Testing applies the count
  // and time bounds.
  ++marked_sent_;
  if (state_ != EcnState::Testing) return;
  if (!testing_started_) testing_started_ = now;
  ++testing_sent_;
  // Example: with a 300 ms PTO, Testing ends at the tenth marked packet, or at a marked send 900
  // ms after the first, whichever comes first.
  if (testing_sent_ >= kTestingPackets || now >= *testing_started_ + pto * kTestingPtos) {
    state_ = EcnState::Unknown;
  }
}

bool EcnValidator::on_ack(const EcnAckInput& ack, const EcnCounts& sent, EcnCounts& accepted) {
  // A Failed path never signals congestion through ECN.
  if (state_ == EcnState::Failed) return false;
  const std::uint64_t marked_acked = ack.newly_acked_ect0 + ack.newly_acked_ect1;
  marked_acked_ += marked_acked;
  // Only a frame that raises the largest acknowledged number may fail
  // validation: an older one, arriving late, legitimately carries older counts.
  const bool may_fail = ack.largest_acked_increased;
  if (!ack.reported) {
    if (marked_acked > 0 && may_fail) fail();
    return false;
  }
  const EcnCounts& reported = *ack.reported;
  // A decrease is rejected here, before the subtractions below could wrap.
  if (reported.ect0 < accepted.ect0 || reported.ect1 < accepted.ect1 || reported.ce < accepted.ce) {
    if (may_fail) fail();
    return false;
  }
  const std::uint64_t ect0_rise = reported.ect0 - accepted.ect0;
  const std::uint64_t ect1_rise = reported.ect1 - accepted.ect1;
  const std::uint64_t ce_rise = reported.ce - accepted.ce;
  // Marked packets the network remarked to not-ECT leave a shortfall here;
  // counts above what was ever sent with a codepoint mean remarking the
  // other way.
  const bool valid = ect0_rise + ce_rise >= ack.newly_acked_ect0 &&
                     ect1_rise + ce_rise >= ack.newly_acked_ect1 && reported.ect0 <= sent.ect0 &&
                     reported.ect1 <= sent.ect1;
  if (!valid) {
    if (may_fail) fail();
    return false;
  }
  // Counts advance only on a valid frame, so later frames are checked against the last good ones.
  accepted = reported;
  // Only Unknown moves to Capable here; Testing stays Testing until on_packet_sent ends it.
  if (state_ == EcnState::Unknown && marked_acked > 0) state_ = EcnState::Capable;
  return ce_rise > 0;
}

void EcnValidator::on_marked_lost(std::uint64_t count) {
  marked_lost_ += count;
  // Fails only if no marked packet was ever acknowledged and losses have reached the number sent
  // marked.
  if (state_ == EcnState::Unknown && marked_acked_ == 0 && marked_sent_ > 0 &&
      marked_lost_ >= marked_sent_) {
    fail();
  }
}

void EcnValidator::restart() {
  state_ = enabled_ ? EcnState::Testing : EcnState::Failed;
  testing_sent_ = 0;
  testing_started_.reset();
  marked_sent_ = 0;
  marked_acked_ = 0;
  marked_lost_ = 0;
}

}  // namespace varn::quic
