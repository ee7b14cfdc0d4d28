/*
 * Tracks every packet sent in one packet number space in a power-of-two ring, where slot(i) holds
 * packet number base_pn_ + i, and settles those packets as ACK frames and loss checks come in.
 * on_packet_sent appends slots and gives numbers it jumped over a Skipped slot. on_ack_received
 * and detect_lost change slot states, report each change to the visitor and fill acked_ or lost_.
 * Through settle they also undo the in-flight and ack-eliciting counters. Both calls end in
 * pop_settled, which advances head_ and base_pn_ past settled front slots and prunes skipped_.
 */
#include "quic/recovery/sent_packet_tracker.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace varn::quic {

namespace {

// The first push_slot grows the empty ring to 64 slots, and each later growth doubles it, so the
// size stays a power of two as slot's mask needs.
constexpr std::size_t kInitialRingSize = 64;

// Relies on ranges being ordered largest first. For example, with ranges [10..12] and [5..7], pn 8
// fails the first range and returns false at the second, because 7 < 8.
bool ranges_contain(const AckRanges& ranges, std::uint64_t pn) {
  for (const AckRange& range : ranges) {
    if (range.largest < pn) return false;  // descending: every later range is lower still
    if (range.smallest <= pn) return true;
  }
  return false;
}

}  // namespace

SentPacketTracker::SentPacketTracker(PacketNumberSpace space)
    : space_(space), pool_(std::make_unique<SentFramePool>()) {}

SentPacket& SentPacketTracker::push_slot() {
  // When the ring is full, live slots are copied in logical order to offset 0 and head_ is reset,
  // so slot(i) still maps to base_pn_ + i under the new mask. For example, a full 64-slot ring
  // with head_ 10 becomes 128 slots whose slot(0) was ring_[10].
  if (count_ == ring_.size()) {
    std::vector<SentPacket> grown(std::max(kInitialRingSize, ring_.size() * 2));
    for (std::size_t i = 0; i < count_; ++i) grown[i] = slot(i);
    ring_ = std::move(grown);
    head_ = 0;
  }
  ++count_;
  // A reused slot still holds its earlier record, so callers set every field they rely on.
  return slot(count_ - 1);
}

void SentPacketTracker::on_packet_sent(const SentPacketInfo& info,
                                       std::span<const SentFrame> frames) {
  assert(!largest_sent_ || info.packet_number > *largest_sent_);
  // Out of order, the record would land in another packet's slot.
  if (largest_sent_ && info.packet_number <= *largest_sent_) return;
  // In an empty ring, slot numbering restarts at this packet.
  if (count_ == 0) {
    base_pn_ = info.packet_number;
  } else {
    // Each number jumped over gets a Skipped slot and is appended to skipped_ in ascending order.
    // For example, after 7, sending 10 adds Skipped slots for 8 and 9.
    for (std::uint64_t pn = *largest_sent_ + 1; pn < info.packet_number; ++pn) {
      SentPacket& skipped = push_slot();
      skipped.info_ = SentPacketInfo{};
      skipped.info_.packet_number = pn;
      skipped.frame_count_ = 0;
      skipped.overflow_ = SentFramePool::kNone;
      skipped.state_ = SentPacket::State::Skipped;
      skipped_.push_back(pn);
    }
  }
  largest_sent_ = info.packet_number;

  SentPacket& packet = push_slot();
  packet.assign(info, frames, *pool_);
  packet.state_ = SentPacket::State::Outstanding;
  // These counters grow only here. They shrink in settle and are zeroed in clear.
  if (info.in_flight) bytes_in_flight_ += info.size;
  if (info.ack_eliciting) {
    ++ack_eliciting_outstanding_;
    last_ack_eliciting_time_ = info.time_sent;
  }
  switch (info.ecn) {
    case EcnCodepoint::Ect0:
      ++ecn_sent_.ect0;
      break;
    case EcnCodepoint::Ect1:
      ++ecn_sent_.ect1;
      break;
    case EcnCodepoint::Ce:
      ++ecn_sent_.ce;
      break;
    case EcnCodepoint::NotEct:
      break;
  }
}

