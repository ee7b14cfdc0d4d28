// Ties a test to its simulation seed: the seed comes from VARN_SIM_SEED or the
// test's default, and if the test has failed by the time the guard goes out of
// scope it prints how to replay it. Also records the seed as a test property
// so it appears in XML reports.
//
//   TEST(Transfer, TenPercentLoss) {
//     sim::SeedGuard seed(42);
//     sim::Network net(loop, seed.value());
//     ...
//   }
#pragma once

#include <cstdint>

namespace varn::sim {

class SeedGuard {
 public:
  explicit SeedGuard(std::uint64_t default_seed);
  ~SeedGuard();
  SeedGuard(const SeedGuard&) = delete;
  SeedGuard& operator=(const SeedGuard&) = delete;

  std::uint64_t value() const { return seed_; }

 private:
  std::uint64_t seed_;
};

}  // namespace varn::sim
