// PublishSchedule: when a pkarr publisher publishes, without any clock or
// I/O of its own (the publishing task feeds it the time).
//
// The task tells it about new information (`set_info`), starts the
// publication that `poll(now)` hands out and reports how it ended
// (`finished`). Rules:
//
//   - new information is due at once, unless a publication is in flight:
//     then it is due as soon as that one has finished;
//   - a success makes the same information due again `republish_interval`
//     later and clears the count of failed attempts;
//   - the k-th failure in a row makes it due again k seconds later (1 s,
//     2 s, 3 s, ..., without bound);
//   - nothing is due before the first information, nor while a publication
//     is in flight.
//
//   idle ──set_info──▶ due ──poll──▶ in flight ──finished──▶ waiting
//                       ▲                                     │
//                       └──── deadline reached or set_info ───┘
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "runtime/time.hpp"
#include "varn-base/src/endpoint_info/endpoint_info.hpp"

namespace varn::address_lookup {

class PublishSchedule {
 public:
  // Why a publication is due.
  enum class Reason { InfoChanged, IntervalElapsed };

  struct Publication {
    EndpointInfo info;
    Reason reason;
  };

  // The added wait after each further failure in a row.
  static constexpr std::chrono::seconds kRetryStep{1};

  explicit PublishSchedule(Duration republish_interval) : republish_interval_(republish_interval) {}

  // Information to publish from now on.
  void set_info(EndpointInfo info);

  // The publication to start at `now`, if one is due; it is then in flight.
  std::optional<Publication> poll(Instant now);

  // The in-flight publication ended at `now`. Yields the wait until the
  // next attempt.
  Duration finished(bool succeeded, Instant now);

  // When `poll` will next hand something out without new information;
  // nullopt while a publication is in flight or nothing was ever set. An
  // instant at or before now means at once.
  std::optional<Instant> next_deadline() const;

  bool in_flight() const { return in_flight_; }
  std::uint32_t failed_attempts() const { return failed_attempts_; }

 private:
  Duration republish_interval_;
  std::optional<EndpointInfo> info_;
  bool changed_ = false;
  bool in_flight_ = false;
  std::optional<Instant> retry_at_;
  std::uint32_t failed_attempts_ = 0;
};

}  // namespace varn::address_lookup
