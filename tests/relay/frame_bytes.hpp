// Frames written out byte by byte, so that tests state the wire layout on
// their own instead of asking the encoder under test what it looks like.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "varn-base/src/key.hpp"

namespace varn::relay::testing {

using Bytes = std::vector<std::uint8_t>;

class FrameBytes {
 public:
  FrameBytes& u8(std::uint8_t byte) {
    bytes_.push_back(byte);
    return *this;
  }
  FrameBytes& raw(std::span<const std::uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  FrameBytes& text(std::string_view text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
  }
  FrameBytes& repeat(std::size_t count, std::uint8_t byte) {
    bytes_.insert(bytes_.end(), count, byte);
    return *this;
  }
  operator Bytes() const { return bytes_; }  // NOLINT(google-explicit-constructor)
  // Valid while this builder lives, as for a temporary within one call.
  operator std::span<const std::uint8_t>() const { return bytes_; }  // NOLINT
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

inline FrameBytes frame(std::initializer_list<std::uint8_t> head) {
  FrameBytes out;
  for (auto byte : head) out.u8(byte);
  return out;
}

// Fixed keys, so failures print the same bytes on every run.
inline SecretKey test_secret(std::uint8_t seed_byte) {
  std::array<std::uint8_t, SecretKey::kLength> seed;
  seed.fill(seed_byte);
  return SecretKey::from_bytes(seed);
}
inline PublicKey test_key(std::uint8_t seed_byte) { return test_secret(seed_byte).public_key(); }

// y = 2 has no x on the curve.
inline constexpr std::array<std::uint8_t, 32> kNotAPoint = {0x02};

}  // namespace varn::relay::testing
