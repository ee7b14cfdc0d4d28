// One direction of a simulated network link.
//
// A datagram handed to `transmit` goes through these stages, in order:
//   1. size check: larger than `max_datagram_size` -> dropped (TooBig);
//   2. queue: if the bytes waiting or being serialized plus this datagram
//      exceed `queue_limit_bytes` -> dropped (QueueFull, tail drop); at or
//      above `ce_threshold_bytes` an ECN-capable datagram is marked CE;
//   3. serialization: starts when the previous datagram finished, takes
//      size * 8 / rate seconds (rounded up to the nanosecond);
//   4. loss: Bernoulli `loss`, then the Gilbert-Elliott burst model -> dropped
//      (Lost) after using its share of the rate, as on a real wire;
//   5. propagation: `delay` plus a uniform draw in [0, jitter]; jitter never
//      lets a datagram overtake the one before it;
//   6. reordering: with probability `reorder`, `reorder_delay` more, which
//      lets later datagrams overtake it;
//   7. duplication: with probability `duplicate`, a second copy arrives just
//      after the first.
// Arrival calls the deliver callback from the event loop. Changing the config
// affects datagrams transmitted afterwards; those in flight keep their times.
// All randomness comes from the link's own `Rng`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "tests/sim/datagram.hpp"
#include "tests/sim/event_loop.hpp"
#include "tests/sim/rng.hpp"

namespace varn::sim {

// Two-state burst loss: each datagram first moves the chain (Good -> Bad with
// `good_to_bad`, Bad -> Good with `bad_to_good`), then is lost with the loss
// probability of the state it is in.
struct GilbertElliott {
  double good_to_bad = 0.0;
  double bad_to_good = 1.0;
  double loss_in_good = 0.0;
  double loss_in_bad = 1.0;
};

struct LinkConfig {
  Duration delay = Duration::zero();
  Duration jitter = Duration::zero();
  std::uint64_t rate_bps = 0;          // 0: no serialization delay
  std::size_t queue_limit_bytes = 0;   // 0: unbounded
  std::size_t ce_threshold_bytes = 0;  // 0: never mark CE
  std::size_t max_datagram_size = 0;   // 0: any size
  double loss = 0.0;
  std::optional<GilbertElliott> burst_loss;
  double reorder = 0.0;
  Duration reorder_delay = Duration::zero();
  double duplicate = 0.0;
};

struct LinkStats {
  std::uint64_t sent = 0;  // datagrams handed to transmit
  std::uint64_t delivered = 0;  // arrivals, duplicates included
  std::uint64_t bytes_delivered = 0;
  std::uint64_t dropped_too_big = 0;
  std::uint64_t dropped_queue = 0;
  std::uint64_t dropped_loss = 0;
  std::uint64_t reordered = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t ce_marked = 0;
  std::uint64_t in_flight = 0;  // scheduled arrivals not yet delivered
};

class Link {
 public:
  using Deliver = std::function<void(Datagram)>;

  Link(EventLoop& loop, Rng rng, LinkConfig config, Deliver deliver);
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  void transmit(Datagram d);

  const LinkConfig& config() const { return config_; }
  void set_config(const LinkConfig& config) { config_ = config; }
  const LinkStats& stats() const { return stats_; }
  // Bytes waiting or being serialized at the current time.
  std::size_t queued_bytes();
  // How long `bytes` take to serialize at the configured rate.
  Duration serialization_time(std::size_t bytes) const;

 private:
  struct Queued {
    Instant done;
    std::size_t size;
  };
  void drain_queue();
  bool lose_one();
  void schedule_arrival(Instant at, Datagram d);

  EventLoop& loop_;
  Rng rng_;
  LinkConfig config_;
  Deliver deliver_;
  LinkStats stats_;
  std::deque<Queued> queue_;
  std::size_t queue_bytes_ = 0;
  Instant busy_until_;
  Instant last_arrival_;
  bool burst_bad_ = false;
};

}  // namespace varn::sim
