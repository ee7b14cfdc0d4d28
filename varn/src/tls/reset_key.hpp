// ResetKey: the secret that keys the endpoint's QUIC stateless-reset tokens.
//
// A token is the 32-byte BLAKE3 keyed hash of some data (the connection id)
// under the 32-byte key, so the endpoint can recompute the token for any
// connection id without remembering it. Immutable; shared between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace varn::tls {

class ResetKey {
 public:
  static constexpr std::size_t kKeyLength = 32;
  static constexpr std::size_t kSignatureLength = 32;

  // 32 bytes from the secure random source.
  static ResetKey generate();
  explicit ResetKey(const std::array<std::uint8_t, kKeyLength>& key) : key_(key) {}
  ResetKey(const ResetKey&) = default;
  ResetKey& operator=(const ResetKey&) = default;
  ~ResetKey();

  std::size_t signature_len() const { return kSignatureLength; }
  // Writes the keyed hash of `data` to `out`, which must be 32 bytes.
  void sign(std::span<const std::uint8_t> data, std::span<std::uint8_t, kSignatureLength> out) const;
  // True only when `signature` is the keyed hash of `data` (compared in
  // constant time).
  bool verify(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) const;

 private:
  std::array<std::uint8_t, kKeyLength> key_;
};

}  // namespace varn::tls
