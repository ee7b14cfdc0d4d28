// PathMtuDiscovery: the largest datagram one path carries, found by sending
// padded probes above the current size and watching which of them the peer
// acknowledges (packetization-layer path MTU discovery), and lowered again
// when the path starts to drop large datagrams.
//
//   idle ──probing allowed──► searching ──bounds within granularity──► complete
//                               ▲    ▲                                   │
//                               │    └──── raise interval elapsed ───────┘
//                               └── black hole: current = base ◄── any state
//
// A search keeps two bounds: current(), the largest size known to get
// through, and a ceiling, the smallest size known not to (one past the upper
// bound when the search starts). Its first probe tries the upper bound itself,
// which most paths carry; every later one tries the middle of the bounds. An
// acknowledged probe raises current() to its size at once; a size whose probe
// is lost kMaxProbes times in a row becomes the ceiling. At most one probe is
// in flight. Once ceiling - current() <= granularity the search rests, and it
// starts again upward after the raise interval in case the path has grown.
//
// The upper bound is the smaller of the configured maximum and the peer's
// max_udp_payload_size.
//
// Black holes: when the path's MTU shrinks, every datagram above the new size
// vanishes while smaller ones still arrive. At least kBlackHoleLosses packets
// larger than the base size, lost in at least kBlackHoleBursts separate
// bursts (a burst ends when any packet is acknowledged), with no packet as
// large as the smallest of them acknowledged meanwhile, send current() back
// to the base and start the search over. Both counts matter: on a path that
// loses a third of everything, a window of two packets now and then loses
// three small bursts in a row, but seldom eight packets. Probes take no part
// in this: their losses are expected.
//
// The class reads no clock and sends nothing: the connection asks
// probe_size(now) at each send opportunity and reports what became of the
// probes and of its other packets. Probe sizes, like current(), count the
// whole UDP payload.
//
// Invariants: base <= current() <= upper_bound(); a probe size lies strictly
// between current() and the ceiling; a disabled discovery keeps the initial
// size (lowered only to the peer's limit).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "quic/time.hpp"

namespace varn::quic {

struct PathMtuConfig {
  bool enabled = true;
  // Never gone below; where a black hole sends the size back to.
  std::size_t base = 1200;
  // The size assumed to work before any probe.
  std::size_t initial = 1200;
  // The largest size ever probed, before the peer's limit.
  std::size_t max = 1452;
  // A finished search starts again after this long.
  Duration raise_interval = Duration::seconds(600);
  // A search ends when the bounds are this close.
  std::size_t granularity = 16;
};

class PathMtuDiscovery {
 public:
  enum class State : std::uint8_t { Idle, Searching, Complete };

  static constexpr std::uint32_t kMaxProbes = 3;
  static constexpr std::uint32_t kBlackHoleBursts = 3;
  static constexpr std::uint32_t kBlackHoleLosses = 8;

  explicit PathMtuDiscovery(const PathMtuConfig& config = {});

  // The peer's max_udp_payload_size transport parameter: probes stay at or
  // below it, and a larger current size comes down to it.
  void set_peer_limit(std::uint64_t max_udp_payload_size);
  // The path now leads somewhere else: back to the initial size, idle until
  // probing is allowed again. The peer's limit stays.
  void reset();

  // The size of the probe to send at `now`, if one is due; a call with
  // `now` starts the search (or the next one) when it is time.
  // Preconditions: the handshake is confirmed and the path validated.
  std::optional<std::size_t> probe_size(Instant now);
  void on_probe_sent(std::size_t size);
  void on_probe_acked(std::size_t size, Instant now);
  void on_probe_lost(std::size_t size, Instant now);

  // Any other packet of the path, by its size, for black hole detection.
  void on_packet_acked(std::size_t size);
  void on_packet_lost(std::size_t size, Instant now);

  std::size_t current() const { return current_; }
  std::size_t base() const { return config_.base; }
  std::size_t upper_bound() const { return upper_; }
  State state() const { return state_; }
  bool probe_in_flight() const { return in_flight_.has_value(); }
  // Times a black hole sent the size back to the base.
  std::uint64_t black_holes() const { return black_holes_; }

 private:
  void start_search(Instant now);
  // Picks the next size to probe, or ends the search.
  void next_target(Instant now);

