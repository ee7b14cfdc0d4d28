// SentPacketTracker: the packets one packet number space has sent and not yet
// settled, and the acknowledgment- and time-based loss detection over them.
//
// Packets are kept in a ring ordered by packet number, one slot per number
// from the oldest unsettled packet to the newest sent; numbers the sender
// skipped get a slot too, so an acknowledgment of a number never sent is
// caught. Acknowledged slots stay until everything older is settled, and lost
// ones stay for a retention time so a late acknowledgment reveals a spurious
// loss. The ring and the frame pool grow to the largest window seen and are
// then reused: in steady state recording, acknowledging and losing packets
// allocate nothing.
//
// Results are delivered to a `SentPacketVisitor` while a call runs (with the
// frames) and left in reusable spans afterwards (`newly_acked()`,
// `newly_lost()`, without frames) for the congestion controller, which must
// see losses before acknowledgments.
//
// Invariants: packet numbers are recorded in increasing order; bytes_in_flight()
// is the size sum of outstanding in-flight packets; ack_eliciting_outstanding()
// counts outstanding ack-eliciting ones; a packet is reported acked or lost at
// most once, and a lost one is reported spurious at most once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quic/ack_ranges.hpp"
#include "quic/frame.hpp"
#include "quic/recovery/packet_number_space.hpp"
#include "quic/recovery/sent_packet.hpp"
#include "quic/time.hpp"
#include "quic/transport_error.hpp"
#include "runtime/result.hpp"

namespace varn::quic {

// Receives the fate of sent packets. Calls happen inside the tracker's
// methods; the packet reference is valid only for the call. With several
// paths, hand the tracker a small visitor that knows the path.
class SentPacketVisitor {
 public:
  virtual void on_packet_acked(PacketNumberSpace space, const SentPacket& packet) = 0;
  virtual void on_packet_lost(PacketNumberSpace space, const SentPacket& packet) = 0;
  // A packet reported lost was acknowledged after all. Its frames went out
  // with the loss report; only the info is left.
  virtual void on_spurious_loss(PacketNumberSpace /*space*/, const SentPacketInfo& /*packet*/) {}
  // A packet dropped unsettled, with its space's keys or after a Retry.
  virtual void on_packet_discarded(PacketNumberSpace /*space*/, const SentPacket& /*packet*/) {}

 protected:
  ~SentPacketVisitor() = default;
};

// What one ACK frame did to the space.
struct AckSummary {
  std::size_t newly_acked = 0;
  // Some newly acknowledged packet was ack-eliciting.
  bool includes_ack_eliciting = false;
  // The frame's largest acknowledged is above every earlier one.
  bool largest_acked_increased = false;
  // Set when the frame's largest acknowledged packet was newly acknowledged:
  // its send time, from which the RTT sample is taken when
  // includes_ack_eliciting holds.
  std::optional<Instant> largest_time_sent;
  // Send time of the highest-numbered newly acknowledged packet.
  std::optional<Instant> newest_acked_time_sent;
  // Newly acknowledged packets by the codepoint they were sent with.
  std::uint64_t ect0_acked = 0;
  std::uint64_t ect1_acked = 0;
  std::size_t spurious_losses = 0;
};

struct LossParameters {
  // The time threshold: a packet sent this long before the newest
  // acknowledged one is lost (RttEstimator::loss_delay).
  Duration loss_delay = Duration::zero();
  // The packet threshold: lost once a packet this many numbers later is
  // acknowledged.
  std::uint32_t packet_threshold = 3;
  // When the path's first RTT sample was taken: only packets sent after it
  // count toward persistent congestion. Unset: none do.
  std::optional<Instant> first_rtt_sample;
  // How long lost packets are remembered to spot spurious losses.
  Duration lost_retention = Duration::zero();
};

struct LossSummary {
  std::size_t lost = 0;
  // The longest span between the send times of two ack-eliciting packets
  // lost here with nothing acknowledged between them (zero when fewer than
  // two; MTU probes do not count): persistent congestion when longer than
  // its duration.
  Duration congestion_period = Duration::zero();
};

struct DiscardSummary {
  std::size_t packets = 0;
  std::uint64_t bytes_in_flight = 0;
};

class SentPacketTracker {
 public:
  explicit SentPacketTracker(PacketNumberSpace space);

