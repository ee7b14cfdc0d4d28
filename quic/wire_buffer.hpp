// Bounds-checked cursors over caller-owned bytes, for reading and writing the
// QUIC wire format without allocating.
//
// `WireReader` walks a span of received bytes. Every read either succeeds and
// advances, or fails, returns nothing and leaves the position where it was;
// no input can make it read outside its span. Byte fields are returned as
// spans into the original buffer, so they live as long as that buffer.
//
// `WireWriter` fills a span the caller owns. A write either fits completely
// or writes nothing and returns false, so a failed encoder never leaves half
// a field behind. Positions are offsets from the start of the span, which is
// how header fields such as the Length are patched after the payload is known.
//
// `EncodeError` is what encoders built on the writer return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <source_location>
#include <span>
#include <string_view>

#include "quic/varint.hpp"
#include "runtime/error.hpp"

namespace varn::quic {

using ByteSpan = std::span<const std::uint8_t>;
using MutableByteSpan = std::span<std::uint8_t>;

// Content equality of two byte ranges.
inline bool bytes_equal(ByteSpan a, ByteSpan b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

enum class EncodeErrorKind {
  BufferTooSmall,  // the output span cannot hold the encoding
  ValueTooLarge,   // an integer above 2^62-1, or a field longer than its limit
  InvalidValue,    // a value the format cannot express or the peer must reject
};

class EncodeError : public ErrorRecord<EncodeError, EncodeErrorKind> {
 public:
  using ErrorRecord::ErrorRecord;
  static constexpr std::string_view kTypeName = "EncodeError";
  static std::string_view kind_name(EncodeErrorKind kind);
};

class WireReader {
 public:
  explicit WireReader(ByteSpan bytes) : bytes_(bytes) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }
  bool empty() const { return pos_ == bytes_.size(); }
  // All bytes, read or not.
  ByteSpan whole() const { return bytes_; }
  // The unread bytes.
  ByteSpan rest() const { return bytes_.subspan(pos_); }

  std::optional<std::uint8_t> peek_u8() const {
    if (empty()) return std::nullopt;
    return bytes_[pos_];
  }
  std::optional<std::uint8_t> read_u8() {
    if (empty()) return std::nullopt;
    return bytes_[pos_++];
  }
  std::optional<std::uint16_t> read_u16() {
    auto v = read_uint(2);
    if (!v) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
  }
  std::optional<std::uint32_t> read_u32() {
    auto v = read_uint(4);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
  }
  // A big-endian unsigned integer of `length` bytes (1 to 8).
  std::optional<std::uint64_t> read_uint(std::size_t length) {
    if (length == 0 || length > 8 || remaining() < length) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < length; ++i) v = (v << 8) | bytes_[pos_ + i];
    pos_ += length;
    return v;
  }
  std::optional<std::uint64_t> read_varint() {
    auto d = decode_varint(rest());
    if (!d) return std::nullopt;
    pos_ += d->length;
    return d->value;
  }
  // The value and the length it was encoded on.
  std::optional<DecodedVarint> read_varint_with_length() {
    auto d = decode_varint(rest());
    if (!d) return std::nullopt;
    pos_ += d->length;
    return d;
  }
  // The next `length` bytes, as a view into the buffer. `length` may be any
  // 64-bit value read off the wire.
  std::optional<ByteSpan> read_bytes(std::uint64_t length) {
    if (length > remaining()) return std::nullopt;
    ByteSpan out = bytes_.subspan(pos_, static_cast<std::size_t>(length));
    pos_ += static_cast<std::size_t>(length);
    return out;
  }
  // Copies exactly `out.size()` bytes.
  bool read_into(MutableByteSpan out) {
    if (out.size() > remaining()) return false;
    if (!out.empty()) std::memcpy(out.data(), bytes_.data() + pos_, out.size());
    pos_ += out.size();
    return true;
  }
  bool skip(std::uint64_t length) {
    if (length > remaining()) return false;
    pos_ += static_cast<std::size_t>(length);
    return true;
  }

 private:
  ByteSpan bytes_{};
  std::size_t pos_ = 0;
};

class WireWriter {
 public:
  explicit WireWriter(MutableByteSpan out) : out_(out) {}

  // Bytes written so far.
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return out_.size() - pos_; }
  std::size_t capacity() const { return out_.size(); }
  // The whole output span, written or not (for patching earlier fields).
  MutableByteSpan buffer() const { return out_; }
  // The bytes written so far.
  MutableByteSpan written() const { return out_.first(pos_); }

  [[nodiscard]] bool write_u8(std::uint8_t v) {
    if (remaining() < 1) return false;
    out_[pos_++] = v;
    return true;
  }
  [[nodiscard]] bool write_u16(std::uint16_t v) { return write_uint(v, 2); }
  [[nodiscard]] bool write_u32(std::uint32_t v) { return write_uint(v, 4); }
  // The low `length` bytes (1 to 8) of `v`, big-endian.
  [[nodiscard]] bool write_uint(std::uint64_t v, std::size_t length) {
    if (length == 0 || length > 8 || remaining() < length) return false;
    for (std::size_t i = length; i-- > 0;) {
      out_[pos_ + i] = static_cast<std::uint8_t>(v);
      v >>= 8;
    }
    pos_ += length;
    return true;
  }
  // Minimal encoding. Fails for values above kVarintMax.
  [[nodiscard]] bool write_varint(std::uint64_t v) {
    const std::size_t n = encode_varint(out_.subspan(pos_), v);
    pos_ += n;
    return n != 0;
  }
  // Exactly `length` bytes (1, 2, 4 or 8); fails when `v` does not fit.
  [[nodiscard]] bool write_varint(std::uint64_t v, std::size_t length) {
    const std::size_t n = encode_varint(out_.subspan(pos_), v, length);
    pos_ += n;
    return n != 0;
  }
  [[nodiscard]] bool write_bytes(ByteSpan bytes) {
    if (remaining() < bytes.size()) return false;
    if (!bytes.empty()) std::memcpy(out_.data() + pos_, bytes.data(), bytes.size());
    pos_ += bytes.size();
    return true;
  }
  [[nodiscard]] bool write_zeros(std::size_t count) {
    if (remaining() < count) return false;
    if (count != 0) std::memset(out_.data() + pos_, 0, count);
    pos_ += count;
    return true;
  }
  // Moves the position forward over `count` bytes the caller fills later.
  [[nodiscard]] bool reserve(std::size_t count) {
    if (remaining() < count) return false;
    pos_ += count;
    return true;
  }

 private:
  MutableByteSpan out_;
  std::size_t pos_ = 0;
};

}  // namespace varn::quic
