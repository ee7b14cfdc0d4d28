// A pool of equal-sized byte chunks that stream buffers store their data in.
//
// Buffers take chunks when data arrives or is written and give them back as
// soon as no byte in them is needed. Returned chunks are kept for reuse, up to
// `max_free` of them or as many as were ever in use at once if that is more:
// a transfer whose buffered data swings by more than `max_free` chunks (a
// large send window emptied by a burst of acknowledgments) refills from the
// free list too, so a connection moving data in a steady state takes every
// chunk from the free list and allocates nothing. The pool thus holds on to
// the most its buffers ever needed together until `trim()` or its end.
//
// Invariants: every chunk is `chunk_size()` bytes; `in_use()` counts chunks
// handed out and not yet returned. The pool must outlive every buffer that
// holds its chunks; destroying it with chunks in use is a programming error
// (it aborts in debug builds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace varn::quic {

class ChunkPool {
 public:
  static constexpr std::size_t kDefaultChunkSize = 16 * 1024;
  static constexpr std::size_t kDefaultMaxFree = 256;

  explicit ChunkPool(std::size_t chunk_size = kDefaultChunkSize,
                     std::size_t max_free = kDefaultMaxFree);
  ~ChunkPool();
  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;

  std::size_t chunk_size() const { return chunk_size_; }
  std::size_t in_use() const { return in_use_; }
  std::size_t free_count() const { return free_.size(); }
  // The most chunks that were in use at once.
  std::size_t peak_in_use() const { return peak_in_use_; }

  // A chunk of chunk_size() bytes with unspecified contents.
  std::uint8_t* acquire();
  // Gives back a chunk from acquire().
  void release(std::uint8_t* chunk);
  // Frees the kept chunks.
  void trim();

 private:
  std::size_t chunk_size_;
  std::size_t max_free_;
  std::size_t in_use_ = 0;
  std::size_t peak_in_use_ = 0;
  std::vector<std::uint8_t*> free_;
};

}  // namespace varn::quic
