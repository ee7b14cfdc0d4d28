#include "quic/streams/chunk_pool.hpp"

#include <algorithm>
#include <cassert>

namespace varn::quic {

ChunkPool::ChunkPool(std::size_t chunk_size, std::size_t max_free)
    : chunk_size_(chunk_size == 0 ? kDefaultChunkSize : chunk_size), max_free_(max_free) {
  free_.reserve(max_free_);
}

ChunkPool::~ChunkPool() {
  assert(in_use_ == 0 && "a stream buffer outlived its chunk pool");
  trim();
}

std::uint8_t* ChunkPool::acquire() {
  ++in_use_;
  if (!free_.empty()) {
    std::uint8_t* chunk = free_.back();
    free_.pop_back();
    return chunk;
  }
  // Only here can the peak rise: a chunk is made only when none is free, so
  // the chunks alive never outnumber the peak. The free list gets room for
  // all of them now, so that release() never grows it.
  peak_in_use_ = std::max(peak_in_use_, in_use_);
  if (free_.capacity() < peak_in_use_) free_.reserve(std::max(peak_in_use_, free_.capacity() * 2));
  return new std::uint8_t[chunk_size_];
}

void ChunkPool::release(std::uint8_t* chunk) {
  if (chunk == nullptr) return;
  --in_use_;
  if (free_.size() < std::max(max_free_, peak_in_use_)) {
    free_.push_back(chunk);
  } else {
    delete[] chunk;
  }
}

void ChunkPool::trim() {
  for (std::uint8_t* chunk : free_) delete[] chunk;
  free_.clear();
}

}  // namespace varn::quic