  PathMtuConfig config_;
  std::size_t upper_;
  std::size_t current_;
  State state_ = State::Idle;
  std::size_t ceiling_ = 0;
  std::size_t target_ = 0;
  bool tried_upper_ = false;
  std::uint32_t target_losses_ = 0;
  std::optional<std::size_t> in_flight_;
  Instant next_search_ = Instant::infinite();
  // Black hole detection: loss bursts of large packets so far, whether one
  // is going on, how many large packets they lost and the smallest.
  std::uint32_t bursts_ = 0;
  bool in_burst_ = false;
  std::uint32_t large_lost_ = 0;
  std::size_t smallest_lost_ = 0;
  std::uint64_t black_holes_ = 0;
};

// Small enough to live here, beside the state it keeps.

inline PathMtuDiscovery::PathMtuDiscovery(const PathMtuConfig& config)
    : config_(config),
      upper_(std::max(config.max, config.base)),
      current_(std::clamp(config.initial, config.base, upper_)) {
  // A zero granularity would never let a search end.
  config_.granularity = std::max<std::size_t>(config_.granularity, 1);
}

inline void PathMtuDiscovery::set_peer_limit(std::uint64_t max_udp_payload_size) {
  const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(max_udp_payload_size, config_.max));
  upper_ = std::max(limit, config_.base);
  current_ = std::min(current_, upper_);
  if (in_flight_ && *in_flight_ > upper_) in_flight_.reset();
  // A search under the old bound starts over under the new one.
  state_ = State::Idle;
}

inline void PathMtuDiscovery::reset() {
  current_ = std::clamp(config_.initial, config_.base, upper_);
  state_ = State::Idle;
  ceiling_ = 0;
  target_ = 0;
  tried_upper_ = false;
  target_losses_ = 0;
  in_flight_.reset();
  next_search_ = Instant::infinite();
  bursts_ = 0;
  in_burst_ = false;
  large_lost_ = 0;
  smallest_lost_ = 0;
}

inline std::optional<std::size_t> PathMtuDiscovery::probe_size(Instant now) {
  if (!config_.enabled) return std::nullopt;
  if (state_ == State::Idle || (state_ == State::Complete && now >= next_search_)) start_search(now);
  if (state_ != State::Searching || in_flight_) return std::nullopt;
  return target_;
}

inline void PathMtuDiscovery::on_probe_sent(std::size_t size) { in_flight_ = size; }

inline void PathMtuDiscovery::on_probe_acked(std::size_t size, Instant now) {
  // Whatever the search thinks, this size got through.
  on_packet_acked(size);
  if (in_flight_ && *in_flight_ == size) in_flight_.reset();
  if (!config_.enabled || state_ == State::Idle) return;
  if (size > current_ && size <= upper_) {
    current_ = size;
    // A late acknowledgment of a size given up on: nothing above is known.
    if (ceiling_ <= current_) ceiling_ = upper_ + 1;
  }
  if (state_ == State::Searching && !in_flight_) next_target(now);
}

inline void PathMtuDiscovery::on_probe_lost(std::size_t size, Instant now) {
  if (!in_flight_ || *in_flight_ != size) return;  // from before a reset
  in_flight_.reset();
  // A probe of a size the search has moved away from says nothing.
  if (!config_.enabled || state_ != State::Searching || size != target_) return;
  if (target_ > current_) {
    if (++target_losses_ < kMaxProbes) return;  // the same size again
    ceiling_ = std::min(ceiling_, target_);
  }
  next_target(now);
}

inline void PathMtuDiscovery::on_packet_acked(std::size_t size) {
  in_burst_ = false;
  if (size <= config_.base) return;
  if (smallest_lost_ == 0 || size >= smallest_lost_) {
    // As large as anything lost got through: no black hole.
    bursts_ = 0;
    smallest_lost_ = 0;
    large_lost_ = 0;
  }
}

inline void PathMtuDiscovery::on_packet_lost(std::size_t size, Instant now) {
  if (!config_.enabled || current_ <= config_.base || size <= config_.base) return;
  smallest_lost_ = smallest_lost_ == 0 ? size : std::min(smallest_lost_, size);
  ++large_lost_;
  if (!in_burst_) {
    in_burst_ = true;
    ++bursts_;
  }
  if (bursts_ < kBlackHoleBursts || large_lost_ < kBlackHoleLosses) return;
  ++black_holes_;
  current_ = config_.base;
  bursts_ = 0;
  in_burst_ = false;
  smallest_lost_ = 0;
  large_lost_ = 0;
  start_search(now);
}

inline void PathMtuDiscovery::start_search(Instant now) {
  state_ = State::Searching;
  ceiling_ = upper_ + 1;
  tried_upper_ = false;
  target_losses_ = 0;
  next_target(now);
}

inline void PathMtuDiscovery::next_target(Instant now) {
  if (ceiling_ - current_ <= config_.granularity) {
    state_ = State::Complete;
    next_search_ = now + config_.raise_interval;
    return;
  }
  // Most paths carry the upper bound: try it first, then halve the gap.
  const std::size_t next = tried_upper_ ? current_ + (ceiling_ - current_) / 2 : ceiling_ - 1;
  tried_upper_ = true;
  if (next != target_) target_losses_ = 0;
  target_ = next;
  state_ = State::Searching;
}

}  // namespace varn::quic
