/*
 * Provides a deterministic generator for the simulation and reads a seed from VARN_SIM_SEED. The
 * constructor expands the seed into four state words with splitmix64 and next_u64 advances them;
 * the other draws derive from next_u64, and fork depends only on the stored seed and a stream.
 */
#include "tests/sim/rng.hpp"

#include <cstdlib>
#include <string_view>

namespace varn::sim {

namespace {

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

Rng::Rng(std::uint64_t seed) : seed_(seed) {
  std::uint64_t state = seed;
  for (auto& word : s_) word = splitmix64(state);
}

std::uint64_t Rng::next_u64() {
  const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

std::uint64_t Rng::uniform(std::uint64_t bound) {
  if (bound == 0) return 0;
  // Reject the top partial block so every residue is equally likely.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  std::uint64_t x = 0;
  do {
    x = next_u64();
  } while (x >= limit);
  return x % bound;
}

// Keeps the top 53 bits and scales them by 2^-53, giving a value in [0, 1).
double Rng::next_double() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

bool Rng::bernoulli(double p) {
  // A p at or below 0, or at or above 1, returns without drawing, so moving p across these bounds
  // shifts the rest of the stream.
  if (p <= 0.0) return false;
  if (p >= 1.0) return true;
  return next_double() < p;
}

Rng Rng::fork(std::uint64_t stream) const {
  // Uses seed_ rather than the current state, so fork returns the same generator however many
  // values were drawn before.
  std::uint64_t state = seed_ ^ (stream * 0xd1b54a32d192ed03ULL);
  return Rng(splitmix64(state) ^ stream);
}

std::uint64_t seed_from_env(std::uint64_t fallback) {
  const char* text = std::getenv("VARN_SIM_SEED");
  if (text == nullptr || *text == '\0') return fallback;
  std::string_view s(text);
  int base = 10;
  if (s.starts_with("0x") || s.starts_with("0X")) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return fallback;
  std::uint64_t value = 0;
  for (char c : s) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0 || digit >= base) return fallback;
    // Returns the fallback instead of wrapping when value * base + digit would exceed UINT64_MAX.
    if (value > (UINT64_MAX - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base)) return fallback;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::string replay_hint(std::uint64_t seed) { return "replay with VARN_SIM_SEED=" + std::to_string(seed); }

}  // namespace varn::sim
