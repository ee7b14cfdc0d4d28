/*
 * Implements SendBuffer on an offset space where the FIN takes one extra offset at written_. This
 * lets sent_end_, acked_front_, acked_ and lost_ track the FIN with the same range logic as bytes.
 * write copies data into pool chunks indexed from base_. next_range offers lost data first, then
 * new data up to the flow-control limit. on_sent, on_acked and on_lost move offsets between these
 * sets, and fully acknowledged chunks go back to the pool. After reset, write, next_range and the
 * acknowledgement paths do nothing.
 */
#include "quic/streams/send_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace varn::quic {

SendBuffer::SendBuffer(ChunkPool& pool, std::uint64_t capacity)
    : pool_(&pool), capacity_(capacity) {}

SendBuffer::~SendBuffer() {
  while (!chunks_.empty()) pool_->release(chunks_.pop_front());
}

SendBuffer::SendBuffer(SendBuffer&& other) noexcept
    : pool_(other.pool_),
      capacity_(other.capacity_),
      chunks_(std::move(other.chunks_)),
      base_(other.base_),
      written_(other.written_),
      sent_end_(other.sent_end_),
      acked_front_(other.acked_front_),
      acked_(std::move(other.acked_)),
      lost_(std::move(other.lost_)),
      finished_(other.finished_),
      reset_(other.reset_) {}

std::uint64_t SendBuffer::buffered() const {
  if (reset_) return 0;
  // acked_front_ can reach written_ + 1 once the FIN is acknowledged; the min keeps the
  // subtraction from underflowing.
  return written_ - std::min(acked_front_, written_);
}

std::size_t SendBuffer::write(ByteSpan data) {
  if (finished_ || reset_) return 0;
  // room is capacity left after unacknowledged data, so a full buffer accepts 0 bytes. max_total
  // keeps written_ within varint range.
  const std::uint64_t room = capacity_ - std::min(capacity_, buffered());
  const std::uint64_t max_total = kVarintMax - written_;
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>({data.size(), room, max_total}));
  const std::uint64_t c = chunk_size();
  std::size_t done = 0;
  while (done < n) {
    const std::uint64_t slot = (written_ - base_) / c;
    const std::uint64_t in_chunk = (written_ - base_) % c;
    while (chunks_.size() <= slot) chunks_.push_back(pool_->acquire());
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(c - in_chunk, n - done));
    std::memcpy(chunks_[static_cast<std::size_t>(slot)] + in_chunk, data.data() + done, k);
    done += k;
    written_ += k;
  }
  return n;
}

void SendBuffer::finish() {
  if (!reset_) finished_ = true;
}

bool SendBuffer::blocked_at(std::uint64_t new_data_limit) const {
  // Blocked means unsent new data remains and sent_end_ has reached the peer's limit; pending lost
  // data does not count.
  return !reset_ && sent_end_ < written_ && sent_end_ >= new_data_limit;
}

std::optional<SendRange> SendBuffer::next_range(std::uint64_t new_data_limit) const {
  if (reset_) return std::nullopt;
  if (!lost_.empty()) {
    const ByteRange& r = lost_.front();
    // Clamping to written_ strips the FIN's extra offset: with written_ = 100, a lost range
    // [90,101) becomes offset 90, length 10, fin set.
    const std::uint64_t data_end = std::min(r.end, written_);
    return SendRange{r.start, data_end - std::min(r.start, data_end),
                     finished_ && r.end == written_ + 1};
  }
  if (sent_end_ > written_) return std::nullopt;  // everything and the FIN went out
  // New data is capped at the limit but never below sent_end_, so the FIN can go alone without
  // credit: written_ = sent_end_ = 50 with limit 50 yields {50, 0, fin}.
  const std::uint64_t end = std::clamp(new_data_limit, sent_end_, written_);
  const bool fin = finished_ && end == written_;
  if (end == sent_end_ && !fin) return std::nullopt;
  return SendRange{sent_end_, end - sent_end_, fin};
}

