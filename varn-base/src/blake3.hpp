// BLAKE3: the hash function with its three modes (plain hash, keyed hash,
// key derivation) and extendable output.
//
// A `Hasher` takes input in pieces of any size; the result does not depend on
// how the input was split. Finalizing does not change the hasher, so more
// input may follow and a later finalize covers all of it. Output of any length
// comes from an `OutputReader`; its first 32 bytes are the default digest.
// This is a portable implementation without SIMD, one chunk at a time.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace varn::blake3 {

inline constexpr std::size_t kOutLength = 32;
inline constexpr std::size_t kKeyLength = 32;
inline constexpr std::size_t kBlockLength = 64;
inline constexpr std::size_t kChunkLength = 1024;

using Digest = std::array<std::uint8_t, kOutLength>;
using Key = std::array<std::uint8_t, kKeyLength>;

namespace detail {

// What the last compression of the root node needs; each 64-byte block of
// output is one compression of it with a different counter.
struct Output {
  std::array<std::uint32_t, 8> input_cv;
  std::array<std::uint32_t, 16> block_words;
  std::uint64_t counter;
  std::uint32_t block_length;
  std::uint32_t flags;

  std::array<std::uint32_t, 8> chaining_value() const;
  void root_block(std::uint64_t block_index, std::uint8_t out[kBlockLength]) const;
};

struct ChunkState {
  std::array<std::uint32_t, 8> cv;
  std::uint64_t chunk_counter;
  std::array<std::uint8_t, kBlockLength> block;
  std::uint8_t block_length;
  std::uint8_t blocks_compressed;
  std::uint32_t flags;

  ChunkState(const std::array<std::uint32_t, 8>& key_words, std::uint64_t counter,
             std::uint32_t mode_flags);
  std::size_t length() const;
  void update(std::span<const std::uint8_t> input);
  Output output() const;
};

}  // namespace detail

// Extendable output: reads the root output stream from a position onwards.
class OutputReader {
 public:
  explicit OutputReader(const detail::Output& output) : output_(output) {}

  // Fills `out` with the next out.size() bytes of the stream.
  void fill(std::span<std::uint8_t> out);
  // Moves to a byte offset in the output stream.
  void seek(std::uint64_t position) { position_ = position; }
  std::uint64_t position() const { return position_; }

 private:
  detail::Output output_;
  std::uint64_t position_ = 0;
};

class Hasher {
 public:
  // The plain hash.
  Hasher();
  // The keyed hash (a MAC or PRF) under a 32-byte key.
  static Hasher keyed(const Key& key);
  // Key derivation: the context string names the purpose and should be a
  // hard-coded, globally unique string; the input is the key material.
  static Hasher derive_key(std::string_view context);

  Hasher& update(std::span<const std::uint8_t> input);
  Hasher& update(std::string_view input);

  Digest finalize() const;
  // Writes out.size() bytes of output (any length, zero included).
  void finalize(std::span<std::uint8_t> out) const;
  OutputReader finalize_xof() const;

  // Forgets all input; the mode and key stay.
  void reset();

 private:
  Hasher(const std::array<std::uint32_t, 8>& key_words, std::uint32_t flags);
  void push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);
  detail::Output root_output() const;

  std::array<std::uint32_t, 8> key_words_;
  std::uint32_t flags_;
  detail::ChunkState chunk_;
  // One chaining value per level of the tree still waiting for its sibling;
  // 54 levels cover 2^64 bytes of input.
  std::array<std::array<std::uint32_t, 8>, 54> cv_stack_;
  std::uint8_t cv_stack_length_ = 0;
};

Digest hash(std::span<const std::uint8_t> input);
Digest keyed_hash(const Key& key, std::span<const std::uint8_t> input);
Digest derive_key(std::string_view context, std::span<const std::uint8_t> key_material);

}  // namespace varn::blake3
