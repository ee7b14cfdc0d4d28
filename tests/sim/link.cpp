/*
 * Simulates one direction of a network path on the shared event loop. Each datagram sent runs
 * through a fixed pipeline: size limit, queue limit, ECN marking, serialization at the link rate,
 * random loss, then delay with jitter, reordering and duplication. The surviving copies are
 * scheduled to arrive and are handed to the deliver callback. The send queue is tracked as finish
 * times that are removed lazily as the clock passes them. Every random choice comes from the
 * link's own Rng, drawn in a fixed order, so runs stay reproducible.
 */
#include "tests/sim/link.hpp"

#include <utility>

namespace varn::sim {

Link::Link(EventLoop& loop, Rng rng, LinkConfig config, Deliver deliver)
    : loop_(loop), rng_(rng), config_(std::move(config)), deliver_(std::move(deliver)) {}

// A rate of 0 means the link sends instantly. Otherwise the time is rounded up to the next
// nanosecond. For example, 1200 bytes at 1,000,000 bps take 9,600,000 ns.
Duration Link::serialization_time(std::size_t bytes) const {
  if (config_.rate_bps == 0) return Duration::zero();
  // bytes * 8e9 stays below 2^64 for any datagram (< 2^31 bytes).
  const std::uint64_t bits_ns = static_cast<std::uint64_t>(bytes) * 8ULL * 1'000'000'000ULL;
  return Duration::nanoseconds(static_cast<std::int64_t>((bits_ns + config_.rate_bps - 1) / config_.rate_bps));
}

// Entries are in order of finish time, because each one starts no earlier than the one before it
// finishes. Popping from the front while entries are done is therefore enough.
void Link::drain_queue() {
  while (!queue_.empty() && queue_.front().done <= loop_.now()) {
    queue_bytes_ -= queue_.front().size;
    queue_.pop_front();
  }
}

std::size_t Link::queued_bytes() {
  drain_queue();
  return queue_bytes_;
}

// The plain loss draw is always made. With burst loss, the link first moves between its good and
// bad states, then draws a loss at the rate for its current state. Either draw can drop the
// datagram.
bool Link::lose_one() {
  bool lost = rng_.bernoulli(config_.loss);
  if (config_.burst_loss) {
    const GilbertElliott& ge = *config_.burst_loss;
    burst_bad_ = burst_bad_ ? !rng_.bernoulli(ge.bad_to_good) : rng_.bernoulli(ge.good_to_bad);
    if (rng_.bernoulli(burst_bad_ ? ge.loss_in_bad : ge.loss_in_good)) lost = true;
  }
  return lost;
}

void Link::schedule_arrival(Instant at, Datagram d) {
  ++stats_.in_flight;
  // The datagram is moved into the action, so a duplicate needs its own copy made beforehand.
  loop_.schedule_at(at, [this, d = std::move(d)]() mutable {
    --stats_.in_flight;
    ++stats_.delivered;
    stats_.bytes_delivered += d.payload.size();
    deliver_(std::move(d));
  });
}

void Link::transmit(Datagram d) {
  ++stats_.sent;
  const std::size_t size = d.payload.size();
  if (config_.max_datagram_size != 0 && size > config_.max_datagram_size) {
    ++stats_.dropped_too_big;
    return;
  }
  drain_queue();
  // The limit counts bytes still being sent, after finished entries have been removed. A datagram
  // that would go over the limit is dropped whole.
  if (config_.queue_limit_bytes != 0 && queue_bytes_ + size > config_.queue_limit_bytes) {
    ++stats_.dropped_queue;
    return;
  }
  // The mark depends on the queue before this datagram joins it. Only datagrams that declare ECT
  // can be marked, and Not-ECT ones pass through unmarked.
  if (config_.ce_threshold_bytes != 0 && queue_bytes_ >= config_.ce_threshold_bytes &&
      (d.ecn == Ecn::Ect0 || d.ecn == Ecn::Ect1)) {
    d.ecn = Ecn::Ce;
    ++stats_.ce_marked;
  }
  // Datagrams are sent one after another, so each starts when the link is free or at the current
  // time, whichever is later.
  const Instant start = busy_until_ > loop_.now() ? busy_until_ : loop_.now();
  const Instant done = start + serialization_time(size);
  busy_until_ = done;
  // With a zero rate a datagram is done at once and never enters the queue.
  if (done > loop_.now()) {
    queue_.push_back({done, size});
    queue_bytes_ += size;
  }

  // Loss is decided after queueing, so a lost datagram still uses link time and queue space.
  if (lose_one()) {
    ++stats_.dropped_loss;
    return;
  }

  Instant arrival = done + config_.delay;
  if (config_.jitter > Duration::zero()) {
    // Jitter adds a uniform delay from 0 to jitter inclusive. Arrival is then clamped so jitter
    // alone never lets a datagram overtake the one before it.
    arrival += Duration::nanoseconds(
        static_cast<std::int64_t>(rng_.uniform(static_cast<std::uint64_t>(config_.jitter.count_nanoseconds()) + 1)));
    if (arrival < last_arrival_) arrival = last_arrival_;
  }
  // This is recorded before any reorder delay is added, so a reordered datagram does not hold back
  // the ones after it.
  last_arrival_ = arrival;
  if (rng_.bernoulli(config_.reorder)) {
    arrival += config_.reorder_delay;
    ++stats_.reordered;
  }
  if (rng_.bernoulli(config_.duplicate)) {
    ++stats_.duplicated;
    Datagram copy = d;
    // Both copies arrive at the same time. The copy was scheduled later, so it is delivered
    // second.
    schedule_arrival(arrival, std::move(d));
    schedule_arrival(arrival, std::move(copy));
    return;
  }
  schedule_arrival(arrival, std::move(d));
}

}  // namespace varn::sim
