/*
 * Keeps one relay client per numbered slot, each slot with a freshly generated key, and grows the
 * fleet by running a bounded number of dial workers on the caller's executor. The workers share
 * one Growth record: they claim slot indices from its atomic counter and add to its counts and
 * first error, and grow_to copies these into the tally after joining every worker. A nearest-rank
 * percentile helper follows.
 */
#include "tools/relay-load/client_fleet.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "runtime/task_set.hpp"

namespace varn::relay_load {

namespace asio = boost::asio;

// Lives on grow_to's coroutine frame; the workers hold references to it, so grow_to joins them all
// before it returns.
struct ClientFleet::Growth {
  Growth(std::size_t first, std::size_t last, Duration timeout, Instant until)
      : end(last), dial_timeout(timeout), deadline(until), next(first) {}

  std::size_t end;
  Duration dial_timeout;
  Instant deadline;
  // Each fetch_add hands out a distinct index, so no two workers dial the same slot.
  std::atomic<std::size_t> next;
  std::atomic<std::size_t> connected{0};
  std::atomic<std::size_t> failed{0};
  std::atomic<std::size_t> skipped{0};
  std::mutex error_mutex;
  std::string first_error;

  void note_failure(std::string text) {
    failed.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(error_mutex);
    if (first_error.empty()) first_error = std::move(text);
  }
};

ClientFleet::ClientFleet(RelayUrl url, DnsResolver resolver, std::size_t capacity)
    : url_(std::move(url)), resolver_(std::move(resolver)), capacity_(capacity) {
  // After reserving, the pushes below never reallocate, so slot references stay valid.
  slots_.reserve(capacity);
  for (std::size_t i = 0; i < capacity; ++i) {
    slots_.push_back(FleetSlot{SecretKey::generate(), std::nullopt});
  }
}

std::size_t ClientFleet::connected() const {
  return static_cast<std::size_t>(
      std::count_if(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(size_),
                    [](const FleetSlot& slot) { return slot.client.has_value(); }));
}

asio::awaitable<void> ClientFleet::dial_worker(Growth& growth) {
  for (;;) {
    const std::size_t index = growth.next.fetch_add(1, std::memory_order_relaxed);
    if (index >= growth.end) co_return;
    // Past the deadline the worker keeps claiming indices and counts each as skipped, so every
    // slot in the range ends up counted.
    if (Clock::now() >= growth.deadline) {
      growth.skipped.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    const relay::RelayClientBuilder builder(url_, slots_[index].key, resolver_);
    auto dial = relay::connect(builder);
    auto bounded = co_await timeout(growth.dial_timeout, std::move(dial));
    // An empty outer result means the timeout fired; an error inside it means the connect itself
    // failed.
    if (!bounded) {
      growth.note_failure("no connection within the dial timeout");
    } else if (!*bounded) {
      growth.note_failure(bounded->error().alternate());
    } else {
      slots_[index].client.emplace(std::move(**bounded));
      growth.connected.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

asio::awaitable<GrowthTally> ClientFleet::grow_to(std::size_t target, std::size_t parallel,
                                                  Duration dial_timeout, Instant deadline) {
  const Instant start = Clock::now();
  Growth growth(size_, std::min(target, capacity_), dial_timeout, deadline);
  if (growth.end > size_) {
    const auto executor = co_await asio::this_coro::executor;
    // Example: parallel 0 with 10 slots gives 1 worker; parallel 64 with 10 slots gives 10.
    const std::size_t workers = std::min(std::max<std::size_t>(parallel, 1), growth.end - size_);
    TaskSet<void> tasks;
    for (std::size_t i = 0; i < workers; ++i) tasks.spawn(executor, dial_worker(growth));
    (void)co_await tasks.join_all();
    // Advances past failed and skipped slots too, so the next growth starts after them.
    size_ = growth.end;
  }
  GrowthTally tally;
  tally.connected = growth.connected.load();
  tally.failed = growth.failed.load();
  tally.skipped = growth.skipped.load();
  tally.first_error = std::move(growth.first_error);
  tally.elapsed = Clock::now() - start;
  co_return tally;
}

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Example: 10 values, p 95 gives rank ceil(9.5) = 10, so values[9]; p 0 gives rank 0, clamped to
  // 1, the smallest.
  const double rank = std::ceil(p / 100.0 * static_cast<double>(values.size()));
  const auto index = static_cast<std::size_t>(std::clamp(rank, 1.0, static_cast<double>(values.size())));
  return values[index - 1];
}

}  // namespace varn::relay_load
