// The core's time types: conversions, and arithmetic that saturates instead of
// overflowing so that "never" stays "never".
#include "quic/time.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace varn::quic {
namespace {

TEST(Duration, UnitsAndTruncation) {
  EXPECT_EQ(Duration::milliseconds(25).count_nanoseconds(), 25'000'000);
  EXPECT_EQ(Duration::seconds(2), Duration::milliseconds(2000));
  // Conversions truncate toward zero: 1,999,999 ns is 1 ms, and -1500 us is -1 ms, not -2.
  EXPECT_EQ(Duration::nanoseconds(1'999'999).count_milliseconds(), 1);
  EXPECT_EQ(Duration::microseconds(-1500).count_milliseconds(), -1);
  EXPECT_EQ(Duration::from_chrono(std::chrono::milliseconds(3)), Duration::microseconds(3000));
  EXPECT_EQ(Duration::milliseconds(7).to_chrono(), std::chrono::milliseconds(7));
  // Division and scaling keep sub-millisecond precision: 10 ms / 4 = 2500 us.
  EXPECT_EQ(Duration::milliseconds(10) / 4, Duration::microseconds(2500));
  EXPECT_EQ(3 * Duration::milliseconds(10), Duration::milliseconds(30));
}

TEST(Duration, OverflowSaturatesAndInfinityIsAbsorbing) {
  // 2^40 seconds is about 1.1e21 ns, beyond what the type holds, so the result saturates to
  // infinite instead of wrapping.
  EXPECT_TRUE(Duration::seconds(std::int64_t{1} << 40).is_infinite());
  EXPECT_TRUE((Duration::infinite() + Duration::seconds(1)).is_infinite());
  EXPECT_TRUE((Duration::infinite() - Duration::seconds(1)).is_infinite());
  EXPECT_TRUE((Duration::infinite() * 2).is_infinite());
  EXPECT_TRUE((Duration::infinite() / 2).is_infinite());
  EXPECT_TRUE((Duration::seconds(1 << 30) * (std::int64_t{1} << 30)).is_infinite());
  // A billion seconds is still finite and compares below infinite.
  EXPECT_LT(Duration::seconds(1'000'000'000), Duration::infinite());
}

TEST(Instant, DeadlinesAndDifferences) {
  const Instant start = Instant::from_nanoseconds(1'000);
  const Instant later = start + Duration::milliseconds(5);
  EXPECT_EQ(later - start, Duration::milliseconds(5));
  EXPECT_EQ(start - later, Duration::milliseconds(-5));
  EXPECT_EQ(later - Duration::milliseconds(5), start);
  EXPECT_LT(start, later);

  // A deadline from an infinite timeout never comes, however it is moved.
  const Instant never = start + Duration::infinite();
  EXPECT_TRUE(never.is_infinite());
  EXPECT_TRUE((never + Duration::seconds(1)).is_infinite());
  EXPECT_TRUE((never - Duration::seconds(1)).is_infinite());
  // The difference between never and a finite instant is itself infinite.
  EXPECT_TRUE((never - start).is_infinite());
  // kNanosMax - 1 is a finite instant that must still sort before never.
  EXPECT_LT(Instant::from_nanoseconds(detail::kNanosMax - 1), never);
  // A finite instant pushed past the end saturates into "never".
  EXPECT_TRUE(
      (Instant::from_nanoseconds(detail::kNanosMax - 10) + Duration::seconds(1)).is_infinite());
}

}  // namespace
}  // namespace varn::quic
