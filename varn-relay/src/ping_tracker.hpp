// PingTracker: times the keep-alive pings of one relay connection.
//
// At most one ping is pending: a new ping replaces the one before it. Its
// deadline is three times the last measured round trip, clamped to
// [kMinTimeout, default timeout], or the default timeout while no round trip
// has been measured. A pong counts only when its data equals the pending
// ping's; it clears the ping and becomes the last round trip. The tracker
// belongs to the owner of one connection and starts afresh with the next.
//
// Times are passed in (defaulting to now) so the rules can be checked without
// waiting; `timeout()` is the one operation that waits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runtime/time.hpp"

namespace varn::relay {

class PingTracker {
 public:
  using Data = std::array<std::uint8_t, 8>;

  static constexpr Duration kDefaultTimeout = std::chrono::seconds(5);
  static constexpr Duration kMinTimeout = std::chrono::milliseconds(500);

  explicit PingTracker(Duration default_timeout = kDefaultTimeout)
      : default_timeout_(default_timeout) {}

  // Eight random bytes to send in a `Ping`, now pending.
  Data new_ping(Instant now = Clock::now());

  // Whether `data` answers the pending ping; if so the ping is cleared and
  // its round trip kept.
  bool pong_received(const Data& data, Instant now = Clock::now());

  // The pending ping's deadline; none while no ping is pending.
  std::optional<Instant> deadline() const;

  // Completes when the deadline of the ping pending at the call passes
  // (logging "Ping timeout."); never completes when none is pending. Made
  // for a select whose branches are built anew after every change.
  boost::asio::awaitable<void> timeout() const;

  std::optional<Duration> last_rtt() const { return last_rtt_; }
  Duration default_timeout() const { return default_timeout_; }

 private:
  struct Pending {
    Data data;
    Instant sent_at;
    Instant deadline;
  };

  Duration default_timeout_;
  std::optional<Duration> last_rtt_;
  std::optional<Pending> pending_;
};

}  // namespace varn::relay
