/*
 * Resolves the seed once at construction and records it as a test property; the destructor prints
 * the replay hint only after a failure.
 */
#include "tests/sim/seed_guard.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/sim/rng.hpp"

namespace varn::sim {

SeedGuard::SeedGuard(std::uint64_t default_seed) : seed_(seed_from_env(default_seed)) {
  ::testing::Test::RecordProperty("varn_sim_seed", std::to_string(seed_));
}

SeedGuard::~SeedGuard() {
  if (::testing::Test::HasFailure()) std::fprintf(stderr, "%s\n", replay_hint(seed_).c_str());
}

}  // namespace varn::sim
