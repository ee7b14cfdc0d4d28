/*
 * Implements the ping timing. `new_ping` stores random data with a deadline derived from the last
 * round trip, `pong_received` clears it on a matching answer, and `timeout` sleeps until the
 * deadline read at its call.
 */
#include "varn-relay/src/ping_tracker.hpp"

#include <algorithm>

#include "runtime/trace.hpp"
#include "varn-base/src/hex.hpp"
#include "varn-base/src/random.hpp"

namespace varn::relay {

namespace {
constexpr std::string_view kPingTrackerTarget = "varn_relay::ping_tracker";
}  // namespace

PingTracker::Data PingTracker::new_ping(Instant now) {
  Data data;
  random_fill(data);
  VARN_DEBUG(kPingTrackerTarget, "Sending ping to relay server.", {"data", hex::encode(data)});
  Duration timeout = default_timeout_;
  if (last_rtt_) {
    // With the 5 s default, a 100 ms round trip gives 300 ms raised to 500 ms, and a 4 s one gives
    // 12 s cut to 5 s. The lower bound drops to the default when that is under 500 ms, so the
    // bounds stay ordered.
    timeout = std::clamp<Duration>(*last_rtt_ * 3, std::min(kMinTimeout, default_timeout_),
                                   default_timeout_);
  }
  pending_ = Pending{data, now, now + timeout};
  return data;
}

bool PingTracker::pong_received(const Data& data, Instant now) {
  // A pong with no ping pending or with other data changes nothing.
  if (!pending_ || pending_->data != data) return false;
  const Duration rtt = now - pending_->sent_at;
  VARN_DEBUG(kPingTrackerTarget, "Pong received from relay server", {"latency", rtt});
  last_rtt_ = rtt;
  pending_.reset();
  return true;
}

std::optional<Instant> PingTracker::deadline() const {
  if (!pending_) return std::nullopt;
  return pending_->deadline;
}

boost::asio::awaitable<void> PingTracker::timeout() const {
  const auto deadline = this->deadline();
  if (!deadline) {
    for (;;) co_await sleep(std::chrono::hours(24));
  }
  co_await sleep_until(*deadline);
  VARN_DEBUG(kPingTrackerTarget, "Ping timeout.");
}

}  // namespace varn::relay
