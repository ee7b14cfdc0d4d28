// The frames the stream layer hands the connection to put in packets, and the
// records the connection keeps of them until their packet is acknowledged or
// declared lost.
//
// STREAM and CRYPTO frames carry their data as views into the send buffer
// (SpanList) and are encoded straight into the packet: the only copy of the
// data on the way out. Encode them before calling into the stream layer again.
// Once encoded, keep `record()` (plain values, no views) with the packet and
// hand it back to StreamMap::on_acked / on_lost (or CryptoStream's).
//
// Control frames are plain values (the frame structs of frame.hpp) and are
// both what is encoded and what is recorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>

#include "quic/frame.hpp"
#include "quic/streams/span_list.hpp"
#include "quic/wire_buffer.hpp"
#include "runtime/result.hpp"

namespace varn::quic {

// The stream data a packet carried.
struct SentStreamData {
  std::uint64_t stream_id = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool fin = false;
  friend bool operator==(const SentStreamData&, const SentStreamData&) = default;
};

// The CRYPTO data a packet carried (its encryption level is the packet's).
struct SentCryptoData {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const SentCryptoData&, const SentCryptoData&) = default;
};

// The control frames the stream layer sends and retransmits.
using StreamControlFrame =
    std::variant<ResetStreamFrame, StopSendingFrame, MaxDataFrame, MaxStreamDataFrame,
                 MaxStreamsFrame, DataBlockedFrame, StreamDataBlockedFrame, StreamsBlockedFrame>;

Frame to_frame(const StreamControlFrame& frame);
std::size_t encoded_size(const StreamControlFrame& frame);

struct OutgoingStreamFrame {
  std::uint64_t stream_id = 0;
  std::uint64_t offset = 0;
  bool fin = false;
  // Without a Length field the frame must end the packet.
  bool has_length = true;
  SpanList data{};

  std::uint64_t length() const { return data.total(); }
  std::size_t encoded_size() const;
  // Writes the whole frame (BufferTooSmall and nothing written when it does not fit).
  Result<std::size_t, EncodeError> encode(WireWriter& out) const;
  SentStreamData record() const { return {stream_id, offset, length(), fin}; }
};

struct OutgoingCryptoFrame {
  std::uint64_t offset = 0;
  SpanList data{};

  std::uint64_t length() const { return data.total(); }
  std::size_t encoded_size() const;
  Result<std::size_t, EncodeError> encode(WireWriter& out) const;
  SentCryptoData record() const { return {offset, length()}; }
};

}  // namespace varn::quic
