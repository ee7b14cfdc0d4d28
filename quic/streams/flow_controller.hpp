// Flow control: how much data a peer may send us, and how much we may send it.
//
// One pair per stream and one per connection (where the counts are sums over
// all streams).
//
// RecvFlowController: the receive limit we advertise. Data received past it
// is FLOW_CONTROL_ERROR. The limit moves with consumption (bytes the
// application read, or that were discarded): once more than half the window
// has been consumed since the last advertisement an update is due, and the
// new limit is `consumed + window`. Auto-tuning: when two updates come less
// than two round trips apart, the window was too small for the path's
// bandwidth-delay product and doubles, up to `max_window`.
// Invariants: consumed <= received <= limit <= 2^62-1; the limit and the
// window never shrink.
//
// SendFlowController: the peer's limit on what we send. Limits that do not
// increase are ignored. When we have data but no credit, a blocked frame
// (DATA_BLOCKED / STREAM_DATA_BLOCKED) is due, once per limit; it is due again
// only if it was lost while we are still blocked at that limit.
// Invariant: used <= limit.
#pragma once

#include <cstdint>
#include <optional>

#include "quic/time.hpp"
#include "quic/transport_error.hpp"
#include "runtime/result.hpp"

namespace varn::quic {

class RecvFlowController {
 public:
  // Advertises `window` bytes at first (limit = window).
  RecvFlowController(std::uint64_t window, std::uint64_t max_window);

  std::uint64_t limit() const { return limit_; }
  std::uint64_t window() const { return window_; }
  std::uint64_t max_window() const { return max_window_; }
  std::uint64_t received() const { return received_; }
  std::uint64_t consumed() const { return consumed_; }

  // `bytes` more of flow-control credit were used (new highest offsets).
  // FLOW_CONTROL_ERROR, naming `frame_type`, when that passes the limit;
  // nothing changes then.
  Result<void, TransportError> on_received(std::uint64_t bytes, std::uint64_t frame_type);
  // `bytes` more were read or discarded. Precondition: consumed + bytes <= received.
  void on_consumed(std::uint64_t bytes);

  // More than half of the window has been consumed since the limit was set.
  bool update_due() const;
  // Raises the limit to consumed + window (auto-tuning the window first, see
  // above) and returns it. `now` is the time the update is sent, `rtt` the
  // smoothed round-trip time (zero: unknown, no tuning).
  std::uint64_t advance(Instant now, Duration rtt);
  // Grows the window to at least `window` (bounded by max_window); a
  // connection keeps its window ahead of its largest stream window this way.
  void ensure_window(std::uint64_t window);

 private:
  std::uint64_t window_;
  std::uint64_t max_window_;
  std::uint64_t limit_;
  std::uint64_t received_ = 0;
  std::uint64_t consumed_ = 0;
  std::optional<Instant> last_update_;
};

class SendFlowController {
 public:
  explicit SendFlowController(std::uint64_t limit = 0) : limit_(limit) {}

  std::uint64_t limit() const { return limit_; }
  std::uint64_t used() const { return used_; }
  std::uint64_t available() const { return limit_ - used_; }

  // A new limit from the peer; returns whether it raised the limit.
  bool raise_limit(std::uint64_t limit);
  // `bytes` of new data went out. Precondition: bytes <= available().
  void on_sent(std::uint64_t bytes) { used_ += bytes; }

  // The sender has data it cannot send for lack of credit.
  void on_blocked();
  // A blocked frame is due (and still true).
  bool blocked_frame_due() const { return blocked_due_ && available() == 0; }
  // Marks the blocked frame sent; returns the limit it reports.
  std::uint64_t take_blocked_frame();
  // A blocked frame reporting `limit` was lost.
  void on_blocked_frame_lost(std::uint64_t limit);

 private:
  std::uint64_t limit_;
  std::uint64_t used_ = 0;
  std::optional<std::uint64_t> reported_;  // limit of the last blocked frame sent
  bool blocked_due_ = false;
};

}  // namespace varn::quic
