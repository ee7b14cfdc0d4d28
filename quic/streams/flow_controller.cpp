/*
 * Provides flow control for both directions. RecvFlowController checks received bytes against
 * limit_ and counts consumed bytes; advance raises limit_ to consumed plus window, doubling the
 * window up to max_window when updates come less than two RTTs apart. SendFlowController keeps the
 * peer's limit and decides when a BLOCKED frame is due, with reported_ holding the limit last
 * announced.
 */
#include "quic/streams/flow_controller.hpp"

#include <algorithm>

#include "quic/varint.hpp"

namespace varn::quic {

namespace {

// Caps at kVarintMax without overflow. For example, consumed kVarintMax - 10 with window 100 gives
// kVarintMax.
std::uint64_t saturating_limit(std::uint64_t consumed, std::uint64_t window) {
  return window > kVarintMax - consumed ? kVarintMax : consumed + window;
}

}  // namespace

RecvFlowController::RecvFlowController(std::uint64_t window, std::uint64_t max_window)
    : window_(std::min(window, kVarintMax)),
      max_window_(std::clamp(max_window, window_, kVarintMax)),
      limit_(window_) {}

Result<void, TransportError> RecvFlowController::on_received(std::uint64_t bytes,
                                                             std::uint64_t frame_type) {
  // Comparing against limit_ - received_ avoids overflowing the sum and keeps received_ at or
  // below limit_.
  if (bytes > limit_ - received_) {
    return TransportError(TransportErrorCode::FlowControlError,
                          "data beyond the flow control limit", frame_type);
  }
  received_ += bytes;
  return {};
}

void RecvFlowController::on_consumed(std::uint64_t bytes) {
  consumed_ = std::min(consumed_ + bytes, received_);
}

bool RecvFlowController::update_due() const {
  // Due once the credit left falls below half the window, rounded up. With a window of 100, that
  // is when fewer than 50 bytes remain.
  return limit_ < kVarintMax && limit_ - consumed_ < window_ - window_ / 2;
}

std::uint64_t RecvFlowController::advance(Instant now, Duration rtt) {
  if (last_update_ && rtt > Duration::zero() && now - *last_update_ < rtt * 2) {
    // The half check keeps window_ * 2 from overflowing and caps the window at max_window_.
    window_ = std::min(window_ > max_window_ / 2 ? max_window_ : window_ * 2, max_window_);
  }
  last_update_ = now;
  // limit_ never moves down.
  limit_ = std::max(limit_, saturating_limit(consumed_, window_));
  return limit_;
}

void RecvFlowController::ensure_window(std::uint64_t window) {
  window_ = std::max(window_, std::min(window, max_window_));
}

bool SendFlowController::raise_limit(std::uint64_t limit) {
  if (limit <= limit_) return false;
  limit_ = limit;
  blocked_due_ = false;
  return true;
}

void SendFlowController::on_blocked() {
  // Flags at most one BLOCKED frame per limit, because take_blocked_frame records that limit in
  // reported_.
  if (available() == 0 && reported_ != limit_) blocked_due_ = true;
}

std::uint64_t SendFlowController::take_blocked_frame() {
  blocked_due_ = false;
  reported_ = limit_;
  return limit_;
}

void SendFlowController::on_blocked_frame_lost(std::uint64_t limit) {
  // Resent only if the lost frame carried the current limit and sending is still blocked.
  if (limit == limit_ && available() == 0) blocked_due_ = true;
}

}  // namespace varn::quic
