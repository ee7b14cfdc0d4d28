// Steady-state sending, acknowledging and losing packets allocates nothing:
// this binary replaces the global operator new to count allocations around a
// simulated transfer of tens of thousands of packets.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "quic/recovery/loss_detection.hpp"
#include "quic/recovery/received_packet_tracker.hpp"
#include "tests/quic/recovery_test_support.hpp"

#include "tests/support/allocation_counter.hpp"

namespace varn::quic {
namespace {

struct CountingVisitor final : SentPacketVisitor {
  void on_packet_acked(PacketNumberSpace, const SentPacket& packet) override {
    ++acked;
    for (const SentFrame& frame : packet.frames()) frames += frame.index() + 1;
  }
  void on_packet_lost(PacketNumberSpace, const SentPacket& packet) override {
    ++lost;
    for (const SentFrame& frame : packet.frames()) frames += frame.index() + 1;
  }
  std::size_t acked = 0;
  std::size_t lost = 0;
  std::size_t frames = 0;
};

// One direction of a transfer: the sender's loss detection, a 10 ms one-way
// link that drops one packet in 53, and the receiver's tracker, whose ACKs
// reach the sender at once.
class Transfer {
 public:
  Transfer() : sender_(config()) {}

  void tick() {
    now_ += Duration::microseconds(100);
    deliver();
    acknowledge();
    if (const auto deadline = sender_.deadline(); deadline && *deadline <= now_) {
      const LossTimeout timeout = sender_.on_timeout(now_, visitor_);
      probes_ += timeout.probes;
    }
    send();
  }

  std::size_t acked() const { return visitor_.acked; }
  std::size_t lost() const { return visitor_.lost; }
  std::size_t frames() const { return visitor_.frames; }
  const LossDetection& sender() const { return sender_; }

 private:
  static LossDetectionConfig config() {
    LossDetectionConfig config;
    config.role = Role::Server;
    config.handshake_path = false;
    return config;
  }

  void send() {
    const bool probe = probes_ > 0;
    if (!probe && (!sender_.congestion().can_send(1200) || in_pipe_ == pipe_.size())) return;
    if (!probe && sender_.pacer().next_send_time(now_, 1200) > now_) return;
    const std::uint64_t pn = next_pn_++;
    // Every third packet carries more frames than fit inline.
    const std::size_t count = pn % 3 == 0 ? 7 : 1 + pn % 3;
    for (std::size_t i = 0; i < count; ++i) {
      frames_[i] = SentStream{i * 4, pn * 1000, 100, false};
    }
    frames_[0] = SentAck{pn, 0};
    SentPacketInfo info = test::data_packet(pn, now_);
    info.ecn = sender_.ecn_codepoint();
    sender_.on_packet_sent(PacketNumberSpace::Application, info,
                           std::span<const SentFrame>(frames_.data(), count));
    if (probes_ > 0) --probes_;
    if (pn % 53 == 5) return;  // dropped by the link
    pipe_[(pipe_head_ + in_pipe_) % pipe_.size()] = {pn, now_ + Duration::milliseconds(10)};
    ++in_pipe_;
  }

  void deliver() {
    while (in_pipe_ > 0 && pipe_[pipe_head_].arrival <= now_) {
      const std::uint64_t pn = pipe_[pipe_head_].pn;
      pipe_head_ = (pipe_head_ + 1) % pipe_.size();
      --in_pipe_;
      if (!receiver_.is_duplicate(pn)) {
        receiver_.on_packet_received(pn, true, EcnCodepoint::Ect0, now_);
      }
    }
  }

  void acknowledge() {
    const auto deadline = receiver_.ack_deadline();
    if (!deadline || *deadline > now_) return;
    ReceivedAck ack;
    ack.ranges = AckRanges::from_intervals(receiver_.ack_ranges());
    ack.ack_delay = receiver_.ack_delay(now_);
    ack.ecn = receiver_.ecn_counts();
    const std::uint64_t largest = ack.ranges.largest();
    receiver_.on_ack_sent(now_);
    auto outcome = sender_.on_ack_received(PacketNumberSpace::Application, ack, now_, visitor_);
    if (!outcome) std::abort();
    // As if the packet carrying this ACK were acknowledged at once.
    receiver_.on_ack_acknowledged(largest);
  }

  struct InPipe {
    std::uint64_t pn = 0;
    Instant arrival{};
  };

  LossDetection sender_;
  ReceivedPacketTracker receiver_;
  CountingVisitor visitor_;
  Instant now_{};
  std::uint64_t next_pn_ = 0;
  std::uint32_t probes_ = 0;
  std::array<SentFrame, 8> frames_{};
  std::array<InPipe, 512> pipe_{};
  std::size_t pipe_head_ = 0;
  std::size_t in_pipe_ = 0;
};

TEST(RecoveryAllocation, TheCounterSeesAllocations) {
  g_allocations = 0;
  g_counting = true;
  // A direct call: a new-expression may legally be optimised away.
  void* block = ::operator new(16);
  g_counting = false;
  ::operator delete(block);
  EXPECT_EQ(g_allocations.load(), 1u);
}

TEST(RecoveryAllocation, SteadyStateTransferAllocatesNothing) {
  Transfer transfer;
  // Warm up: the rings, pools and result buffers reach their working size.
  for (int i = 0; i < 10'000; ++i) transfer.tick();
  const std::size_t acked_before = transfer.acked();
  const std::size_t lost_before = transfer.lost();

  g_allocations = 0;
  g_counting = true;
  for (int i = 0; i < 100'000; ++i) transfer.tick();
  g_counting = false;

  EXPECT_EQ(g_allocations.load(), 0u);
  // The loop did real work: thousands of packets acknowledged, losses found.
  EXPECT_GT(transfer.acked() - acked_before, 5'000u);
  EXPECT_GT(transfer.lost() - lost_before, 60u);
  EXPECT_GT(transfer.frames(), 0u);
}

}  // namespace
}  // namespace varn::quic
