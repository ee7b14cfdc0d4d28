// Reassembly of one incoming byte stream (a QUIC stream's receiving part, or
// a CRYPTO stream) for delivery in order.
//
// Frames arrive out of order, overlapping and duplicated. Each new byte is
// copied once, into a chunk from the connection's ChunkPool at its place in
// the stream; the reader then copies it out (`read`) or looks at it in place
// (`peek` / `consume`). A chunk goes back to the pool as soon as the reader
// has moved past it, so an in-order stream holds one or two chunks and, once
// the pool has warmed up, allocates nothing per frame.
//
// Invariants:
//   - Memory is bounded by the limit: nothing at or beyond `limit()` (the
//     receive limit advertised to the peer) is ever stored; data that would
//     need it is FLOW_CONTROL_ERROR. Bytes below `read_offset()` are never
//     stored again. The gap list is bounded too (see kBytesPerRange).
//   - Final size: once a FIN has set it, it never changes. A FIN at another
//     size, a FIN below data already received, or data past it is
//     FINAL_SIZE_ERROR.
//   - read_offset() <= contiguous end <= highest_offset() <= limit().
//   - After `discard()` (reset, or the reader stopped) nothing is stored but
//     sizes are still checked, and read_offset() follows highest_offset() so
//     the discarded bytes count as consumed for flow control.
// Stored data is not compared with retransmissions of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "quic/streams/chunk_pool.hpp"
#include "quic/streams/range_set.hpp"
#include "quic/streams/ring_queue.hpp"
#include "quic/transport_error.hpp"
#include "quic/wire_buffer.hpp"
#include "runtime/result.hpp"

namespace varn::quic {

class RecvBuffer {
 public:
  // Out-of-order data may form at most max(kMinRanges, window / kBytesPerRange)
  // separate ranges, `window` being limit() - read_offset(). Past that the
  // peer is fragmenting on purpose: INTERNAL_ERROR.
  static constexpr std::uint64_t kMinRanges = 1024;
  static constexpr std::uint64_t kBytesPerRange = 256;

  // `limit`: the receive limit advertised for this stream (an absolute offset).
  RecvBuffer(ChunkPool& pool, std::uint64_t limit);
  ~RecvBuffer();
  RecvBuffer(RecvBuffer&& other) noexcept;
  RecvBuffer(const RecvBuffer&) = delete;
  RecvBuffer& operator=(const RecvBuffer&) = delete;
  RecvBuffer& operator=(RecvBuffer&&) = delete;

  std::uint64_t limit() const { return limit_; }
  // Raises the limit (a lower value is ignored).
  void set_limit(std::uint64_t limit);

  // The next offset the reader gets.
  std::uint64_t read_offset() const { return read_offset_; }
  // One past the largest offset received: the flow-control credit used.
  std::uint64_t highest_offset() const { return highest_; }
  std::optional<std::uint64_t> final_size() const { return final_size_; }
  // Bytes readable now, in order from read_offset().
  std::uint64_t readable() const;
  // The final size is known and every byte before it has arrived.
  bool all_received() const;
  // The reader has reached the final size.
  bool finished() const { return final_size_ && read_offset_ == *final_size_; }
  bool discarding() const { return discarding_; }
  // Chunks held from the pool.
  std::size_t chunks() const;

  // Stores `data` received at `offset`; `fin` marks offset + size as the final
  // size. `frame_type` is named in errors. Errors: FINAL_SIZE_ERROR,
  // FLOW_CONTROL_ERROR, INTERNAL_ERROR (see above). On error nothing changes.
  Result<void, TransportError> insert(std::uint64_t offset, ByteSpan data, bool fin,
                                      std::uint64_t frame_type);
  // Learns the final size from a RESET_STREAM: FINAL_SIZE_ERROR when it
  // contradicts a known final size or data already received; FLOW_CONTROL_ERROR
  // beyond the limit.
  Result<void, TransportError> set_final_size(std::uint64_t size, std::uint64_t frame_type);

  // The readable bytes up to the end of the first chunk (empty when none).
  // Valid until the next non-const call.
  ByteSpan peek() const;
  // Marks `n` bytes as read. Precondition: n <= readable().
  void consume(std::uint64_t n);
  // Copies up to out.size() readable bytes; returns how many.
  std::size_t read(MutableByteSpan out);
  // Drops stored data and stops storing: see above.
  void discard();

 private:
  void release_consumed_chunks();
  void release_all();
  std::uint64_t chunk_size() const { return pool_->chunk_size(); }

  ChunkPool* pool_;
  RingQueue<std::uint8_t*> chunks_;  // chunk i holds [base_ + i*C, base_ + (i+1)*C); may be null
  std::uint64_t base_ = 0;           // chunk-aligned, <= read_offset_
  RangeSet received_;                // stored ranges, all >= read_offset_
  std::uint64_t read_offset_ = 0;
  std::uint64_t highest_ = 0;
  std::uint64_t limit_;
  std::optional<std::uint64_t> final_size_;
  bool discarding_ = false;
};

}  // namespace varn::quic
