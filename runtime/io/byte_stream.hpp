// Asynchronous byte streams: the receive and send halves of a stream (a QUIC
// stream, an in-memory pipe) as two small interfaces, and the loops that read
// or write a whole buffer over them.
//
// Contracts:
//   - `read_some` waits until at least one byte is available, copies up to
//     `buffer.size()` bytes and returns their count. It returns 0 only at the
//     end of the stream (the peer finished it after all its bytes were read),
//     or when `buffer` is empty.
//   - `write_some` waits until the stream accepts at least one byte and
//     returns how many it took (at least 1 for a non-empty `data`).
//   - `flush` waits until what was written is handed on.
//   - One operation at a time per half; the caller keeps the half alive until
//     the operation completes. An operation abandoned half-way (its coroutine
//     destroyed) leaves the stream at an unspecified position.
//
// Errors are IoError values; a stream reset by the peer reads as
// ConnectionReset, writing to a stream whose reader went away as BrokenPipe
// (or what the transport reports).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "runtime/io/io_error.hpp"
#include "runtime/result.hpp"

namespace varn {

class AsyncByteReader {
 public:
  virtual ~AsyncByteReader() = default;
  virtual boost::asio::awaitable<Result<std::size_t, IoError>> read_some(
      std::span<std::uint8_t> buffer) = 0;
};

class AsyncByteWriter {
 public:
  virtual ~AsyncByteWriter() = default;
  virtual boost::asio::awaitable<Result<std::size_t, IoError>> write_some(
      std::span<const std::uint8_t> data) = 0;
  virtual boost::asio::awaitable<Result<void, IoError>> flush() = 0;
};

// Fills `buffer` completely. The stream ending first is UnexpectedEof with the
// message "early eof"; other errors are returned as the reader reported them.
boost::asio::awaitable<Result<void, IoError>> read_exact(AsyncByteReader& reader,
                                                         std::span<std::uint8_t> buffer);

// Writes all of `data`. A stream that accepts nothing is WriteZero.
boost::asio::awaitable<Result<void, IoError>> write_all(AsyncByteWriter& writer,
                                                        std::span<const std::uint8_t> data);

}  // namespace varn
