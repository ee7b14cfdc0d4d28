// EcnValidator: whether a path may use ECN, decided from what the peer's ACK
// frames say about the packets sent marked ECT(0).
//
//   Testing --10 marked packets sent, or 3 PTOs--> Unknown --a valid ACK that
//      |                                              |     newly acknowledges
//      |                                              |     marked packets--> Capable
//      +--------------- invalid counts, or every marked packet lost ----------> Failed
//                                                     (Capable --invalid counts--> Failed)
//
// Packets are marked while Testing or Capable. An ACK frame's counts are
// checked against the last accepted counts of the same packet number space
// (kept by that space's SentPacketTracker): newly acknowledged ECT(0) packets
// must show up as ECT(0) or CE increases, likewise for ECT(1); no count may
// exceed the packets sent with that codepoint, or go down; and counts must be
// present at all once marked packets are acknowledged. A frame that does not
// raise the largest acknowledged number (possibly reordered) never fails
// validation. A rise in the CE count of an accepted frame is a congestion
// signal.
//
// Invariant: Failed is final until restart() (a new path).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "quic/frame.hpp"
#include "quic/recovery/ecn_codepoint.hpp"
#include "quic/time.hpp"

namespace varn::quic {

enum class EcnState : std::uint8_t { Testing, Unknown, Capable, Failed };

std::string_view to_string(EcnState state);

// What one ACK frame brought for one packet number space.
struct EcnAckInput {
  // Newly acknowledged packets by the codepoint they were sent with.
  std::uint64_t newly_acked_ect0 = 0;
  std::uint64_t newly_acked_ect1 = 0;
  bool largest_acked_increased = false;
  // The frame's ECN counts; nullopt for an ACK frame without them.
  std::optional<EcnCounts> reported;
};

class EcnValidator {
 public:
  static constexpr std::uint64_t kTestingPackets = 10;
  static constexpr std::int64_t kTestingPtos = 3;

  // `enabled` false: Failed from the start, nothing is ever marked.
  explicit EcnValidator(bool enabled = true);

  EcnState state() const { return state_; }
  // The codepoint to mark the next packet with.
  EcnCodepoint codepoint() const;

  // A packet went out with `marked`. `pto` is the path's current probe
  // timeout, which bounds the testing period.
  void on_packet_sent(EcnCodepoint marked, Instant now, Duration pto);
  // Checks an ACK frame. `sent` are the space's packets sent per codepoint,
  // `accepted` the space's last accepted counts, updated when this frame's
  // pass. Returns true when the CE count rose: a congestion event.
  bool on_ack(const EcnAckInput& ack, const EcnCounts& sent, EcnCounts& accepted);
  // Marked packets were declared lost.
  void on_marked_lost(std::uint64_t count);
  // Starts testing again, for a new path.
  void restart();

 private:
  void fail() { state_ = EcnState::Failed; }

  bool enabled_;
  EcnState state_;
  std::uint64_t testing_sent_ = 0;
  std::optional<Instant> testing_started_;
  std::uint64_t marked_sent_ = 0;
  std::uint64_t marked_acked_ = 0;
  std::uint64_t marked_lost_ = 0;
};

}  // namespace varn::quic
