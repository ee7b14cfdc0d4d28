// The simulator's only source of randomness: xoshiro256** seeded through
// splitmix64.
//
// Every random choice in a scenario (loss, reordering, jitter, NAT ports)
// draws from an `Rng` derived from one seed, and the generator uses only
// integer arithmetic with fixed widths, so a seed replays the same run on
// every platform and compiler. `fork(stream)` derives an independent
// generator from the seed and a stream number, which lets each link own its
// randomness: adding a link or drawing more on one link leaves every other
// link's sequence unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace varn::sim {

class Rng {
 public:
  explicit Rng(std::uint64_t seed);

  std::uint64_t seed() const { return seed_; }
  std::uint64_t next_u64();
  // Uniform in [0, bound); 0 when bound is 0. Unbiased (rejection sampling).
  std::uint64_t uniform(std::uint64_t bound);
  // Uniform in [0, 1) with 53 random bits.
  double next_double();
  // True with probability p (p <= 0 never, p >= 1 always, drawing nothing).
  bool bernoulli(double p);
  // A generator for stream `stream` of this generator's seed; independent of
  // how much this generator has drawn.
  Rng fork(std::uint64_t stream) const;

 private:
  std::uint64_t seed_;
  std::array<std::uint64_t, 4> s_{};
};

// The seed for a scenario: VARN_SIM_SEED (decimal or 0x-prefixed hex) when
// set and valid, else `fallback`.
std::uint64_t seed_from_env(std::uint64_t fallback);

// "replay with VARN_SIM_SEED=<seed>".
std::string replay_hint(std::uint64_t seed);

}  // namespace varn::sim