void SendBuffer::on_sent(const SendRange& range) {
  if (reset_) return;
  // A range starting below sent_end_ is a retransmission and only leaves lost_. New data advances
  // sent_end_, with the FIN counting as one more offset.
  const std::uint64_t vend = range.offset + range.length + (range.fin ? 1 : 0);
  if (range.offset < sent_end_) {
    lost_.erase(range.offset, vend);
  } else {
    sent_end_ = std::max(sent_end_, vend);
  }
}

std::uint64_t SendBuffer::on_acked(std::uint64_t offset, std::uint64_t length, bool fin) {
  if (reset_) return 0;
  // Capping at sent_end_ keeps an acknowledgement from covering offsets not yet sent.
  const std::uint64_t vend = std::min(offset + length + (fin ? 1 : 0), sent_end_);
  if (vend <= acked_front_) return 0;
  const std::uint64_t before = buffered();
  lost_.erase(offset, vend);
  // Reaching the contiguous front extends it and absorbs out-of-order ranges it now touches: front
  // 0, acked_ {[20,30)}, then an acknowledgement of [0,20) moves the front to 30.
  if (offset <= acked_front_) {
    acked_front_ = vend;
    while (!acked_.empty() && acked_.front().start <= acked_front_) {
      acked_front_ = std::max(acked_front_, acked_.front().end);
      acked_.erase(0, acked_front_);
    }
    release_acked_chunks();
  } else {
    acked_.insert(offset, vend);
  }
  return before - buffered();
}

void SendBuffer::on_lost(std::uint64_t offset, std::uint64_t length, bool fin) {
  if (reset_) return;
  std::uint64_t start = std::max(offset, acked_front_);
  const std::uint64_t vend = std::min(offset + length + (fin ? 1 : 0), sent_end_);
  if (start >= vend) return;
  // Queue the parts between acknowledged ranges.
  for (const ByteRange& a : acked_) {
    if (start >= vend || a.start >= vend) break;
    if (a.end <= start) continue;
    lost_.insert(start, std::min(a.start, vend));
    start = std::max(start, a.end);
  }
  lost_.insert(start, vend);
}

std::uint64_t SendBuffer::span_limit(std::uint64_t offset) const {
  const std::uint64_t c = chunk_size();
  // From offset to its chunk's end, plus kMaxSpans - 1 whole chunks: the most one SpanList can
  // view, since spans splits at chunk boundaries.
  return (c - (offset - base_) % c) + (SpanList::kMaxSpans - 1) * c;
}

SpanList SendBuffer::spans(std::uint64_t offset, std::uint64_t length) const {
  SpanList out;
  const std::uint64_t c = chunk_size();
  std::uint64_t pos = offset;
  const std::uint64_t end = offset + length;
  while (pos < end && out.count < SpanList::kMaxSpans) {
    const std::uint64_t slot = (pos - base_) / c;
    const std::uint64_t in_chunk = (pos - base_) % c;
    const std::uint64_t n = std::min(c - in_chunk, end - pos);
    out.spans[out.count++] =
        ByteSpan(chunks_[static_cast<std::size_t>(slot)] + in_chunk, static_cast<std::size_t>(n));
    pos += n;
  }
  return out;
}

std::uint64_t SendBuffer::reset() {
  if (reset_) return 0;
  // Measured before reset_ is set, because buffered() returns 0 afterwards.
  const std::uint64_t released = buffered();
  while (!chunks_.empty()) pool_->release(chunks_.pop_front());
  acked_.clear();
  lost_.clear();
  reset_ = true;
  return released;
}

void SendBuffer::release_acked_chunks() {
  const std::uint64_t c = chunk_size();
  // The min with written_ leaves out the FIN's extra offset, so only chunks wholly below
  // acknowledged bytes are released.
  const std::uint64_t front = std::min(acked_front_, written_);
  while (!chunks_.empty() && base_ + c <= front) {
    pool_->release(chunks_.pop_front());
    base_ += c;
  }
  // With no chunks left, base_ drops to the boundary at or below front: a chunk size of 4096 and
  // front 10000 give base_ 8192.
  if (chunks_.empty()) base_ = front - front % c;
}

}  // namespace varn::quic