  PacketNumberSpace space() const { return space_; }

  // Records a packet just sent. Numbers between the previous packet and this
  // one count as skipped, a slot each, so skip only a few at a time.
  // Precondition: the number is above every number recorded before (or this
  // is the first); a packet breaking it is not recorded.
  void on_packet_sent(const SentPacketInfo& info, std::span<const SentFrame> frames);

  // Applies an ACK frame's ranges: newly acknowledged packets go to the
  // visitor and to newly_acked(). PROTOCOL_VIOLATION when the frame
  // acknowledges a number never sent (above the largest sent, or skipped);
  // nothing is changed then. `frame_type` names the frame in that error.
  Result<AckSummary, TransportError> on_ack_received(const AckRanges& ranges, Instant now,
                                                     SentPacketVisitor& visitor,
                                                     std::uint64_t frame_type = frame_type::kAck);

  // Declares lost every outstanding packet at or below the largest
  // acknowledged that is far enough behind it in number or time, reports
  // them to the visitor and newly_lost(), and sets loss_time() for the
  // earliest one that may still become lost by time.
  LossSummary detect_lost(Instant now, const LossParameters& params, SentPacketVisitor& visitor);

  // Drops every unsettled packet (reporting it to `visitor` when given) and
  // the loss timer. Packet numbering continues where it was.
  DiscardSummary clear(SentPacketVisitor* visitor);

  // Filled by the last on_ack_received / detect_lost; valid until the next
  // call of the same kind.
  std::span<const SentPacketInfo> newly_acked() const { return acked_; }
  std::span<const SentPacketInfo> newly_lost() const { return lost_; }

  std::optional<std::uint64_t> largest_sent() const { return largest_sent_; }
  std::optional<std::uint64_t> largest_acked() const { return largest_acked_; }
  // The earliest time an outstanding packet becomes lost by the time threshold.
  std::optional<Instant> loss_time() const { return loss_time_; }
  std::optional<Instant> time_of_last_ack_eliciting() const { return last_ack_eliciting_time_; }
  std::uint64_t bytes_in_flight() const { return bytes_in_flight_; }
  std::size_t ack_eliciting_outstanding() const { return ack_eliciting_outstanding_; }
  // Packets (and skipped numbers) the ring still holds.
  std::size_t tracked() const { return count_; }

  // ECN bookkeeping of this space: packets sent with each codepoint, and the
  // peer's counts from the last ACK frame that passed validation.
  const EcnCounts& ecn_sent() const { return ecn_sent_; }
  EcnCounts& peer_ecn_counts() { return peer_ecn_; }

  // Lets the pool be inspected in tests of the allocation-free path.
  const SentFramePool& frame_pool() const { return *pool_; }

 private:
  SentPacket& slot(std::size_t offset) { return ring_[(head_ + offset) & (ring_.size() - 1)]; }
  SentPacket& push_slot();
  void settle(SentPacket& packet);
  void pop_settled(Instant now, Duration lost_retention);
  bool acknowledges_skipped(const AckRanges& ranges) const;

  PacketNumberSpace space_;
  std::vector<SentPacket> ring_;  // size is zero or a power of two
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::uint64_t base_pn_ = 0;  // number of the slot at head_
  std::unique_ptr<SentFramePool> pool_;
  std::vector<std::uint64_t> skipped_;  // skipped numbers still in the ring, ascending

  std::optional<std::uint64_t> largest_sent_;
  std::optional<std::uint64_t> largest_acked_;
  std::optional<Instant> loss_time_;
  std::optional<Instant> last_ack_eliciting_time_;
  std::uint64_t bytes_in_flight_ = 0;
  std::size_t ack_eliciting_outstanding_ = 0;
  EcnCounts ecn_sent_{};
  EcnCounts peer_ecn_{};

  std::vector<SentPacketInfo> acked_;
  std::vector<SentPacketInfo> lost_;
};

}  // namespace varn::quic
