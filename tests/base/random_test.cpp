/*
 * Checks the random source at its edges: random_fill on sizes that straddle refills and on an
 * empty buffer, random_below on bounds of zero and one, a six-way range and a bound above 2^63,
 * and fills made from several threads at once.
 */
#include "varn-base/src/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

namespace varn {
namespace {

TEST(Random, FillsRequestsOfAnySizeWithFreshBytes) {
  // Sizes around the generator's internal buffer, so refills happen mid-request.
  std::set<std::vector<std::uint8_t>> seen;
  for (std::size_t size : {1u, 31u, 32u, 255u, 256u, 257u, 1000u, 5000u}) {
    std::vector<std::uint8_t> out(size, 0);
    random_fill(out);
    EXPECT_TRUE(seen.insert(out).second) << size;
    if (size >= 256) {
      // Every byte value shows up in a long enough draw; a stuck or
      // zero-filled tail would not.
      std::set<std::uint8_t> values(out.begin() + static_cast<std::ptrdiff_t>(size - 256),
                                    out.end());
      EXPECT_GT(values.size(), 100u) << size;
    }
  }
  // The empty buffer has no expectation; the call only has to return.
  std::vector<std::uint8_t> empty;
  random_fill(empty);
}

TEST(Random, BelowStaysInRangeAndCoversIt) {
  // Bounds of zero and one both yield 0.
  EXPECT_EQ(random_below(0), 0u);
  EXPECT_EQ(random_below(1), 0u);
  std::array<int, 6> counts{};
  for (int i = 0; i < 6000; ++i) {
    const auto value = random_below(6);
    ASSERT_LT(value, 6u);
    ++counts[value];
  }
  for (int count : counts) {
    // With 6000 draws over six values each is expected about 1000 times; the 800 to 1200 window
    // allows for chance spread.
    EXPECT_GT(count, 800);
    EXPECT_LT(count, 1200);
  }
  // A bound just above 2^63 checks that draws near the top of the 64-bit range still stay below
  // it.
  const std::uint64_t huge = (std::uint64_t{1} << 63) + 1;
  for (int i = 0; i < 100; ++i) EXPECT_LT(random_below(huge), huge);
}

TEST(Random, ThreadsDrawIndependentStreams) {
  std::array<std::array<std::uint8_t, 32>, 4> draws{};
  std::vector<std::thread> threads;
  for (auto& draw : draws) threads.emplace_back([&draw] { random_fill(draw); });
  for (auto& thread : threads) thread.join();
  // All four 32-byte draws must differ, so no two threads can have received the same bytes.
  std::set<std::array<std::uint8_t, 32>> distinct(draws.begin(), draws.end());
  EXPECT_EQ(distinct.size(), draws.size());
}

}  // namespace
}  // namespace varn