// Called exactly when a slot leaves Outstanding, so the counters are undone once per packet.
// Frames go back to the pool only after the visitor has seen them.
void SentPacketTracker::settle(SentPacket& packet) {
  if (packet.info_.in_flight) bytes_in_flight_ -= packet.info_.size;
  if (packet.info_.ack_eliciting) --ack_eliciting_outstanding_;
  packet.release_frames(*pool_);
}

bool SentPacketTracker::acknowledges_skipped(const AckRanges& ranges) const {
  for (const std::uint64_t pn : skipped_) {
    if (ranges_contain(ranges, pn)) return true;
  }
  return false;
}

Result<AckSummary, TransportError> SentPacketTracker::on_ack_received(const AckRanges& ranges,
                                                                      Instant now,
                                                                      SentPacketVisitor& visitor,
                                                                      std::uint64_t frame_type) {
  AckSummary summary;
  // acked_ is cleared first, so after a rejected or empty frame newly_acked() is empty.
  acked_.clear();
  if (ranges.empty()) return summary;
  const std::uint64_t largest = ranges.largest();
  // Validation runs before any state changes, which is what lets an error leave the space
  // untouched.
  if (!largest_sent_ || largest > *largest_sent_ || acknowledges_skipped(ranges)) {
    return fail(TransportError(TransportErrorCode::ProtocolViolation,
                               "ACK of a packet number never sent", frame_type));
  }
  summary.largest_acked_increased = !largest_acked_ || largest > *largest_acked_;
  if (summary.largest_acked_increased) largest_acked_ = largest;

  std::optional<std::uint64_t> newest;
  if (count_ > 0) {
    const std::uint64_t top = base_pn_ + count_ - 1;
    for (const AckRange& range : ranges) {
      // The ranges descend, so once one ends below base_pn_ every later one does too. Those
      // numbers were already popped.
      if (range.largest < base_pn_) break;
      // Clamps the range to the ring. With base_pn_ 100, the range [95..105] visits 100 through
      // 105.
      const std::uint64_t low = std::max(range.smallest, base_pn_);
      const std::uint64_t high = std::min(range.largest, top);
      for (std::uint64_t pn = low; pn <= high && low <= high; ++pn) {
        SentPacket& packet = slot(pn - base_pn_);
        // Only Outstanding slots count as newly acked. Repeated ranges over Acked or Skipped slots
        // report nothing.
        if (packet.state_ == SentPacket::State::Outstanding) {
          packet.state_ = SentPacket::State::Acked;
          const SentPacketInfo& info = packet.info_;
          acked_.push_back(info);
          ++summary.newly_acked;
          summary.includes_ack_eliciting |= info.ack_eliciting;
          if (info.ecn == EcnCodepoint::Ect0) ++summary.ect0_acked;
          if (info.ecn == EcnCodepoint::Ect1) ++summary.ect1_acked;
          if (pn == largest) summary.largest_time_sent = info.time_sent;
          if (!newest || pn > *newest) {
            newest = pn;
            summary.newest_acked_time_sent = info.time_sent;
          }
          // The visitor sees the packet with its frames before settle returns them to the pool.
          visitor.on_packet_acked(space_, packet);
          settle(packet);
        } else if (packet.state_ == SentPacket::State::Lost) {
          packet.state_ = SentPacket::State::Acked;
          ++summary.spurious_losses;
          visitor.on_spurious_loss(space_, packet.info_);
        }
      }
    }
  }
  // Infinite retention means ACK processing pops only Acked and Skipped front slots. A Lost slot
  // at the front stops it.
  pop_settled(now, Duration::infinite());
  return summary;
}

