// Helpers shared by the recovery tests: readable times, ACK ranges from a
// list of intervals, and a visitor that records what the trackers report.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "quic/ack_ranges.hpp"
#include "quic/recovery/sent_packet_tracker.hpp"
#include "quic/time.hpp"

namespace varn::quic::test {

inline Duration ms(std::int64_t n) { return Duration::milliseconds(n); }
// The instant `n` milliseconds after an arbitrary epoch.
inline Instant at_ms(std::int64_t n) { return Instant() + Duration::milliseconds(n); }

// Owns the intervals an AckRanges view refers to.
class Ack {
 public:
  // Intervals as {smallest, largest}, newest first.
  Ack(std::initializer_list<AckRange> ranges) : ranges_(ranges) {}
  AckRanges ranges() const { return AckRanges::from_intervals(ranges_); }

 private:
  std::vector<AckRange> ranges_;
};

struct RecordingVisitor final : SentPacketVisitor {
  void on_packet_acked(PacketNumberSpace, const SentPacket& packet) override {
    acked.push_back(packet.packet_number());
    acked_frames.emplace_back(packet.frames().begin(), packet.frames().end());
  }
  void on_packet_lost(PacketNumberSpace, const SentPacket& packet) override {
    lost.push_back(packet.packet_number());
    lost_frames.emplace_back(packet.frames().begin(), packet.frames().end());
  }
  void on_spurious_loss(PacketNumberSpace, const SentPacketInfo& packet) override {
    spurious.push_back(packet.packet_number);
  }
  void on_packet_discarded(PacketNumberSpace, const SentPacket& packet) override {
    discarded.push_back(packet.packet_number());
  }
  void clear() { *this = RecordingVisitor(); }

  std::vector<std::uint64_t> acked;
  std::vector<std::vector<SentFrame>> acked_frames;
  std::vector<std::uint64_t> lost;
  std::vector<std::vector<SentFrame>> lost_frames;
  std::vector<std::uint64_t> spurious;
  std::vector<std::uint64_t> discarded;
};

// An ack-eliciting, in-flight packet of `size` bytes.
inline SentPacketInfo data_packet(std::uint64_t pn, Instant time_sent, std::uint32_t size = 1200) {
  SentPacketInfo info;
  info.packet_number = pn;
  info.time_sent = time_sent;
  info.size = size;
  info.ack_eliciting = true;
  info.in_flight = true;
  return info;
}

}  // namespace varn::quic::test
