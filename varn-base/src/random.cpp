#include "varn-base/src/random.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace varn {
namespace {

class ThreadGenerator {
 public:
  ThreadGenerator() {
    // sodium_init is idempotent and thread-safe; it also makes the OS source
    // ready. A failure here means no secure randomness exists at all.
    if (sodium_init() < 0) std::abort();
    randombytes_buf(key_.data(), key_.size());
  }
  ~ThreadGenerator() {
    sodium_memzero(key_.data(), key_.size());
    sodium_memzero(buffer_.data(), buffer_.size());
  }
  ThreadGenerator(const ThreadGenerator&) = delete;
  ThreadGenerator& operator=(const ThreadGenerator&) = delete;

  void fill(std::span<std::uint8_t> out) {
    while (!out.empty()) {
      if (available_ == 0) refill();
      const std::size_t start = buffer_.size() - available_;
      const std::size_t take = std::min(available_, out.size());
      std::memcpy(out.data(), buffer_.data() + start, take);
      sodium_memzero(buffer_.data() + start, take);
      available_ -= take;
      out = out.subspan(take);
    }
  }

 private:
  static constexpr std::size_t kBufferLength = 256;

  void refill() {
    // One keystream block run gives the next key and a buffer of output. The
    // nonce can stay zero because no key is used twice.
    std::array<std::uint8_t, crypto_stream_chacha20_ietf_KEYBYTES + kBufferLength> stream;
    const std::array<std::uint8_t, crypto_stream_chacha20_ietf_NONCEBYTES> nonce{};
    crypto_stream_chacha20_ietf(stream.data(), stream.size(), nonce.data(), key_.data());
    std::memcpy(key_.data(), stream.data(), key_.size());
    std::memcpy(buffer_.data(), stream.data() + key_.size(), buffer_.size());
    sodium_memzero(stream.data(), stream.size());
    available_ = buffer_.size();
  }

  std::array<std::uint8_t, crypto_stream_chacha20_ietf_KEYBYTES> key_{};
  std::array<std::uint8_t, kBufferLength> buffer_{};
  std::size_t available_ = 0;
};

ThreadGenerator& generator() {
  thread_local ThreadGenerator instance;
  return instance;
}

}  // namespace

void random_fill(std::span<std::uint8_t> out) { generator().fill(out); }

std::uint64_t random_u64() {
  std::array<std::uint8_t, 8> bytes;
  random_fill(bytes);
  std::uint64_t value;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

std::uint64_t random_below(std::uint64_t bound) {
  if (bound == 0) return 0;
  // Rejection sampling: drop the top partial range so every residue is
  // equally likely.
  const std::uint64_t limit = -bound % bound;  // 2^64 mod bound
  for (;;) {
    const std::uint64_t value = random_u64();
    if (value >= limit) return value % bound;
  }
}

}  // namespace varn
