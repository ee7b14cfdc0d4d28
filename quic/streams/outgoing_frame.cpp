/*
 * Encodes the stream layer's outgoing frames. Control frames are turned into the generic Frame and
 * encoded there. STREAM and CRYPTO frames write their own header and copy their SpanList data
 * straight into the WireWriter, after checking varint bounds and the whole size against
 * out.remaining().
 */
#include "quic/streams/outgoing_frame.hpp"

#include "quic/frame_codec.hpp"
#include "quic/varint.hpp"

namespace varn::quic {

Frame to_frame(const StreamControlFrame& frame) {
  return std::visit([](const auto& f) -> Frame { return f; }, frame);
}

std::size_t encoded_size(const StreamControlFrame& frame) {
  return encoded_size(to_frame(frame));
}

namespace {

// Sets the optional-field bits: the offset bit only for a nonzero offset, the length bit only when
// has_length, and the FIN bit only when fin is set.
std::uint64_t stream_type_byte(const OutgoingStreamFrame& f) {
  return frame_type::kStream | (f.offset != 0 ? frame_type::kStreamOff : 0) |
         (f.has_length ? frame_type::kStreamLen : 0) | (f.fin ? frame_type::kStreamFin : 0);
}

}  // namespace

std::size_t OutgoingStreamFrame::encoded_size() const {
  const std::size_t n = data.total();
  return 1 + varint_size(stream_id) + (offset != 0 ? varint_size(offset) : 0) +
         (has_length ? varint_size(n) : 0) + n;
}

Result<std::size_t, EncodeError> OutgoingStreamFrame::encode(WireWriter& out) const {
  const std::uint64_t n = data.total();
  // n > kVarintMax - offset tests offset + n without overflowing, because offset is checked first.
  if (stream_id > kVarintMax || offset > kVarintMax || n > kVarintMax - offset) {
    return EncodeError(EncodeErrorKind::ValueTooLarge);
  }
  const std::size_t size = encoded_size();
  // Checking the full size before writing anything means a frame that does not fit leaves the
  // writer untouched; the ok chain only catches a writer that disagrees.
  if (out.remaining() < size) return EncodeError(EncodeErrorKind::BufferTooSmall);
  bool ok = out.write_varint(stream_type_byte(*this)) && out.write_varint(stream_id);
  if (offset != 0) ok = ok && out.write_varint(offset);
  if (has_length) ok = ok && out.write_varint(n);
  ok = ok && data.copy_to(out);
  if (!ok) return EncodeError(EncodeErrorKind::BufferTooSmall);
  return size;
}

std::size_t OutgoingCryptoFrame::encoded_size() const {
  const std::size_t n = data.total();
  return 1 + varint_size(offset) + varint_size(n) + n;
}

Result<std::size_t, EncodeError> OutgoingCryptoFrame::encode(WireWriter& out) const {
  const std::uint64_t n = data.total();
  if (offset > kVarintMax || n > kVarintMax - offset) {
    return EncodeError(EncodeErrorKind::ValueTooLarge);
  }
  const std::size_t size = encoded_size();
  if (out.remaining() < size) return EncodeError(EncodeErrorKind::BufferTooSmall);
  const bool ok = out.write_varint(frame_type::kCrypto) && out.write_varint(offset) &&
                  out.write_varint(n) && data.copy_to(out);
  if (!ok) return EncodeError(EncodeErrorKind::BufferTooSmall);
  return size;
}

}  // namespace varn::quic
