// KeyCache: turns the 32-byte endpoint ids of incoming relay frames into
// `PublicKey` values without checking the curve point again for every frame.
//
// Either disabled (every lookup parses) or a least-recently-used map of fixed
// capacity from raw bytes to keys. Only bytes that parsed as a key are ever
// stored, so a hit is as good as a parse. Copies share one map behind a
// mutex that is held for one lookup or insertion only; any thread may use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "runtime/result.hpp"
#include "varn-base/src/key.hpp"

namespace varn::relay {

class KeyCache {
 public:
  // What one relay connection builder keeps.
  static constexpr std::size_t kDefaultCapacity = 128;

  // A cache of `capacity` keys; a capacity of 0 is a disabled cache.
  explicit KeyCache(std::size_t capacity = kDefaultCapacity);
  static KeyCache disabled() { return KeyCache(0); }

  // The key for `bytes`. Errors: KeyParseError InvalidLength when the cache is
  // enabled and `bytes` is not 32 long; otherwise what `PublicKey::from_bytes`
  // refuses (a failed parse is not remembered).
  Result<PublicKey, KeyParseError> key_from_slice(std::span<const std::uint8_t> bytes) const;

  std::size_t capacity() const;
  // Keys held now.
  std::size_t len() const;
  // Whether `bytes` are held now; does not count as a use.
  bool contains(std::span<const std::uint8_t> bytes) const;

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

}  // namespace varn::relay
