/*
 * Computes the randomised waits used by staggered lookups and gives names for the kinds of
 * staggered errors. All waits are done in unsigned 64-bit arithmetic that saturates at the maximum
 * value instead of wrapping.
 */
#include "varn-dns/src/stagger.hpp"

#include <algorithm>
#include <limits>

#include "varn-base/src/random.hpp"

namespace varn {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // Returns kMax when a × b would overflow. The b != 0 test keeps kMax / b from dividing by zero.
  return (b != 0 && a > kMax / b) ? kMax : a * b;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMax - b ? kMax : a + b;
}

}  // namespace

std::uint64_t jitter_delay(std::uint64_t delay_ms, std::uint64_t random) {
  if (delay_ms == 0) return 0;
  // The range is 40 % of the delay. For d = 1000 the range is 400, half is 200 and low is 800, so
  // the wait is 800 + random % 400, anywhere from 800 to 1199. For d = 3 the range is 1, so the
  // wait is always 3.
  const std::uint64_t range = saturating_mul(delay_ms, 40) / 100;
  // For d = 1 or 2, the range d × 40 / 100 rounds down to 0. Returning here also keeps random %
  // range from dividing by zero.
  if (range == 0) return delay_ms;
  const std::uint64_t half = range / 2;
  const std::uint64_t low = delay_ms > half ? delay_ms - half : 0;
  return saturating_add(low, random % range);
}

std::chrono::milliseconds jittered(std::chrono::milliseconds delay) {
  // Zero and negative counts return here, before the cast to unsigned would turn a negative count
  // into a huge delay.
  if (delay.count() <= 0) return std::chrono::milliseconds(0);
  const auto wait = jitter_delay(static_cast<std::uint64_t>(delay.count()), random_u64());
  // Longer waits are forever in practice, and would overflow a deadline.
  constexpr auto kLongest = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::hours(24 * 365)).count());
  // The cap of one year also keeps the unsigned wait within the signed rep of milliseconds.
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(wait, kLongest)));
}

std::string_view staggered_error_kind_name(StaggeredErrorKind kind) {
  switch (kind) {
    case StaggeredErrorKind::NoCallsSucceeded: return "NoCallsSucceeded";
  }
  // Reached only by a value outside the enumerators that the switch lists.
  return "?";
}

}  // namespace varn
