/*
 * Records each sent packet's frames, keeping the first four inline and the rest in chunks from a
 * pool shared by many packets. The pool keeps released chunks on a free list linked by index and
 * grows only when that list is empty. assign copies frames and chains the chunks, and
 * release_frames returns the chain. SentFrames::Iterator walks the inline slots, then follows each
 * chunk's next index.
 */
#include "quic/recovery/sent_packet.hpp"

namespace varn::quic {

std::uint32_t SentFramePool::acquire() {
  std::uint32_t index = free_;
  if (index != kNone) {
    free_ = chunks_[index].next;
  } else {
    index = static_cast<std::uint32_t>(chunks_.size());
    chunks_.emplace_back();
  }
  // Clears any stale link, so the chunk ends a chain until it is linked onward.
  chunks_[index].next = kNone;
  ++in_use_;
  return index;
}

void SentFramePool::release_chain(std::uint32_t head) {
  // Each chunk is pushed onto the free list. A head of kNone releases nothing.
  while (head != kNone) {
    const std::uint32_t next = chunks_[head].next;
    chunks_[head].next = free_;
    free_ = head;
    --in_use_;
    head = next;
  }
}

void SentPacket::assign(const SentPacketInfo& info, std::span<const SentFrame> frames,
                        SentFramePool& pool) {
  info_ = info;
  pool_ = &pool;
  frame_count_ = static_cast<std::uint32_t>(frames.size());
  overflow_ = SentFramePool::kNone;
  std::size_t i = 0;
  for (; i < frames.size() && i < kInlineFrames; ++i) inline_frames_[i] = frames[i];
  // Chunks are linked by index, never by pointer: acquiring a chunk may grow
  // the pool and move every chunk.
  std::uint32_t previous = SentFramePool::kNone;
  // Example: 14 frames put frames 4 to 11 in a first chunk and 12 and 13 in a second.
  while (i < frames.size()) {
    const std::uint32_t index = pool.acquire();
    if (previous == SentFramePool::kNone) {
      overflow_ = index;
    } else {
      pool.chunk(previous).next = index;
    }
    SentFramePool::Chunk& chunk = pool.chunk(index);
    for (std::size_t j = 0; j < SentFramePool::kChunkFrames && i < frames.size(); ++j, ++i) {
      chunk.frames[j] = frames[i];
    }
    previous = index;
  }
}

void SentPacket::release_frames(SentFramePool& pool) {
  pool.release_chain(overflow_);
  overflow_ = SentFramePool::kNone;
  frame_count_ = 0;
}

const SentFrame& SentFrames::Iterator::operator*() const {
  if (index_ < SentPacket::kInlineFrames) return packet_->inline_frames_[index_];
  // Index 13 lies at offset (13 - 4) % 8 = 1 in the second chunk.
  const std::size_t offset = (index_ - SentPacket::kInlineFrames) % SentFramePool::kChunkFrames;
  return packet_->pool_->chunk(chunk_).frames[offset];
}

SentFrames::Iterator& SentFrames::Iterator::operator++() {
  ++index_;
  // Clamped so that an advanced iterator equals end(), since equality compares only index_.
  if (index_ >= packet_->frame_count_) {
    index_ = packet_->frame_count_;
    return *this;
  }
  // Index 4 enters the first chunk; index 12 follows that chunk's next link.
  if (index_ == SentPacket::kInlineFrames) {
    chunk_ = packet_->overflow_;
  } else if (index_ > SentPacket::kInlineFrames &&
             (index_ - SentPacket::kInlineFrames) % SentFramePool::kChunkFrames == 0) {
    chunk_ = packet_->pool_->chunk(chunk_).next;
  }
  return *this;
}

SentFrames::Iterator SentFrames::begin() const {
  Iterator it;
  it.packet_ = packet_;
  it.index_ = 0;
  return it;
}

SentFrames::Iterator SentFrames::end() const {
  Iterator it;
  it.packet_ = packet_;
  it.index_ = packet_->frame_count_;
  return it;
}

std::size_t SentFrames::size() const { return packet_->frame_count_; }

}  // namespace varn::quic
