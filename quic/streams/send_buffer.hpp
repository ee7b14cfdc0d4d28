// The outgoing half of a byte stream: data the application wrote, kept until
// the peer acknowledges it, and the bookkeeping of what to send next.
//
// Written data is appended to chunks from the connection's ChunkPool (one
// copy); frames refer to it in place (`spans`). The connection asks for the
// next range to send: ranges declared lost come first, in offset order, then
// new data up to the peer's flow-control limit. Acknowledged ranges are
// remembered until they join the acknowledged front, and every chunk wholly
// below that front goes back to the pool.
//
// The FIN is handled as one virtual byte at offset `written()` once the
// writer has finished: it is sent, lost, retransmitted and acknowledged like
// data, so a lost FIN is resent alone or with the data before it.
//
// Invariants (in that virtual numbering):
//   acked_front <= every lost range < sent_end <= written (+1 once finished);
//   lost ranges never include acknowledged bytes;
//   buffered() = written - min(acked_front, written) <= capacity.
// After `reset()` nothing is held or sent and every call is a no-op.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "quic/streams/chunk_pool.hpp"
#include "quic/streams/range_set.hpp"
#include "quic/streams/ring_queue.hpp"
#include "quic/streams/span_list.hpp"
#include "quic/varint.hpp"
#include "quic/wire_buffer.hpp"

namespace varn::quic {

// A piece of a stream to put in one frame: `length` bytes at `offset`, then
// the FIN when `fin` (which may come with no data).
struct SendRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool fin = false;
  friend bool operator==(const SendRange&, const SendRange&) = default;
};

class SendBuffer {
 public:
  explicit SendBuffer(ChunkPool& pool, std::uint64_t capacity = kVarintMax);
  ~SendBuffer();
  SendBuffer(SendBuffer&& other) noexcept;
  SendBuffer(const SendBuffer&) = delete;
  SendBuffer& operator=(const SendBuffer&) = delete;
  SendBuffer& operator=(SendBuffer&&) = delete;

  // Appends as much of `data` as fits in the capacity; returns how much.
  // Nothing is accepted once finished or reset.
  std::size_t write(ByteSpan data);
  // No more data: the FIN follows the last byte written. Idempotent.
  void finish();

  bool finished() const { return finished_; }
  bool is_reset() const { return reset_; }
  std::uint64_t capacity() const { return capacity_; }
  // Bytes written so far (the final size once finished).
  std::uint64_t written() const { return written_; }
  // One past the highest data offset ever sent: the flow-control credit used.
  std::uint64_t sent_offset() const { return std::min(sent_end_, written_); }
  // Whether the FIN went out at least once.
  bool fin_sent() const { return finished_ && sent_end_ > written_; }
  // Bytes held for sending or until acknowledged.
  std::uint64_t buffered() const;
  // Every byte and the FIN are acknowledged.
  bool all_acked() const { return finished_ && acked_front_ == written_ + 1; }
  bool has_lost() const { return !lost_.empty(); }
  // New data exists that `new_data_limit` (an absolute offset) keeps back.
  bool blocked_at(std::uint64_t new_data_limit) const;
  // Something to send: a lost range, new data within the limit, or the FIN.
  bool has_pending(std::uint64_t new_data_limit) const {
    return next_range(new_data_limit).has_value();
  }
  std::size_t chunks() const { return chunks_.size(); }

  // The range to send next, as long as it can be: the first lost range, else
  // new data below `new_data_limit`. The caller may shorten it (dropping the
  // FIN when it does) and must then report what it sent with on_sent.
  std::optional<SendRange> next_range(std::uint64_t new_data_limit) const;
  // Records that `range`, a prefix of next_range()'s answer, went out.
  void on_sent(const SendRange& range);
  // The peer acknowledged a range sent earlier. Returns the data bytes this
  // released (buffered() shrank by as much).
  std::uint64_t on_acked(std::uint64_t offset, std::uint64_t length, bool fin);
  // A range sent earlier was declared lost: what of it is not acknowledged
  // will be sent again.
  void on_lost(std::uint64_t offset, std::uint64_t length, bool fin);

  // How many bytes from `offset` fit in one SpanList.
  std::uint64_t span_limit(std::uint64_t offset) const;
  // Views of [offset, offset + length). Preconditions: the range is held
  // (not yet acknowledged) and length <= span_limit(offset).
  SpanList spans(std::uint64_t offset, std::uint64_t length) const;

  // Abandons the stream: drops all data and stops sending. Returns the data
  // bytes released.
  std::uint64_t reset();

 private:
  std::uint64_t chunk_size() const { return pool_->chunk_size(); }
  void release_acked_chunks();

  ChunkPool* pool_;
  std::uint64_t capacity_;
  RingQueue<std::uint8_t*> chunks_;  // chunk i holds [base_ + i*C, base_ + (i+1)*C)
  std::uint64_t base_ = 0;           // chunk-aligned
  std::uint64_t written_ = 0;
  std::uint64_t sent_end_ = 0;    // virtual: counts the FIN once sent
  std::uint64_t acked_front_ = 0; // virtual
  RangeSet acked_;                // virtual ranges above acked_front_
  RangeSet lost_;                 // virtual ranges to send again
  bool finished_ = false;
  bool reset_ = false;
};

}  // namespace varn::quic
