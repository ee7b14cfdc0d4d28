/*
 * Implements RecvBuffer. insert checks the frame against varint range, final size and limit before
 * changing anything. It copies the part at or past read_offset_ into pool chunks indexed from
 * base_, unless received_ already holds it all. The reader (peek, consume, read) takes bytes from
 * the front range only, and release_consumed_chunks returns chunks wholly behind read_offset_ to
 * the pool. discard and set_final_size serve streams whose data will not be read.
 */
#include "quic/streams/recv_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "quic/varint.hpp"

namespace varn::quic {

RecvBuffer::RecvBuffer(ChunkPool& pool, std::uint64_t limit) : pool_(&pool), limit_(limit) {}

RecvBuffer::~RecvBuffer() { release_all(); }

RecvBuffer::RecvBuffer(RecvBuffer&& other) noexcept
    : pool_(other.pool_),
      chunks_(std::move(other.chunks_)),
      base_(other.base_),
      received_(std::move(other.received_)),
      read_offset_(other.read_offset_),
      highest_(other.highest_),
      limit_(other.limit_),
      final_size_(other.final_size_),
      discarding_(other.discarding_) {}

void RecvBuffer::set_limit(std::uint64_t limit) { limit_ = std::max(limit_, limit); }

std::uint64_t RecvBuffer::readable() const {
  // consume erases everything below read_offset_, so only a front range starting exactly at
  // read_offset_ can be readable.
  if (received_.empty() || received_.front().start > read_offset_) return 0;
  return received_.front().end - read_offset_;
}

bool RecvBuffer::all_received() const {
  if (!final_size_) return false;
  // Either the reader already reached the final size, or one range runs from the read position to
  // the final size with no gap.
  return read_offset_ == *final_size_ || (!received_.empty() &&
                                          received_.front().start <= read_offset_ &&
                                          received_.front().end == *final_size_);
}

std::size_t RecvBuffer::chunks() const {
  std::size_t n = 0;
  // Null slots stand for chunks no byte has landed in yet and hold no memory.
  for (std::size_t i = 0; i < chunks_.size(); ++i) n += chunks_[i] != nullptr ? 1 : 0;
  return n;
}

Result<void, TransportError> RecvBuffer::insert(std::uint64_t offset, ByteSpan data, bool fin,
                                                std::uint64_t frame_type) {
  if (offset > kVarintMax || data.size() > kVarintMax - offset) {
    return TransportError(TransportErrorCode::FlowControlError,
                          "stream data beyond the largest offset", frame_type);
  }
  const std::uint64_t end = offset + data.size();
  // Final-size checks come before the limit check, so data past a known final size is
  // FINAL_SIZE_ERROR even when it is also past the limit.
  if (final_size_) {
    if (end > *final_size_) {
      return TransportError(TransportErrorCode::FinalSizeError, "stream data beyond the final size",
                            frame_type);
    }
    if (fin && end != *final_size_) {
      return TransportError(TransportErrorCode::FinalSizeError, "stream final size changed",
                            frame_type);
    }
  } else if (fin && end < highest_) {
    return TransportError(TransportErrorCode::FinalSizeError,
                          "stream final size below data already received", frame_type);
  }
  if (end > limit_) {
    return TransportError(TransportErrorCode::FlowControlError,
                          "stream data beyond the flow control limit", frame_type);
  }

  // Bytes already read are never stored again, and nothing is stored while discarding. Such frames
  // still move highest_ and the final size below.
  const bool stores = !discarding_ && end > read_offset_;
  const std::uint64_t start = std::max(offset, read_offset_);
  if (stores && !received_.contains(start, end)) {
    // Bound the gap list before touching anything.
    const std::uint64_t max_ranges =
        std::max(kMinRanges, (limit_ - read_offset_) / kBytesPerRange);
    // The cap grows with the window: with limit_ - read_offset_ = 1048576 it is 4096 ranges, and
    // small windows still get 1024. A frame touching an existing range cannot add one, so it
    // passes even at the cap.
    if (received_.size() >= max_ranges && !received_.touches(start, end)) {
      return TransportError(TransportErrorCode::InternalError, "stream data too fragmented",
                            frame_type);
    }
    const std::uint64_t c = chunk_size();
    std::uint64_t pos = start;
    while (pos < end) {
      // Slots are relative to base_: with a chunk size of 4096 and base_ = 8192, pos 13000 lands
      // in slot 1 at byte 712. Only the slots this frame reaches get a chunk.
      const std::uint64_t slot = (pos - base_) / c;
      const std::uint64_t in_chunk = (pos - base_) % c;
      while (chunks_.size() <= slot) chunks_.push_back(nullptr);
      std::uint8_t*& chunk = chunks_[static_cast<std::size_t>(slot)];
      if (chunk == nullptr) chunk = pool_->acquire();
      const std::uint64_t n = std::min(c - in_chunk, end - pos);
      // pos can start past offset (start = max(offset, read_offset_)), so the source index is pos
      // - offset.
      std::memcpy(chunk + in_chunk, data.data() + (pos - offset), static_cast<std::size_t>(n));
      pos += n;
    }
    received_.insert(start, end);
  }

  highest_ = std::max(highest_, end);
  if (fin) final_size_ = end;
  // While discarding, read_offset_ follows highest_, so dropped bytes count as consumed.
  if (discarding_) read_offset_ = highest_;
  if (finished()) release_consumed_chunks();  // a FIN after everything was read
  return {};
}

Result<void, TransportError> RecvBuffer::set_final_size(std::uint64_t size,
                                                        std::uint64_t frame_type) {
  // With a known final size, only that same size is accepted. Otherwise the size may not fall
  // below the highest byte seen.
  if (final_size_ ? size != *final_size_ : size < highest_) {
    return TransportError(TransportErrorCode::FinalSizeError, "stream final size changed",
                          frame_type);
  }
  if (size > limit_) {
    return TransportError(TransportErrorCode::FlowControlError,
                          "stream final size beyond the flow control limit", frame_type);
  }
  final_size_ = size;
  // highest_ jumps to the final size, so the credit a reset stream used covers the whole stream,
  // including bytes never received.
  highest_ = size;
  if (discarding_) read_offset_ = highest_;
  return {};
}

ByteSpan RecvBuffer::peek() const {
  const std::uint64_t n = readable();
  if (n == 0) return {};
  const std::uint64_t in_chunk = read_offset_ - base_;  // < chunk size
  // The span ends at the front chunk's end even when more is readable; read loops over peek and
  // consume to cross chunks.
  const std::uint64_t len = std::min(n, chunk_size() - in_chunk);
  return ByteSpan(chunks_[0] + in_chunk, static_cast<std::size_t>(len));
}

void RecvBuffer::consume(std::uint64_t n) {
  if (n == 0) return;
  read_offset_ += n;
  received_.erase(0, read_offset_);
  release_consumed_chunks();
}

std::size_t RecvBuffer::read(MutableByteSpan out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ByteSpan chunk = peek();
    if (chunk.empty()) break;
    const std::size_t n = std::min(chunk.size(), out.size() - done);
    std::memcpy(out.data() + done, chunk.data(), n);
    consume(n);
    done += n;
  }
  return done;
}

void RecvBuffer::discard() {
  discarding_ = true;
  release_all();
  received_.clear();
  read_offset_ = highest_;
  base_ = read_offset_ - read_offset_ % chunk_size();
}

void RecvBuffer::release_consumed_chunks() {
  const std::uint64_t c = chunk_size();
  // Once the reader reaches the final size nothing more is stored, so every chunk goes back at
  // once and base_ is realigned.
  if (finished()) {
    release_all();
    base_ = read_offset_ - read_offset_ % c;
    return;
  }
  while (read_offset_ - base_ >= c) {
    // If read_offset_ has jumped past every chunk held, base_ is realigned directly instead of
    // stepping one chunk at a time.
    if (chunks_.empty()) {
      base_ = read_offset_ - read_offset_ % c;
      return;
    }
    pool_->release(chunks_.pop_front());
    base_ += c;
  }
}

void RecvBuffer::release_all() {
  while (!chunks_.empty()) pool_->release(chunks_.pop_front());
}

}  // namespace varn::quic
