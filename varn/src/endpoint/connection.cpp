/*
 * Adapts the QUIC driver to the byte-stream interfaces. Driver errors become IoErrors, with the
 * kind chosen from the driver error's kind and the message taken from its display text. The writer
 * and reader pass calls straight to the SendStream and RecvStream and turn any failure into an
 * IoError through to_io_error. The reader remembers when it has seen the end of the stream, so
 * later reads return 0 without touching the stream.
 */
#include "varn/src/endpoint/connection.hpp"

namespace varn {

using boost::asio::awaitable;

std::string driver_error_text(const quic::DriverError& error) { return error.to_string(); }

// Any driver kind not listed, through the default branch, becomes Other. The message is always the
// same text that driver_error_text gives.
IoError to_io_error(const quic::DriverError& error) {
  IoErrorKind kind = IoErrorKind::Other;
  switch (error.kind()) {
    case quic::DriverErrorKind::StreamReset: kind = IoErrorKind::ConnectionReset; break;
    case quic::DriverErrorKind::StreamStopped: kind = IoErrorKind::BrokenPipe; break;
    // A closed connection and a closed endpoint both map to ConnectionAborted, so callers cannot
    // tell the two apart from the kind alone.
    case quic::DriverErrorKind::ConnectionClosed:
    case quic::DriverErrorKind::EndpointClosed: kind = IoErrorKind::ConnectionAborted; break;
    case quic::DriverErrorKind::StreamClosed: kind = IoErrorKind::NotConnected; break;
    default: break;
  }
  return IoError(kind, error.to_string());
}

awaitable<Result<std::size_t, IoError>> QuicStreamWriter::write_some(std::span<const std::uint8_t> data) {
  // The result is the count the stream accepted, which may be less than data.size(). Callers that
  // need everything written must loop.
  auto n = co_await stream_.write(data);
  if (!n) co_return to_io_error(n.error());
  co_return *n;
}

awaitable<Result<void, IoError>> QuicStreamWriter::flush() { co_return Result<void, IoError>(); }

Result<void, IoError> QuicStreamWriter::finish() {
  auto done = stream_.finish();
  if (!done) return to_io_error(done.error());
  return {};
}

awaitable<Result<std::size_t, IoError>> QuicStreamReader::read_some(std::span<std::uint8_t> buffer) {
  // An empty buffer returns 0 without reading, the same value as end of stream. Once the end has
  // been seen, every later call returns 0.
  if (buffer.empty() || ended_) co_return std::size_t{0};
  // The loop only repeats on a read that gives zero bytes without the end.
  for (;;) {
    auto r = co_await stream_.read(buffer);
    if (!r) co_return to_io_error(r.error());
    if (r->fin) ended_ = true;
    // A read of 0 bytes without the end cannot happen (the driver waits);
    // with the end it is the end.
    if (r->bytes > 0 || r->fin) co_return r->bytes;
  }
}

}  // namespace varn
