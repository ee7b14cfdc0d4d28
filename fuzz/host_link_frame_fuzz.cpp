// Any bytes as the stream a host sends a paired client: frames read one after
// another until the first error, through a stream that hands out its bytes
// in pieces of a size the first input byte picks.
//
// Checked against what the bytes say: each frame read takes exactly its
// length field and that many bytes, decodes as its body does on its own, and
// is written back byte for byte; the first error is the one the bytes call
// for (early end of stream, "frame too large" with no body byte taken, or the
// body's decoding error), and the reader never waits on a stream that has
// ended.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "host_link/frame.hpp"
#include "host_link/messages.hpp"

namespace {

using namespace varn;
using namespace varn::host_link;
using boost::asio::awaitable;

// Ends the run at a property that does not hold, naming its line.
void require(bool condition, std::source_location where = std::source_location::current()) {
  if (condition) return;
  std::fprintf(stderr, "property failed at %s:%u\n", where.file_name(), static_cast<unsigned>(where.line()));
  std::abort();
}

// Hands out the input at most `piece` bytes per read, then ends.
class PieceReader final : public AsyncByteReader {
 public:
  PieceReader(std::span<const std::uint8_t> bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}

  awaitable<Result<std::size_t, IoError>> read_some(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min({buffer.size(), piece_, bytes_.size() - position_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), n, buffer.begin());
    position_ += n;
    co_return n;
  }

  std::size_t position() const { return position_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t piece_;
  std::size_t position_ = 0;
};

class VectorWriter final : public AsyncByteWriter {
 public:
  awaitable<Result<std::size_t, IoError>> write_some(std::span<const std::uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    co_return data.size();
  }
  awaitable<Result<void, IoError>> flush() override { co_return Result<void, IoError>{}; }

  std::vector<std::uint8_t> bytes;
};

std::uint32_t read_u32(std::span<const std::uint8_t> bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

awaitable<void> read_stream(std::span<const std::uint8_t> stream, std::size_t piece, bool& done) {
  PieceReader reader(stream, piece);
  for (;;) {
    const std::size_t start = reader.position();
    const auto rest = stream.subspan(start);
    auto frame = co_await read_frame(reader);
    if (rest.size() < 4) {
      require(!frame && frame.error().kind() == IoErrorKind::UnexpectedEof);
      break;
    }
    const std::uint32_t length = read_u32(rest);
    if (length > kMaxFrameSize) {
      require(!frame && frame.error().kind() == IoErrorKind::InvalidData &&
              frame.error().to_string() == "frame too large");
      require(reader.position() == start + 4);
      break;
    }
    if (rest.size() - 4 < length) {
      require(!frame && frame.error().kind() == IoErrorKind::UnexpectedEof);
      break;
    }
    const auto body = rest.subspan(4, length);
    require(reader.position() == start + 4 + length);
    auto alone = decode_response(body);
    if (!alone) {
      require(!frame && frame.error().kind() == IoErrorKind::InvalidData &&
              frame.error().to_string() == alone.error().to_string());
      break;
    }
    require(frame && *frame == *alone);

    VectorWriter writer;
    auto written = co_await write_frame_bytes(writer, body);
    require(written.has_value() && std::ranges::equal(writer.bytes, rest.first(4 + length)));
  }
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // 1 to 8 bytes per read, or everything at once.
  const std::size_t piece = (data[0] & 0x0f) < 8 ? (data[0] & 0x0f) + 1 : size;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(io, read_stream(stream, piece, done), boost::asio::detached);
  io.run();
  // Every read completes at once, so the loop cannot be left waiting.
  require(done);
  return 0;
}
