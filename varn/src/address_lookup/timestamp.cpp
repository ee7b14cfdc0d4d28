/*
 * Hands out strictly increasing microsecond timestamps. timestamp_now reads the system clock and
 * passes it, with a function-local atomic, to next_timestamp, which commits the result with a
 * compare-and-swap loop.
 */
#include "varn/src/address_lookup/timestamp.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace varn::address_lookup {

std::uint64_t next_timestamp(std::atomic<std::uint64_t>& last, std::uint64_t clock_micros) {
  std::uint64_t previous = last.load(std::memory_order_relaxed);
  for (;;) {
    // With previous at 1000, a clock of 1500 gives 1500, and a clock of 1000 or 900 gives 1001.
    const std::uint64_t next = clock_micros > previous ? clock_micros : previous + 1;
    // A failed exchange reloads previous with the value another thread committed, so the next pass
    // recomputes from it; the weak form may also fail spuriously.
    if (last.compare_exchange_weak(previous, next, std::memory_order_relaxed)) return next;
  }
}

std::uint64_t system_time_micros() {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // A negative count cannot be held in the unsigned result.
  if (since_epoch.count() < 0) {
    std::fputs("system time before UNIX epoch\n", stderr);
    std::abort();
  }
  return static_cast<std::uint64_t>(since_epoch.count());
}

std::uint64_t timestamp_now() {
  static std::atomic<std::uint64_t> last{0};
  return next_timestamp(last, system_time_micros());
}

}  // namespace varn::address_lookup
