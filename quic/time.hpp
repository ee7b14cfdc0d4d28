// Time as the QUIC core sees it: instants and durations with nanosecond
// resolution, handed in by the caller.
//
// The core never reads a clock. Every call that depends on time takes the
// current `Instant` from its driver, whose epoch is arbitrary but fixed for
// the life of the core (a monotonic clock reading, or zero in a simulator).
//
// Invariants: both types hold a signed 64-bit nanosecond count (about 292
// years either way). `Instant::infinite()` and `Duration::infinite()` are
// absorbing: adding or subtracting a finite duration leaves them unchanged,
// and every other sum or difference saturates instead of overflowing, so a
// deadline computed from an infinite timeout stays "never".
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <limits>

namespace varn::quic {

namespace detail {

constexpr std::int64_t kNanosMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kNanosMin = std::numeric_limits<std::int64_t>::min();

constexpr std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kNanosMax : kNanosMin;
  return out;
}

constexpr std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kNanosMax : kNanosMin;
  return out;
}

constexpr std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return (a < 0) == (b < 0) ? kNanosMax : kNanosMin;
  return out;
}

}  // namespace detail

class Duration {
 public:
  constexpr Duration() = default;

  static constexpr Duration nanoseconds(std::int64_t n) { return Duration(n); }
  static constexpr Duration microseconds(std::int64_t n) {
    return Duration(detail::saturating_mul(n, 1'000));
  }
  static constexpr Duration milliseconds(std::int64_t n) {
    return Duration(detail::saturating_mul(n, 1'000'000));
  }
  static constexpr Duration seconds(std::int64_t n) {
    return Duration(detail::saturating_mul(n, 1'000'000'000));
  }
  template <class Rep, class Period>
  static constexpr Duration from_chrono(std::chrono::duration<Rep, Period> d) {
    return Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }
  static constexpr Duration zero() { return Duration(0); }
  // A timeout that never expires.
  static constexpr Duration infinite() { return Duration(detail::kNanosMax); }

  constexpr std::int64_t count_nanoseconds() const { return nanos_; }
  // Truncated toward zero.
  constexpr std::int64_t count_microseconds() const { return nanos_ / 1'000; }
  constexpr std::int64_t count_milliseconds() const { return nanos_ / 1'000'000; }
  constexpr std::chrono::nanoseconds to_chrono() const { return std::chrono::nanoseconds(nanos_); }
  constexpr bool is_infinite() const { return nanos_ == detail::kNanosMax; }

  friend constexpr Duration operator+(Duration a, Duration b) {
    if (a.is_infinite() || b.is_infinite()) return infinite();
    return Duration(detail::saturating_add(a.nanos_, b.nanos_));
  }
  friend constexpr Duration operator-(Duration a, Duration b) {
    if (a.is_infinite()) return infinite();
    return Duration(detail::saturating_sub(a.nanos_, b.nanos_));
  }
  friend constexpr Duration operator*(Duration a, std::int64_t k) {
    if (a.is_infinite() && k > 0) return infinite();
    return Duration(detail::saturating_mul(a.nanos_, k));
  }
  friend constexpr Duration operator*(std::int64_t k, Duration a) { return a * k; }
  // Precondition: k != 0.
  friend constexpr Duration operator/(Duration a, std::int64_t k) {
    if (a.is_infinite() && k > 0) return infinite();
    return Duration(a.nanos_ / k);
  }
  constexpr Duration& operator+=(Duration d) { return *this = *this + d; }
  constexpr Duration& operator-=(Duration d) { return *this = *this - d; }

  friend constexpr auto operator<=>(Duration, Duration) = default;

 private:
  constexpr explicit Duration(std::int64_t nanos) : nanos_(nanos) {}
  std::int64_t nanos_ = 0;
};

class Instant {
 public:
  // The epoch itself.
  constexpr Instant() = default;

  // `n` nanoseconds after the driver's epoch.
  static constexpr Instant from_nanoseconds(std::int64_t n) { return Instant(n); }
  // A deadline that never comes.
  static constexpr Instant infinite() { return Instant(detail::kNanosMax); }

  constexpr std::int64_t nanoseconds_since_epoch() const { return nanos_; }
  constexpr bool is_infinite() const { return nanos_ == detail::kNanosMax; }

  friend constexpr Instant operator+(Instant t, Duration d) {
    if (t.is_infinite() || d.is_infinite()) return infinite();
    return Instant(detail::saturating_add(t.nanos_, d.count_nanoseconds()));
  }
  friend constexpr Instant operator+(Duration d, Instant t) { return t + d; }
  friend constexpr Instant operator-(Instant t, Duration d) {
    if (t.is_infinite()) return infinite();
    return Instant(detail::saturating_sub(t.nanos_, d.count_nanoseconds()));
  }
  // How long after `b` the instant `a` is; negative when it is earlier.
  friend constexpr Duration operator-(Instant a, Instant b) {
    if (a.is_infinite() && !b.is_infinite()) return Duration::infinite();
    return Duration::nanoseconds(detail::saturating_sub(a.nanos_, b.nanos_));
  }
  constexpr Instant& operator+=(Duration d) { return *this = *this + d; }
  constexpr Instant& operator-=(Duration d) { return *this = *this - d; }

  friend constexpr auto operator<=>(Instant, Instant) = default;

 private:
  constexpr explicit Instant(std::int64_t nanos) : nanos_(nanos) {}
  std::int64_t nanos_ = 0;
};

}  // namespace varn::quic
