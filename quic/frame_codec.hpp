// Reading frames from a decrypted payload and writing them into a packet.
//
// `decode_frame` reads one frame and returns it, or the transport error the
// connection must close with:
//   FRAME_ENCODING_ERROR  unknown type, a frame cut short by the end of the
//                         payload, or a field out of its range (ACK ranges
//                         below 0, offset + length beyond 2^62-1, a stream
//                         count above 2^60, a bad connection ID length,
//                         retire_prior_to above the sequence number, an
//                         empty NEW_TOKEN);
//   PROTOCOL_VIOLATION    a frame type on more bytes than its minimal encoding.
// The error names the offending frame type. Whether the frame may appear in
// the packet it came in is a separate check (`check_frame_allowed`).
//
// Encoding writes a whole frame or nothing: `encode_frame` first checks that
// the frame is valid and fits, then writes `encoded_size(frame)` bytes. Use
// `encoded_size` and the `max_*_data` helpers to fill packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "quic/frame.hpp"
#include "quic/transport_error.hpp"
#include "quic/wire_buffer.hpp"
#include "runtime/result.hpp"

namespace varn::quic {

// Reads the frame at the reader's position and moves past it. On error the
// reader's position is unspecified: the packet is not read further.
Result<Frame, TransportError> decode_frame(WireReader& in);

// The bytes `frame` encodes to. For frames that encode invalid values (see
// encode_frame) the result is meaningless.
std::size_t encoded_size(const Frame& frame);

// Writes `frame` and returns its size. BufferTooSmall when it does not fit;
// ValueTooLarge for integers above 2^62-1 or a connection ID over 20 bytes;
// InvalidValue for frames a receiver would reject (empty or unordered ACK
// ranges, empty NEW_TOKEN or connection ID, retire_prior_to above the
// sequence number, offset + length beyond 2^62-1, a stream count above 2^60).
Result<std::size_t, EncodeError> encode_frame(WireWriter& out, const Frame& frame);

// The most STREAM data that fits, with its header, in `space` bytes; nullopt
// when not even an empty frame fits.
std::optional<std::size_t> max_stream_data(std::size_t space, std::uint64_t stream_id,
                                           std::uint64_t offset, bool has_length);

// The most CRYPTO data that fits, with its header, in `space` bytes; nullopt
// when not even an empty frame fits.
std::optional<std::size_t> max_crypto_data(std::size_t space, std::uint64_t offset);

}  // namespace varn::quic
