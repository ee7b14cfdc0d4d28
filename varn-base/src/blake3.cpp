/*
 * Implements BLAKE3 hashing in the plain, keyed and key-derivation modes. ChunkState compresses
 * 64-byte blocks of one 1024-byte chunk into a chaining value. Hasher completes chunks, merges
 * their chaining values pairwise into parent nodes on a stack, and builds the root Output when
 * finalizing. OutputReader turns that Output into any number of bytes by compressing it once per
 * 64-byte block with the block index as counter. Mode flags and key words chosen at construction
 * are carried into every chunk and parent compression.
 */
#include "varn-base/src/blake3.hpp"

#include <algorithm>
#include <cstring>

namespace varn::blake3 {
namespace {

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

// These words serve as the chaining value of the plain hash and of the context stage of key
// derivation. Their first four also fill words 8 to 11 of every compression state.
constexpr Words8 kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                        0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Between rounds, message word i is taken from position kPermutation[i] of the previous schedule.
constexpr std::array<std::size_t, 16> kPermutation = {2, 6,  3,  10, 7, 0,  4,  13,
                                                      1, 11, 12, 5,  9, 14, 15, 8};

// Domain bits ORed into state word 15. Chunk start and chunk end mark the first and last block of
// a chunk, parent marks tree nodes, and root is added only in root_block. The last three select
// the mode.
constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;
constexpr std::uint32_t kKeyedHash = 1u << 4;
constexpr std::uint32_t kDeriveKeyContext = 1u << 5;
constexpr std::uint32_t kDeriveKeyMaterial = 1u << 6;

// Callers pass only 7, 8, 12 or 16, so the left shift by 32 - n never reaches 32.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Additions wrap modulo 2^32 because all operands are uint32.
inline void g(Words16& s, std::size_t a, std::size_t b, std::size_t c, std::size_t d,
              std::uint32_t mx, std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// The first four calls mix the columns of the 4x4 state and the last four mix its diagonals.
inline void round_fn(Words16& s, const Words16& m) {
  g(s, 0, 4, 8, 12, m[0], m[1]);
  g(s, 1, 5, 9, 13, m[2], m[3]);
  g(s, 2, 6, 10, 14, m[4], m[5]);
  g(s, 3, 7, 11, 15, m[6], m[7]);
  g(s, 0, 5, 10, 15, m[8], m[9]);
  g(s, 1, 6, 11, 12, m[10], m[11]);
  g(s, 2, 7, 8, 13, m[12], m[13]);
  g(s, 3, 4, 9, 14, m[14], m[15]);
}

// The state holds the chaining value, four IV words, the counter split into its low and high
// halves, the block length and the flags. Seven rounds run, with the message permuted between
// rounds but not after the last one. Words 0 to 7 of the result are the next chaining value, and
// words 8 to 15, XORed with the input cv, extend the root output to 64 bytes.
Words16 compress(const Words8& cv, const Words16& block_words, std::uint64_t counter,
                 std::uint32_t block_length, std::uint32_t flags) {
  Words16 state = {cv[0],
                   cv[1],
                   cv[2],
                   cv[3],
                   cv[4],
                   cv[5],
                   cv[6],
                   cv[7],
                   kIv[0],
                   kIv[1],
                   kIv[2],
                   kIv[3],
                   static_cast<std::uint32_t>(counter),
                   static_cast<std::uint32_t>(counter >> 32),
                   block_length,
                   flags};
  Words16 m = block_words;
  for (int r = 0; r < 7; ++r) {
    round_fn(state, m);
    if (r == 6) break;
    Words16 permuted;
    for (std::size_t i = 0; i < 16; ++i) permuted[i] = m[kPermutation[i]];
    m = permuted;
  }
  for (std::size_t i = 0; i < 8; ++i) {
    state[i] ^= state[i + 8];
    state[i + 8] ^= cv[i];
  }
  return state;
}

// Little-endian: the bytes 01 02 03 04 load as 0x04030201.
std::uint32_t load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void store32(std::uint8_t* p, std::uint32_t w) {
  p[0] = static_cast<std::uint8_t>(w);
  p[1] = static_cast<std::uint8_t>(w >> 8);
  p[2] = static_cast<std::uint8_t>(w >> 16);
  p[3] = static_cast<std::uint8_t>(w >> 24);
}

Words16 block_to_words(const std::uint8_t* block) {
  Words16 words;
  for (std::size_t i = 0; i < 16; ++i) words[i] = load32(block + 4 * i);
  return words;
}

Words8 first8(const Words16& words) {
  Words8 out;
  std::copy_n(words.begin(), 8, out.begin());
  return out;
}

// The children's chaining values form the 64-byte block, and the key words, not a child's value,
// are the input cv. The result stays an uncompressed Output so that at the root the caller can
// still add the root flag.
detail::Output parent_output(const Words8& left, const Words8& right, const Words8& key_words,
                             std::uint32_t flags) {
  detail::Output out;
  out.input_cv = key_words;
  std::copy(left.begin(), left.end(), out.block_words.begin());
  std::copy(right.begin(), right.end(), out.block_words.begin() + 8);
  out.counter = 0;
  out.block_length = kBlockLength;
  out.flags = kParent | flags;
  return out;
}

Words8 key_to_words(const Key& key) {
  Words8 words;
  for (std::size_t i = 0; i < 8; ++i) words[i] = load32(key.data() + 4 * i);
  return words;
}

}  // namespace

namespace detail {

std::array<std::uint32_t, 8> Output::chaining_value() const {
  return first8(compress(input_cv, block_words, counter, block_length, flags));
}

// The block index serves as the counter. For example, output byte 100 lies in block 1 at offset
// 36.
void Output::root_block(std::uint64_t block_index, std::uint8_t out[kBlockLength]) const {
  const Words16 words = compress(input_cv, block_words, block_index, block_length, flags | kRoot);
  for (std::size_t i = 0; i < 16; ++i) store32(out + 4 * i, words[i]);
}

ChunkState::ChunkState(const std::array<std::uint32_t, 8>& key_words, std::uint64_t counter,
                       std::uint32_t mode_flags)
    : cv(key_words),
      chunk_counter(counter),
      block{},
      block_length(0),
      blocks_compressed(0),
      flags(mode_flags) {}

// A full chunk is 15 compressed blocks plus 64 buffered bytes, which equals 1024.
std::size_t ChunkState::length() const {
  return kBlockLength * blocks_compressed + block_length;
}

void ChunkState::update(std::span<const std::uint8_t> input) {
  while (!input.empty()) {
    // A full block is compressed only once more input follows, because the
    // last block of a chunk needs the end flag.
    if (block_length == kBlockLength) {
      // Only the first block of a chunk carries the start flag.
      const std::uint32_t start = blocks_compressed == 0 ? kChunkStart : 0;
      cv = first8(compress(cv, block_to_words(block.data()), chunk_counter, kBlockLength,
                           flags | start));
      ++blocks_compressed;
      // output() converts the whole 64-byte buffer to words, so bytes past block_length must be
      // zero.
      block.fill(0);
      block_length = 0;
    }
    const std::size_t take = std::min(kBlockLength - block_length, input.size());
    std::memcpy(block.data() + block_length, input.data(), take);
    block_length = static_cast<std::uint8_t>(block_length + take);
    input = input.subspan(take);
  }
}

Output ChunkState::output() const {
  Output out;
  out.input_cv = cv;
  out.block_words = block_to_words(block.data());
  out.counter = chunk_counter;
  out.block_length = block_length;
  // A chunk with one block, including the empty input with block_length 0, gets both the start and
  // end flags.
  out.flags = flags | (blocks_compressed == 0 ? kChunkStart : 0) | kChunkEnd;
  return out;
}

}  // namespace detail

void OutputReader::fill(std::span<std::uint8_t> out) {
  std::uint8_t block[kBlockLength];
  while (!out.empty()) {
    // The whole block is recomputed for each piece taken. Because position_ persists, consecutive
    // fills continue the stream: at position 60, a 10-byte fill takes 4 bytes from block 0 and
    // then 6 from block 1.
    const std::uint64_t index = position_ / kBlockLength;
    const std::size_t offset = static_cast<std::size_t>(position_ % kBlockLength);
    output_.root_block(index, block);
    const std::size_t take = std::min(kBlockLength - offset, out.size());
    std::memcpy(out.data(), block + offset, take);
    out = out.subspan(take);
    position_ += take;
  }
}

Hasher::Hasher() : Hasher(kIv, 0) {}

Hasher::Hasher(const std::array<std::uint32_t, 8>& key_words, std::uint32_t flags)
    : key_words_(key_words), flags_(flags), chunk_(key_words, 0, flags), cv_stack_{} {}

Hasher Hasher::keyed(const Key& key) { return Hasher(key_to_words(key), kKeyedHash); }

// The context is hashed first under its own flag, and that 32-byte digest becomes the key words of
// the hasher that takes the key material.
Hasher Hasher::derive_key(std::string_view context) {
  Hasher context_hasher(kIv, kDeriveKeyContext);
  context_hasher.update(context);
  const Digest context_key = context_hasher.finalize();
  return Hasher(key_to_words(context_key), kDeriveKeyMaterial);
}

// Each trailing zero bit of total_chunks is one merge with the top of the stack. For example,
// after chunk 2 the stack becomes [p12]. Chunk 3 makes it [p12, c3]. Chunk 4 (binary 100) merges
// with c3 and then with p12, leaving [p1234].
void Hasher::push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks) {
  // Every completed subtree of two children merges at once, which the
  // trailing zero bits of the chunk count tell; the last chunk is held back
  // by update() so that the root is never merged here.
  while ((total_chunks & 1) == 0) {
    --cv_stack_length_;
    cv = parent_output(cv_stack_[cv_stack_length_], cv, key_words_, flags_).chaining_value();
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_length_++] = cv;
}

Hasher& Hasher::update(std::span<const std::uint8_t> input) {
  while (!input.empty()) {
    // A full chunk is pushed only when more input arrives, so the last chunk, even a full one,
    // stays in chunk_ for root_output.
    if (chunk_.length() == kChunkLength) {
      const auto cv = chunk_.output().chaining_value();
      // chunk_counter is zero-based, so the number of completed chunks is one more than it.
      const std::uint64_t total_chunks = chunk_.chunk_counter + 1;
      push_chunk_cv(cv, total_chunks);
      chunk_ = detail::ChunkState(key_words_, total_chunks, flags_);
    }
    // Taking at most the room left in the chunk keeps ChunkState from ever holding more than 1024
    // bytes.
    const std::size_t take = std::min(kChunkLength - chunk_.length(), input.size());
    chunk_.update(input.first(take));
    input = input.subspan(take);
  }
  return *this;
}

Hasher& Hasher::update(std::string_view input) {
  return update(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

// The current chunk is folded with the stack from the top down, and the final Output is left
// uncompressed so root_block can set the root flag. With an empty stack the chunk itself is the
// root.
detail::Output Hasher::root_output() const {
  detail::Output out = chunk_.output();
  for (std::size_t remaining = cv_stack_length_; remaining > 0; --remaining) {
    out = parent_output(cv_stack_[remaining - 1], out.chaining_value(), key_words_, flags_);
  }
  return out;
}

Digest Hasher::finalize() const {
  Digest digest;
  finalize(digest);
  return digest;
}

// The reader starts at position 0, so the first 32 bytes equal finalize().
void Hasher::finalize(std::span<std::uint8_t> out) const { finalize_xof().fill(out); }

OutputReader Hasher::finalize_xof() const { return OutputReader(root_output()); }

void Hasher::reset() {
  chunk_ = detail::ChunkState(key_words_, 0, flags_);
  // The stale stack entries are left in place, but a length of 0 means they are never read.
  cv_stack_length_ = 0;
}

Digest hash(std::span<const std::uint8_t> input) { return Hasher().update(input).finalize(); }

Digest keyed_hash(const Key& key, std::span<const std::uint8_t> input) {
  return Hasher::keyed(key).update(input).finalize();
}

Digest derive_key(std::string_view context, std::span<const std::uint8_t> key_material) {
  return Hasher::derive_key(context).update(key_material).finalize();
}

}  // namespace varn::blake3
