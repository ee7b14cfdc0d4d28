/*
 * Keeps the packet numbers one space has received as up to kMaxTrackedRanges disjoint ranges, held
 * newest first in a fixed array, and decides when an ACK frame is owed. Callers check is_duplicate
 * before on_packet_received. on_packet_received inserts the number, updates the largest number and
 * the ECN counts, and for ack-eliciting packets may set a due-now time through make_due.
 * ack_deadline returns that time or max_ack_delay after the first unacknowledged ack-eliciting
 * packet. on_ack_sent clears the pending state and records the largest number reported;
 * on_ack_acknowledged raises the floor and trims ranges below it.
 */
#include "quic/recovery/received_packet_tracker.hpp"

#include <algorithm>

namespace varn::quic {

std::uint64_t encode_ack_delay(Duration delay, std::uint64_t ack_delay_exponent) {
  if (delay <= Duration::zero()) return 0;
  const auto micros = static_cast<std::uint64_t>(delay.count_microseconds());
  // A shift of 64 or more is undefined in C++, so such exponents yield 0. Example: 25 ms is 25000
  // µs, and exponent 3 gives 3125.
  return ack_delay_exponent >= 64 ? 0 : micros >> ack_delay_exponent;
}

ReceivedPacketTracker::ReceivedPacketTracker(const ReceivedPacketTrackerConfig& config)
    : config_(config) {
  // At least one range is always reported, and never more than the array holds.
  config_.max_ack_ranges = std::clamp<std::size_t>(config_.max_ack_ranges, 1, kMaxTrackedRanges);
}

bool ReceivedPacketTracker::is_duplicate(std::uint64_t pn) const {
  if (pn < floor_) return true;
  // Ranges descend, so the scan stops at the first range lying wholly below pn. With [10..12] and
  // [5..7], pn 8 returns false at the second range and pn 6 returns true.
  for (std::size_t i = 0; i < count_; ++i) {
    if (pn > ranges_[i].largest) return false;
    if (pn >= ranges_[i].smallest) return true;
  }
  // Below every range: remembering it needs a range of its own, and there is
  // no room for one.
  return count_ == kMaxTrackedRanges && pn + 1 < ranges_[count_ - 1].smallest;
}

void ReceivedPacketTracker::insert_range_at(std::size_t index, std::uint64_t pn) {
  if (count_ == kMaxTrackedRanges) {
    // Forget the oldest range to make room; numbers up to it are refused
    // from now on.
    floor_ = ranges_[count_ - 1].largest + 1;
    --count_;
    // A new range below every kept range would be older than the one just dropped, so it is not
    // stored.
    if (index > count_) return;
  }
  // Shifts from the back so that no range is overwritten before it has been moved.
  for (std::size_t i = count_; i > index; --i) ranges_[i] = ranges_[i - 1];
  ranges_[index] = {pn, pn};
  ++count_;
}

void ReceivedPacketTracker::erase_range_at(std::size_t index) {
  for (std::size_t i = index; i + 1 < count_; ++i) ranges_[i] = ranges_[i + 1];
  --count_;
}

void ReceivedPacketTracker::insert(std::uint64_t pn) {
  // Walks newest first. Reaching a range means pn + 1 is below the previous range's smallest
  // number, so extending upward at 55 cannot touch that range.
  for (std::size_t i = 0; i < count_; ++i) {
    AckRange& range = ranges_[i];
    if (pn > range.largest + 1) {
      insert_range_at(i, pn);
      return;
    }
    if (pn == range.largest + 1) {
      range.largest = pn;
      return;
    }
    if (pn >= range.smallest) return;  // already there
    if (pn + 1 == range.smallest) {
      range.smallest = pn;
      // Growing downward may close the gap to the next older range. Then the two merge, which
      // keeps ranges non-adjacent.
      if (i + 1 < count_ && ranges_[i + 1].largest + 1 == pn) {
        range.smallest = ranges_[i + 1].smallest;
        erase_range_at(i + 1);
      }
      return;
    }
  }
  insert_range_at(count_, pn);
}

void ReceivedPacketTracker::on_packet_received(std::uint64_t pn, bool ack_eliciting,
                                               EcnCodepoint ecn, Instant now) {
  insert(pn);
  // Computed before largest_received_ is updated.
  const bool out_of_order = largest_received_ && pn < *largest_received_;
  if (!largest_received_ || pn > *largest_received_) {
    largest_received_ = pn;
    largest_received_time_ = now;
  }
  switch (ecn) {
    case EcnCodepoint::Ect0:
      ++ecn_.ect0;
      break;
    case EcnCodepoint::Ect1:
      ++ecn_.ect1;
      break;
    case EcnCodepoint::Ce:
      ++ecn_.ce;
      break;
    case EcnCodepoint::NotEct:
      break;
  }
  ack_pending_ = true;
  // Read before it is overwritten, so a run of CE-marked packets is detected.
  const bool previous_ce = last_was_ce_;
  last_was_ce_ = ecn == EcnCodepoint::Ce;
  if (!ack_eliciting) return;

  ++unacked_eliciting_;
  if (!first_unacked_time_) first_unacked_time_ = now;
  if (!largest_ack_eliciting_ || pn > *largest_ack_eliciting_) largest_ack_eliciting_ = pn;

  const bool ce_now =
      ecn == EcnCodepoint::Ce && (config_.ack_eliciting_threshold <= 1 || !previous_ce);
  // With the default threshold of 1, the second unacknowledged ack-eliciting packet makes the ACK
  // due, because 2 > 1.
  if (config_.immediate || unacked_eliciting_ > config_.ack_eliciting_threshold || ce_now ||
      reordering_calls_for_ack(pn, out_of_order)) {
    make_due(now);
  }
}

bool ReceivedPacketTracker::reordering_calls_for_ack(std::uint64_t pn, bool out_of_order) const {
  const std::uint64_t threshold = config_.reordering_threshold;
  if (threshold == 0) return false;
  // A late packet the sender may already have declared lost: acknowledging
  // it at once lets the sender see the loss was spurious.
  if (out_of_order && largest_acked_sent_ && pn + threshold <= *largest_acked_sent_) return true;
  // A gap the sender cannot yet see: numbers at or below largest acked -
  // threshold were reported missing by the last ACK already.
  std::uint64_t lower = floor_;
  // This guard keeps the subtraction from wrapping. Example: threshold 3 and last reported 10 give
  // lower 8. If 8 is missing and the largest ack-eliciting packet is 11, then 11 >= 8 + 3, so an
  // ACK is due.
  if (largest_acked_sent_ && *largest_acked_sent_ >= threshold) {
    lower = std::max(lower, *largest_acked_sent_ - threshold + 1);
  }
  const auto missing = first_missing_from(lower);
  return missing && *largest_ack_eliciting_ >= *missing + threshold;
}

std::optional<std::uint64_t> ReceivedPacketTracker::first_missing_from(std::uint64_t lower) const {
  std::uint64_t candidate = lower;
  // Counts i down from count_ - 1 to 0, so the scan runs from the oldest range to the newest. With
  // [10..12], [5..7] and lower 5, the candidate becomes 8, which lies below 10, so 8 is returned.
  for (std::size_t i = count_; i-- > 0;) {
    if (candidate < ranges_[i].smallest) return candidate;
    if (candidate <= ranges_[i].largest) candidate = ranges_[i].largest + 1;
  }
  return std::nullopt;
}

void ReceivedPacketTracker::make_due(Instant now) {
  // Keeps the earliest trigger, so later triggers never push the deadline back.
  if (!due_now_since_) due_now_since_ = now;
}

void ReceivedPacketTracker::on_immediate_ack_requested(Instant now) {
  if (unacked_eliciting_ > 0) make_due(now);
}

std::optional<Instant> ReceivedPacketTracker::ack_deadline() const {
  if (unacked_eliciting_ == 0) return std::nullopt;
  if (due_now_since_) return due_now_since_;
  // first_unacked_time_ is set whenever unacked_eliciting_ is nonzero.
  return *first_unacked_time_ + config_.max_ack_delay;
}

std::span<const AckRange> ReceivedPacketTracker::ack_ranges() const {
  // Older ranges beyond the limit stay tracked but are left out of the frame.
  return std::span<const AckRange>(ranges_.data(), std::min(count_, config_.max_ack_ranges));
}

Duration ReceivedPacketTracker::ack_delay(Instant now) const {
  if (!largest_received_ || now <= largest_received_time_) return Duration::zero();
  return now - largest_received_time_;
}

void ReceivedPacketTracker::on_ack_sent(Instant /*now*/) {
  // The sent ACK's Largest Acknowledged; reordering_calls_for_ack measures against it.
  if (count_ > 0) largest_acked_sent_ = ranges_[0].largest;
  ack_pending_ = false;
  unacked_eliciting_ = 0;
  first_unacked_time_.reset();
  due_now_since_.reset();
}

void ReceivedPacketTracker::on_ack_acknowledged(std::uint64_t largest_acknowledged) {
  // A repeated or stale acknowledgment never lowers the floor.
  if (largest_acknowledged < floor_) return;
  floor_ = largest_acknowledged + 1;
  while (count_ > 0 && ranges_[count_ - 1].largest < floor_) --count_;
  // The range that straddles the floor is trimmed: floor 9 turns [5..12] into [9..12].
  if (count_ > 0 && ranges_[count_ - 1].smallest < floor_) ranges_[count_ - 1].smallest = floor_;
}

}  // namespace varn::quic
