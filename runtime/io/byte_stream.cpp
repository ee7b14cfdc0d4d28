/*
 * Both loops call read_some or write_some repeatedly, shrinking the span by each returned count
 * until it is empty. Any error ends the loop at once, and bytes already moved stay moved. An empty
 * span succeeds without calling the stream.
 */
#include "runtime/io/byte_stream.hpp"

namespace varn {

boost::asio::awaitable<Result<void, IoError>> read_exact(AsyncByteReader& reader,
                                                         std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    auto n = co_await reader.read_some(buffer);
    if (!n) co_return fail(std::move(n).error());
    // The buffer is non-empty here, so zero bytes means the stream ended.
    if (*n == 0) co_return fail(IoError(IoErrorKind::UnexpectedEof, "early eof"));
    // A count larger than the span would make subspan undefined, so it is rejected.
    if (*n > buffer.size()) {
      co_return fail(IoError(IoErrorKind::InvalidData, "stream read more bytes than asked for"));
    }
    buffer = buffer.subspan(*n);
  }
  co_return Result<void, IoError>();
}

boost::asio::awaitable<Result<void, IoError>> write_all(AsyncByteWriter& writer,
                                                        std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = co_await writer.write_some(data);
    if (!n) co_return fail(std::move(n).error());
    // Zero progress on non-empty data would otherwise loop forever.
    if (*n == 0) co_return fail(IoError(IoErrorKind::WriteZero));
    if (*n > data.size()) {
      co_return fail(IoError(IoErrorKind::InvalidData, "stream wrote more bytes than given"));
    }
    data = data.subspan(*n);
  }
  co_return Result<void, IoError>();
}

}  // namespace varn
