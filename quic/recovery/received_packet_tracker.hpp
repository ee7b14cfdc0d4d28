// ReceivedPacketTracker: the packets one packet number space has received,
// what its next ACK frame says, and when that frame is due.
//
// Received numbers are kept as at most kMaxTrackedRanges disjoint ranges in
// descending order, which is directly the interval form an ACK frame encodes
// (AckRanges::from_intervals); an ACK reports the newest max_ack_ranges of
// them. Below the ranges lies a floor: numbers under it are refused as
// duplicates because their state is gone. The floor rises when the peer
// acknowledges one of our ACK frames (everything at or below its Largest
// Acknowledged need not be acknowledged again) and when the oldest range is
// dropped to make room.
//
// An ACK is owed once an ack-eliciting packet arrives: at once for the
// Initial and Handshake spaces, for an IMMEDIATE_ACK request, when more than
// ack_eliciting_threshold ack-eliciting packets are unacknowledged (1 by
// default: every second packet), on a CE-marked packet (with a threshold
// above 1, only the first of a run of them), and on reordering: with the
// default reordering threshold of 1 any gap or late packet; with a threshold
// T a gap whose first missing number lies T or more below the largest
// ack-eliciting packet, or a late packet T or more below the largest number
// already reported; with 0 never. Otherwise it is due max_ack_delay after
// the first unacknowledged ack-eliciting packet. Packets that do not elicit
// acknowledgment never make one due. The thresholds and the delay may change
// at any time (ACK_FREQUENCY).
//
// Invariants: ranges are disjoint, non-adjacent, descending and above the
// floor; ECN counts only count packets recorded, so duplicates never inflate
// them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "quic/ack_ranges.hpp"
#include "quic/frame.hpp"
#include "quic/recovery/ecn_codepoint.hpp"
#include "quic/time.hpp"

namespace varn::quic {

struct ReceivedPacketTrackerConfig {
  // Acknowledge every ack-eliciting packet at once: the Initial and
  // Handshake spaces.
  bool immediate = false;
  Duration max_ack_delay = Duration::milliseconds(25);
  std::uint64_t ack_eliciting_threshold = 1;
  std::uint64_t reordering_threshold = 1;
  // At most kMaxTrackedRanges.
  std::size_t max_ack_ranges = 32;
};

// The ACK Delay field for `delay` under `ack_delay_exponent`.
std::uint64_t encode_ack_delay(Duration delay, std::uint64_t ack_delay_exponent);

class ReceivedPacketTracker {
 public:
  static constexpr std::size_t kMaxTrackedRanges = 64;

  explicit ReceivedPacketTracker(const ReceivedPacketTrackerConfig& config = {});

  // Whether a packet numbered `pn` must be dropped unprocessed: it was
  // received before, or lies below what the tracker still remembers.
  bool is_duplicate(std::uint64_t pn) const;
  // Records an authenticated packet received at `now` with `ecn` in its IP
  // header. Precondition: !is_duplicate(pn).
  void on_packet_received(std::uint64_t pn, bool ack_eliciting, EcnCodepoint ecn, Instant now);
  // For decoding packet numbers.
  std::optional<std::uint64_t> largest_received() const { return largest_received_; }

  // Packets arrived since the last ACK was sent: an ACK is worth adding to
  // any packet that goes out anyway.
  bool ack_pending() const { return ack_pending_; }
  std::uint64_t ack_eliciting_unacked() const { return unacked_eliciting_; }
  // When an ACK frame must be sent; nullopt when none is owed. A deadline
  // at or before now means at once.
  std::optional<Instant> ack_deadline() const;

  // The ranges for the next ACK frame, newest first; empty when there is
  // nothing to acknowledge. Valid until the tracker changes.
  std::span<const AckRange> ack_ranges() const;
  // The ACK Delay to report at `now`: time since the largest packet arrived.
  Duration ack_delay(Instant now) const;
  const EcnCounts& ecn_counts() const { return ecn_; }
  // Whether any packet arrived with an ECN codepoint other than Not-ECT.
  bool ecn_seen() const { return ecn_.ect0 + ecn_.ect1 + ecn_.ce > 0; }

  // An ACK frame built from ack_ranges() went out at `now`.
  void on_ack_sent(Instant now);
  // The peer acknowledged a packet carrying our ACK frame whose Largest
  // Acknowledged was `largest_acknowledged`.
  void on_ack_acknowledged(std::uint64_t largest_acknowledged);

  // ACK_FREQUENCY and IMMEDIATE_ACK.
  void set_ack_eliciting_threshold(std::uint64_t threshold) {
    config_.ack_eliciting_threshold = threshold;
  }
  void set_max_ack_delay(Duration delay) { config_.max_ack_delay = delay; }
  void set_reordering_threshold(std::uint64_t threshold) {
    config_.reordering_threshold = threshold;
  }
  // The peer asked for an acknowledgment without delay.
  void on_immediate_ack_requested(Instant now);
  const ReceivedPacketTrackerConfig& config() const { return config_; }

  // Everything below this number is refused.
  std::uint64_t floor() const { return floor_; }
  std::size_t range_count() const { return count_; }

 private:
  void insert(std::uint64_t pn);
  void insert_range_at(std::size_t index, std::uint64_t pn);
  void erase_range_at(std::size_t index);
  bool reordering_calls_for_ack(std::uint64_t pn, bool out_of_order) const;
  // The smallest number at or above `lower` not received, if any is below
  // the largest received.
  std::optional<std::uint64_t> first_missing_from(std::uint64_t lower) const;
  void make_due(Instant now);

  ReceivedPacketTrackerConfig config_;
  std::array<AckRange, kMaxTrackedRanges> ranges_{};
  std::size_t count_ = 0;
  std::uint64_t floor_ = 0;

  std::optional<std::uint64_t> largest_received_;
  Instant largest_received_time_{};
  std::optional<std::uint64_t> largest_ack_eliciting_;
  std::optional<std::uint64_t> largest_acked_sent_;
  bool last_was_ce_ = false;
  bool ack_pending_ = false;
  std::uint64_t unacked_eliciting_ = 0;
  std::optional<Instant> first_unacked_time_;
  std::optional<Instant> due_now_since_;
  EcnCounts ecn_{};
};

}  // namespace varn::quic
