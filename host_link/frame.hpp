// Frames: how link messages travel on a stream. Each frame is a 4-byte
// big-endian body length N followed by N bytes of compact JSON; several
// frames follow one another on the same stream.
//
// Bodies longer than kMaxFrameSize (1 MiB; exactly 1 MiB is allowed) are
// refused on both sides with InvalidData "frame too large": the writer before
// writing anything, the reader right after the length, before reading any
// body byte. A received body is allocated at its announced size, so the limit
// bounds what a peer can make the reader reserve.
//
// The codec holds no state and never opens, finishes or resets a stream; the
// caller lends the stream half for one operation and does not reuse a stream
// after abandoning an operation on it (the position is then unknown).
//
// Errors (IoError):
//   - InvalidData "frame too large";
//   - InvalidData with the encoder's message when a request cannot be encoded;
//   - InvalidData with the JSON decoder's display text (message, line and
//     column) when a body is not a valid Response;
//   - UnexpectedEof when the stream ends before or within a frame (the
//     stream's own text); a frame of length 0 is not EOF but a decoding error;
//   - anything else as the stream reported it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host_link/messages.hpp"
#include "runtime/io/byte_stream.hpp"
#include "runtime/io/io_error.hpp"
#include "runtime/result.hpp"

namespace varn::host_link {

inline constexpr std::size_t kMaxFrameSize = 1'048'576;

// Encodes `request`, then writes its length, its body, and flushes.
boost::asio::awaitable<Result<void, IoError>> write_frame(AsyncByteWriter& writer,
                                                          const Request& request);

// Writes one frame around `body` (already encoded JSON).
boost::asio::awaitable<Result<void, IoError>> write_frame_bytes(AsyncByteWriter& writer,
                                                                std::span<const std::uint8_t> body);

// Reads one frame and decodes its body as a Response.
boost::asio::awaitable<Result<Response, IoError>> read_frame(AsyncByteReader& reader);

// Reads one frame's body without decoding it.
boost::asio::awaitable<Result<std::vector<std::uint8_t>, IoError>> read_frame_bytes(
    AsyncByteReader& reader);

}  // namespace varn::host_link
