// An in-memory byte pipe: a PipeWriter and a PipeReader joined by a bounded
// buffer, for tests of anything that reads or writes a byte stream.
//
// Behaviour, as a QUIC stream would show it:
//   - `write_some` copies as much as fits and waits while the buffer is full;
//   - `read_some` waits while the buffer is empty and the stream is open;
//   - `finish()` (or destroying the writer) ends the stream: the reader still
//     gets every buffered byte, then end of stream (0);
//   - `reset(error)` abandons the stream: buffered bytes are dropped and every
//     later read fails with `error` (ConnectionReset unless told otherwise);
//   - `stop()` (or destroying the reader) makes later writes fail with
//     BrokenPipe; writing after `finish` or `reset` fails with NotConnected.
//
// Each half may be used by one task at a time. The halves may live on
// different threads: the state is locked and waiters are woken through the
// executor given at creation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "runtime/io/byte_stream.hpp"

namespace varn {

namespace detail {
struct PipeState;
}  // namespace detail

class PipeReader final : public AsyncByteReader {
 public:
  PipeReader(PipeReader&&) noexcept = default;
  PipeReader& operator=(PipeReader&& other) noexcept;
  ~PipeReader() override;

  boost::asio::awaitable<Result<std::size_t, IoError>> read_some(
      std::span<std::uint8_t> buffer) override;

  // Bytes written and not read yet.
  std::size_t buffered() const;
  // Stops reading: buffered bytes are dropped, later writes fail.
  void stop();

 private:
  friend struct Pipe;
  explicit PipeReader(std::shared_ptr<detail::PipeState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::PipeState> state_;
};

class PipeWriter final : public AsyncByteWriter {
 public:
  PipeWriter(PipeWriter&&) noexcept = default;
  PipeWriter& operator=(PipeWriter&& other) noexcept;
  ~PipeWriter() override;

  boost::asio::awaitable<Result<std::size_t, IoError>> write_some(
      std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<Result<void, IoError>> flush() override;

  // Ends the stream after the bytes written so far.
  void finish();
  // Abandons the stream; the reader's next read fails with `error`.
  void reset(IoError error = IoError(IoErrorKind::ConnectionReset));

 private:
  friend struct Pipe;
  explicit PipeWriter(std::shared_ptr<detail::PipeState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::PipeState> state_;
};

struct Pipe {
  PipeWriter writer;
  PipeReader reader;

  // A pipe that buffers up to `capacity` bytes (at least 1).
  static Pipe make(const boost::asio::any_io_executor& executor, std::size_t capacity);
};

// One side of a duplex connection: reads what the other side writes.
struct DuplexEnd {
  PipeReader reader;
  PipeWriter writer;
};

// Two pipes crossed: what `first.writer` writes, `second.reader` reads, and
// the other way round.
std::pair<DuplexEnd, DuplexEnd> make_duplex(const boost::asio::any_io_executor& executor,
                                            std::size_t capacity);

}  // namespace varn
