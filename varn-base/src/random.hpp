// The process's cryptographically secure random source.
//
// Each thread owns a ChaCha20 generator seeded from the operating system on
// first use. After every refill the generator replaces its own key with fresh
// output (fast key erasure), so bytes already handed out cannot be recomputed
// from the generator's state later. Served bytes are wiped from its buffer.
// No lock is taken; the functions may be called from any thread.
#pragma once

#include <cstdint>
#include <span>

namespace varn {

// Fills `out` with random bytes.
void random_fill(std::span<std::uint8_t> out);

std::uint64_t random_u64();

// A uniform value in [0, bound); 0 when `bound` is 0.
std::uint64_t random_below(std::uint64_t bound);

}  // namespace varn