LossSummary SentPacketTracker::detect_lost(Instant now, const LossParameters& params,
                                           SentPacketVisitor& visitor) {
  LossSummary summary;
  // loss_time_ is rebuilt on every call and stays unset when no packet below the largest acked is
  // still pending.
  loss_time_.reset();
  lost_.clear();
  if (largest_acked_ && count_ > 0) {
    // With now at 500 ms and loss_delay at 100 ms, packets sent at or before 400 ms are lost by
    // time.
    const Instant lost_send_time = now - params.loss_delay;
    // Start of the current run of lost packets (valid while in_run).
    bool in_run = false;
    Instant run_start{};
    for (std::size_t i = 0; i < count_; ++i) {
      const std::uint64_t pn = base_pn_ + i;
      // Only packets at or below the largest acknowledged can be declared lost. Slots are in
      // number order, so the scan can stop.
      if (pn > *largest_acked_) break;
      SentPacket& packet = slot(i);
      if (packet.state_ == SentPacket::State::Acked) {
        // Something got through: the lost packets on either side do not
        // span one congested period.
        in_run = false;
        continue;
      }
      // Lost slots from earlier calls and Skipped slots neither end nor extend a run.
      if (packet.state_ != SentPacket::State::Outstanding) continue;
      const SentPacketInfo& info = packet.info_;
      // The packet threshold: with a threshold of 3 and largest acked 10, numbers up to 7 are
      // lost.
      if (info.time_sent <= lost_send_time || *largest_acked_ >= pn + params.packet_threshold) {
        packet.state_ = SentPacket::State::Lost;
        packet.lost_time_ = now;
        lost_.push_back(info);
        ++summary.lost;
        visitor.on_packet_lost(space_, packet);
        settle(packet);
        // A lost MTU probe was too large, not caught in congestion: it
        // neither starts nor stretches a congested period.
        if (info.ack_eliciting && !info.mtu_probe && params.first_rtt_sample &&
            info.time_sent > *params.first_rtt_sample) {
          if (!in_run) {
            in_run = true;
            run_start = info.time_sent;
          }
          // The period is measured from the run's first counted send time. For example, packets
          // lost from sends at 1.0 s, 1.2 s and 1.5 s with no ack between them give 0.5 s, and the
          // summary keeps the longest run.
          summary.congestion_period =
              std::max(summary.congestion_period, info.time_sent - run_start);
        }
      } else {
        // The packet becomes lost by time at time_sent + loss_delay, and loss_time_ keeps the
        // earliest such time.
        const Instant when = info.time_sent + params.loss_delay;
        if (!loss_time_ || when < *loss_time_) loss_time_ = when;
      }
    }
  }
  pop_settled(now, params.lost_retention);
  return summary;
}

// Pops only from the front, so an Outstanding slot or a retained Lost slot there keeps every later
// slot, Acked ones included.
void SentPacketTracker::pop_settled(Instant now, Duration lost_retention) {
  while (count_ > 0) {
    SentPacket& front = slot(0);
    const bool settled =
        front.state_ == SentPacket::State::Acked || front.state_ == SentPacket::State::Skipped ||
        (front.state_ == SentPacket::State::Lost && !lost_retention.is_infinite() &&
         now >= front.lost_time_ + lost_retention);
    if (!settled) break;
    front.release_frames(*pool_);
    // The mask wraps head_ because the ring size is a power of two.
    head_ = (head_ + 1) & (ring_.size() - 1);
    ++base_pn_;
    --count_;
  }
  // skipped_ ascends, so the stale entries form a prefix. An empty ring makes every entry stale.
  std::size_t stale = 0;
  while (stale < skipped_.size() && (count_ == 0 || skipped_[stale] < base_pn_)) ++stale;
  if (stale > 0)
    skipped_.erase(skipped_.begin(), skipped_.begin() + static_cast<std::ptrdiff_t>(stale));
}

// Only Outstanding slots are reported and summed; the others just release their frames. ring_
// keeps its storage, and largest_sent_, largest_acked_ and the ECN counts are kept.
DiscardSummary SentPacketTracker::clear(SentPacketVisitor* visitor) {
  DiscardSummary summary;
  for (std::size_t i = 0; i < count_; ++i) {
    SentPacket& packet = slot(i);
    if (packet.state_ == SentPacket::State::Outstanding) {
      ++summary.packets;
      if (packet.info_.in_flight) summary.bytes_in_flight += packet.info_.size;
      if (visitor != nullptr) visitor->on_packet_discarded(space_, packet);
    }
    packet.release_frames(*pool_);
  }
  head_ = 0;
  count_ = 0;
  skipped_.clear();
  loss_time_.reset();
  last_ack_eliciting_time_.reset();
  bytes_in_flight_ = 0;
  ack_eliciting_outstanding_ = 0;
  acked_.clear();
  lost_.clear();
  return summary;
}

}  // namespace varn::quic
