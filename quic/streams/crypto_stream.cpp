/*
 * Holds one encryption level's CRYPTO data in a SendBuffer and a RecvBuffer drawn from a shared
 * ChunkPool. Outgoing bytes are queued by write and cut into frames by next_frame, and ack and
 * loss feedback go back into the send buffer with the fin flag always false. Incoming frames pass
 * the buffer-limit check and are then inserted. After discard(), writing, framing, feedback,
 * inserting and consuming do nothing.
 */
#include "quic/streams/crypto_stream.hpp"

#include <algorithm>

#include "quic/frame_codec.hpp"
#include "quic/varint.hpp"

namespace varn::quic {

CryptoStream::CryptoStream(ChunkPool& pool, std::uint64_t buffer_limit)
    : send_(pool), recv_(pool, kVarintMax), buffer_limit_(buffer_limit) {}

void CryptoStream::write(ByteSpan data) {
  if (!discarded_) send_.write(data);
}

bool CryptoStream::has_data_to_send() const {
  return !discarded_ && send_.has_pending(kVarintMax);
}

std::optional<OutgoingCryptoFrame> CryptoStream::next_frame(std::size_t space) {
  if (discarded_) return std::nullopt;
  const auto range = send_.next_range(kVarintMax);
  if (!range || range->length == 0) return std::nullopt;
  const auto max_len = max_crypto_data(space, range->offset);
  if (!max_len || *max_len == 0) return std::nullopt;
  const std::uint64_t len =
      std::min({range->length, std::uint64_t{*max_len}, send_.span_limit(range->offset)});
  OutgoingCryptoFrame frame{range->offset, send_.spans(range->offset, len)};
  // Recorded as sent at once, so the next call moves on to the following range.
  send_.on_sent({range->offset, len, false});
  return frame;
}

void CryptoStream::on_acked(const SentCryptoData& sent) {
  if (!discarded_) send_.on_acked(sent.offset, sent.length, false);
}

void CryptoStream::on_lost(const SentCryptoData& sent) {
  if (!discarded_) send_.on_lost(sent.offset, sent.length, false);
}

void CryptoStream::resend_unacked() {
  // Marks offsets 0 through sent_offset as lost, so next_frame sends them again.
  if (!discarded_) send_.on_lost(0, send_.sent_offset(), false);
}

bool CryptoStream::all_acked() const { return send_.buffered() == 0 && !send_.has_lost(); }

Result<void, TransportError> CryptoStream::on_crypto_frame(const CryptoFrame& frame) {
  if (discarded_) return {};
  const std::uint64_t end = frame.offset + frame.data.size();  // <= 2^62-1: decoded
  // Only the part past the read offset counts. With read_offset 1000 and a limit of 16384, an end
  // of 17384 is accepted and 17385 is rejected; data wholly below the read offset always passes.
  if (end > recv_.read_offset() && end - recv_.read_offset() > buffer_limit_) {
    return TransportError(TransportErrorCode::CryptoBufferExceeded,
                          "crypto data beyond the crypto buffer", frame_type::kCrypto);
  }
  return recv_.insert(frame.offset, frame.data, false, frame_type::kCrypto);
}

void CryptoStream::consume(std::size_t n) {
  // n is clamped to readable(), so asking for more consumes only what is there.
  if (!discarded_) recv_.consume(std::min<std::uint64_t>(n, recv_.readable()));
}

void CryptoStream::discard() {
  discarded_ = true;
  send_.reset();
  recv_.discard();
}

}  // namespace varn::quic
