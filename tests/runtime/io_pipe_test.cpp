// Byte-stream I/O: IoError texts, and the in-memory pipe's bounded buffer,
// end of stream, reset and broken-pipe behaviour that stream users rely on.
//
// Arguments of co_awaited calls are named locals: g++ 12 destroys some
// temporaries of a co_await full-expression twice.
#include <gtest/gtest.h>

#include <cerrno>
#include <numeric>
#include <optional>
#include <system_error>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/io/pipe.hpp"

namespace varn {
namespace {

using boost::asio::awaitable;

// IoError displays the message given at construction, if any, and otherwise a fixed lowercase
// description of its kind. Wrapping it in AnyError must keep the same text.
TEST(IoError, DisplayIsTheMessageOrTheKindsDescription) {
  struct Case {
    IoError error;
    std::string text;
  };
  // The last case shows that an explicit message replaces the kind description even for a kind
  // that has one.
  const std::vector<Case> cases = {
      {IoError(IoErrorKind::InvalidData), "invalid data"},
      {IoError(IoErrorKind::UnexpectedEof), "unexpected end of file"},
      {IoError(IoErrorKind::ConnectionReset), "connection reset"},
      {IoError(IoErrorKind::NotConnected), "not connected"},
      {IoError(IoErrorKind::BrokenPipe), "broken pipe"},
      {IoError(IoErrorKind::TimedOut), "timed out"},
      {IoError(IoErrorKind::ConnectionAborted), "connection aborted"},
      {IoError(IoErrorKind::Other), "other error"},
      {IoError(IoErrorKind::InvalidData, "frame too large"), "frame too large"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(AnyError(c.error).to_string(), c.text);
  }
  // kind_name is the enumerator's spelling, distinct from the display text "unexpected end of
  // file".
  EXPECT_EQ(IoError::kind_name(IoErrorKind::UnexpectedEof), "UnexpectedEof");

  // from_error_code maps ECONNRESET to the ConnectionReset kind. The display is not the kind
  // description but the system message plus " (os error N)", where N is the raw errno value.
  auto reset = IoError::from_error_code(std::error_code(ECONNRESET, std::system_category()));
  EXPECT_EQ(reset.kind(), IoErrorKind::ConnectionReset);
  EXPECT_EQ(reset.to_string(),
            std::error_code(ECONNRESET, std::system_category()).message() + " (os error " +
                std::to_string(ECONNRESET) + ")");
}

// All coroutines run on this one io_context on the test thread. drain leaves its outcome in
// received, read_error and eof, which the tests read after running the context.
class PipeTest : public ::testing::Test {
 protected:
  template <class F>
  void spawn(F body) {
    // With detached, the completion is dropped, so results reach the test only through captured
    // variables.
    boost::asio::co_spawn(io_, std::move(body), boost::asio::detached);
  }

  // Reads until end of stream or error, in chunks of `chunk` bytes.
  awaitable<void> drain(PipeReader& reader, std::size_t chunk) {
    std::vector<std::uint8_t> buf(chunk);
    for (;;) {
      // A failed read sets read_error, zero bytes means end of stream, and otherwise only the
      // first n bytes of buf are new. Copying the whole buffer would repeat stale bytes from an
      // earlier chunk.
      auto n = co_await reader.read_some(buf);
      if (!n) {
        read_error.emplace(n.error());
        co_return;
      }
      if (*n == 0) {
        eof = true;
        co_return;
      }
      received.insert(received.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }

  boost::asio::io_context io_;
  std::vector<std::uint8_t> received;
  std::optional<IoError> read_error;
  bool eof = false;
};

TEST_F(PipeTest, WriterWaitsWhileFullAndReaderGetsEverythingInOrder) {
  // With capacity 4 and 10 bytes, the writer stalls after 4. The reader takes 3 at a time, freeing
  // room, until all 10 arrive in order and finish() gives end of stream.
  Pipe pipe = Pipe::make(io_.get_executor(), 4);
  std::vector<std::uint8_t> data(10);
  std::iota(data.begin(), data.end(), std::uint8_t{1});

  std::optional<Result<void, IoError>> written;
  spawn([&]() -> awaitable<void> {
    written.emplace(co_await write_all(pipe.writer, data));
    pipe.writer.finish();
  });
  // poll runs only ready handlers and returns, leaving the writer suspended so its partial
  // progress can be checked.
  io_.poll();
  EXPECT_FALSE(written.has_value());  // waiting for room after 4 bytes
  EXPECT_EQ(pipe.reader.buffered(), 4u);

  spawn([&]() -> awaitable<void> { co_await drain(pipe.reader, 3); });
  io_.run();
  ASSERT_TRUE(written && *written);
  EXPECT_EQ(received, data);
  EXPECT_TRUE(eof);
  EXPECT_FALSE(read_error);
}

TEST_F(PipeTest, FinishGivesBufferedBytesThenEndOfStream) {
  Pipe pipe = Pipe::make(io_.get_executor(), 16);
  const std::vector<std::uint8_t> data = {1, 2, 3};
  spawn([&]() -> awaitable<void> { EXPECT_TRUE(co_await write_all(pipe.writer, data)); });
  io_.run();
  // restart is needed once run has returned; without it the next run returns at once and nothing
  // executes.
  io_.restart();
  pipe.writer.finish();

  spawn([&]() -> awaitable<void> { co_await drain(pipe.reader, 2); });
  io_.run();
  io_.restart();
  EXPECT_EQ(received, data);
  EXPECT_TRUE(eof);

  std::optional<Result<void, IoError>> exact;
  spawn([&]() -> awaitable<void> {
    std::vector<std::uint8_t> one(1);
    // The stream has ended and is empty. read_exact fails with UnexpectedEof carrying its own
    // message "early eof", not the kind description.
    exact.emplace(co_await read_exact(pipe.reader, one));
  });
  io_.run();
  io_.restart();
  ASSERT_TRUE(exact);
  ASSERT_FALSE(*exact);
  EXPECT_EQ(exact->error().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(exact->error().to_string(), "early eof");

  // Writing after the end is refused.
  std::optional<Result<std::size_t, IoError>> late;
  // After finish, write_some fails with NotConnected instead of buffering.
  spawn([&]() -> awaitable<void> { late.emplace(co_await pipe.writer.write_some(data)); });
  io_.run();
  ASSERT_TRUE(late);
  ASSERT_FALSE(*late);
  EXPECT_EQ(late->error().kind(), IoErrorKind::NotConnected);
}

TEST_F(PipeTest, ResetDropsBufferedBytesAndWakesTheReader) {
  Pipe waiting = Pipe::make(io_.get_executor(), 16);
  spawn([&]() -> awaitable<void> { co_await drain(waiting.reader, 8); });
  io_.poll();  // the reader is waiting on an empty pipe
  EXPECT_FALSE(eof || read_error);
  // reset with no argument wakes the waiting reader with ConnectionReset instead of end of stream.
  waiting.writer.reset();
  io_.run();
  io_.restart();
  ASSERT_TRUE(read_error);
  EXPECT_EQ(read_error->kind(), IoErrorKind::ConnectionReset);
  EXPECT_EQ(read_error->to_string(), "connection reset");

  read_error.reset();
  Pipe buffered = Pipe::make(io_.get_executor(), 16);
  const std::vector<std::uint8_t> data = {1, 2, 3};
  spawn([&]() -> awaitable<void> { EXPECT_TRUE(co_await write_all(buffered.writer, data)); });
  io_.run();
  io_.restart();
  // Given an IoError, reset hands exactly that error to the reader and discards the 3 buffered
  // bytes, so received stays empty.
  buffered.writer.reset(IoError(IoErrorKind::ConnectionAborted, "closed by peer: 9"));
  spawn([&]() -> awaitable<void> { co_await drain(buffered.reader, 8); });
  io_.run();
  ASSERT_TRUE(read_error);
  EXPECT_EQ(read_error->kind(), IoErrorKind::ConnectionAborted);
  EXPECT_EQ(read_error->to_string(), "closed by peer: 9");
  EXPECT_TRUE(received.empty());
}

TEST_F(PipeTest, DroppingTheWriterEndsTheStreamAndStoppingTheReaderBreaksThePipe) {
  std::optional<Pipe> pipe = Pipe::make(io_.get_executor(), 16);
  // Moving the reader out lets the optional, and with it the writer, be destroyed later while the
  // reader stays alive.
  PipeReader reader = std::move(pipe->reader);
  const std::vector<std::uint8_t> data = {7, 8};
  spawn([&]() -> awaitable<void> {
    EXPECT_TRUE(co_await write_all(pipe->writer, data));
    // Destroying the writer acts like finish: the reader still gets 7 and 8, then end of stream.
    pipe.reset();  // the writer goes away
  });
  spawn([&]() -> awaitable<void> { co_await drain(reader, 8); });
  io_.run();
  EXPECT_EQ(received, data);
  EXPECT_TRUE(eof);

  io_.restart();
  // With capacity 1 and two bytes, the writer stalls after one. stop() on the reader makes that
  // pending write fail with BrokenPipe.
  Pipe other = Pipe::make(io_.get_executor(), 1);
  std::optional<Result<void, IoError>> written;
  spawn([&]() -> awaitable<void> { written.emplace(co_await write_all(other.writer, data)); });
  io_.poll();  // one byte in, waiting for room
  EXPECT_FALSE(written.has_value());
  other.reader.stop();
  io_.run();
  ASSERT_TRUE(written);
  ASSERT_FALSE(*written);
  EXPECT_EQ(written->error().kind(), IoErrorKind::BrokenPipe);
}

TEST_F(PipeTest, DuplexEndsAreCrossed) {
  // The two ends are crossed: bytes written on a's writer reach b's reader and the reverse.
  auto duplex = make_duplex(io_.get_executor(), 8);
  DuplexEnd& a = duplex.first;
  DuplexEnd& b = duplex.second;
  const std::vector<std::uint8_t> ping = {'p'};
  const std::vector<std::uint8_t> pong = {'q', 'r'};
  // Each buffer is sized to the message it should receive, so read_exact completes after exactly
  // that many bytes.
  std::vector<std::uint8_t> at_b(1);
  std::vector<std::uint8_t> at_a(2);
  spawn([&]() -> awaitable<void> {
    EXPECT_TRUE(co_await write_all(a.writer, ping));
    EXPECT_TRUE(co_await read_exact(a.reader, at_a));
  });
  spawn([&]() -> awaitable<void> {
    EXPECT_TRUE(co_await read_exact(b.reader, at_b));
    EXPECT_TRUE(co_await write_all(b.writer, pong));
  });
  io_.run();
  EXPECT_EQ(at_b, ping);
  EXPECT_EQ(at_a, pong);
}

}  // namespace
}  // namespace varn
