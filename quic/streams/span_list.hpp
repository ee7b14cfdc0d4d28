// Stream data to send, as a few views into the buffer that holds it.
//
// Outgoing STREAM and CRYPTO frames do not copy their data out of the send
// buffer: the data may cross chunk boundaries, so it is a short list of
// spans, copied once into the packet when the frame is encoded.
//
// Invariants: at most kMaxSpans spans, none empty. The spans point into a
// send buffer and stay valid only until that buffer changes (acknowledgment,
// reset); encode the frame before handing the buffer anything else.
#pragma once

#include <array>
#include <cstddef>

#include "quic/wire_buffer.hpp"

namespace varn::quic {

struct SpanList {
  static constexpr std::size_t kMaxSpans = 4;

  std::array<ByteSpan, kMaxSpans> spans{};
  std::size_t count = 0;

  std::size_t total() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i) n += spans[i].size();
    return n;
  }
  const ByteSpan* begin() const { return spans.data(); }
  const ByteSpan* end() const { return spans.data() + count; }

  // Writes every span in order, or nothing when they do not all fit.
  [[nodiscard]] bool copy_to(WireWriter& out) const {
    if (out.remaining() < total()) return false;
    for (const ByteSpan& s : *this) {
      if (!out.write_bytes(s)) return false;
    }
    return true;
  }
};

}  // namespace varn::quic
