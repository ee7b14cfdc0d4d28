// NewReno: the window halves on a congestion event and grows by one datagram
// per window of acknowledged bytes in congestion avoidance.
//
// Growth counts acknowledged bytes and adds a whole datagram each time they
// reach the window, so an integer window grows by exactly one datagram per
// window acknowledged whatever the packet sizes.
//
// Invariant: the acknowledged-byte counter stays below the window.
#pragma once

#include <cstdint>
#include <string_view>

#include "quic/recovery/congestion_controller.hpp"

namespace varn::quic {

class NewReno final : public CongestionController {
 public:
  explicit NewReno(std::size_t max_datagram_size = kInitialMaxDatagramSize)
      : CongestionController(max_datagram_size) {}

  std::string_view name() const override { return "newreno"; }

 private:
  void grow_in_congestion_avoidance(const SentPacketInfo& packet, Instant now,
                                    const RttEstimator& rtt) override;
  void reduce_window(Instant now) override;
  void on_window_collapsed() override { bytes_acked_ = 0; }
  void on_reset() override { bytes_acked_ = 0; }

  std::uint64_t bytes_acked_ = 0;
};

}  // namespace varn::quic
