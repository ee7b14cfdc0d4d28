/*
 * Implements the header's state machine through three flags: `changed_` marks new information,
 * `in_flight_` blocks polling, and `retry_at_` holds the next deadline set by `finished`.
 */
#include "varn/src/address_lookup/pkarr/publish_schedule.hpp"

#include <utility>

namespace varn::address_lookup {

void PublishSchedule::set_info(EndpointInfo info) {
  info_ = std::move(info);
  changed_ = true;
}

std::optional<PublishSchedule::Publication> PublishSchedule::poll(Instant now) {
  // New information set while a publication is in flight waits here until `finished` clears the
  // flag.
  if (in_flight_ || !info_) return std::nullopt;
  Reason reason;
  if (changed_) {
    reason = Reason::InfoChanged;
  } else if (retry_at_ && now >= *retry_at_) {
    reason = Reason::IntervalElapsed;
  } else {
    return std::nullopt;
  }
  changed_ = false;
  in_flight_ = true;
  return Publication{*info_, reason};
}

Duration PublishSchedule::finished(bool succeeded, Instant now) {
  in_flight_ = false;
  Duration wait = republish_interval_;
  if (succeeded) {
    failed_attempts_ = 0;
  } else {
    ++failed_attempts_;
    // For example, the third failure in a row waits 3 × 1 s = 3 s.
    wait = std::chrono::duration_cast<Duration>(kRetryStep * failed_attempts_);
  }
  retry_at_ = now + wait;
  return wait;
}

std::optional<Instant> PublishSchedule::next_deadline() const {
  if (in_flight_ || !info_) return std::nullopt;
  // `Instant::min()` is before any `now`, so the publication is due at once.
  if (changed_) return Instant::min();
  return retry_at_;
}

}  // namespace varn::address_lookup
