/*
 * Implements the two Entropy generators and a ConnectionIdSource that draws both IDs and reset
 * tokens from one Entropy. The system generator is a single instance shared by every caller. Each
 * seeded generator is a fresh object, so two generators given the same seed produce the same byte
 * stream. random_connection_ids clamps the requested length to ConnectionId::kMaxSize before
 * building the source.
 */
#include "quic/connection/connection_id_source.hpp"

#include <array>
#include <cstdlib>

#include "quic/crypto/system_random.hpp"

namespace varn::quic {
namespace {

class SystemEntropy final : public Entropy {
 public:
  void fill(MutableByteSpan out) override {
    if (out.empty()) return;
    // The random source failing leaves no safe way to go on.
    if (!fill_system_random(out)) std::abort();
  }
};

// splitmix64: small, fast and good enough to drive simulations.
class SeededEntropy final : public Entropy {
 public:
  explicit SeededEntropy(std::uint64_t seed) : state_(seed) {}
  void fill(MutableByteSpan out) override {
    std::size_t i = 0;
    while (i < out.size()) {
      std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      z ^= z >> 31;
      // Each outer step advances the state and yields 8 bytes, written low byte first. For
      // example, a 10-byte fill takes two steps: it keeps all 8 bytes of the first and 2 of the
      // second, and the other 6 are thrown away.
      for (int b = 0; b < 8 && i < out.size(); ++b, ++i) out[i] = static_cast<std::uint8_t>(z >> (8 * b));
    }
  }

 private:
  std::uint64_t state_;
};

class RandomConnectionIds final : public ConnectionIdSource {
 public:
  RandomConnectionIds(std::size_t length, std::shared_ptr<Entropy> entropy)
      : length_(length), entropy_(std::move(entropy)) {}
  std::size_t length() const override { return length_; }
  ConnectionId generate() override {
    std::array<std::uint8_t, ConnectionId::kMaxSize> bytes{};
    entropy_->fill(MutableByteSpan(bytes.data(), length_));
    // length_ is at most kMaxSize because random_connection_ids clamps it, so both spans stay
    // inside bytes.
    return *ConnectionId::from(ByteSpan(bytes.data(), length_));
  }
  StatelessResetToken reset_token(const ConnectionId&) override {
    std::array<std::uint8_t, StatelessResetToken::kSize> bytes{};
    // The token does not depend on the ID: each call draws new bytes, so two calls for the same ID
    // give different tokens.
    entropy_->fill(bytes);
    return StatelessResetToken(bytes);
  }

 private:
  std::size_t length_;
  std::shared_ptr<Entropy> entropy_;
};

}  // namespace

std::shared_ptr<Entropy> system_entropy() {
  static const auto shared = std::make_shared<SystemEntropy>();
  return shared;
}

std::shared_ptr<Entropy> seeded_entropy(std::uint64_t seed) { return std::make_shared<SeededEntropy>(seed); }

std::shared_ptr<ConnectionIdSource> random_connection_ids(std::size_t length, std::shared_ptr<Entropy> entropy) {
  return std::make_shared<RandomConnectionIds>(length > ConnectionId::kMaxSize ? ConnectionId::kMaxSize : length,
                                               std::move(entropy));
}

}  // namespace varn::quic
