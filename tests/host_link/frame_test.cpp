// The frame codec over an in-memory pipe: sizes at and beyond the limit,
// several frames on one stream, the ends of a stream, and decoding errors.
//
// Arguments of co_awaited calls are named locals: g++ 12 destroys some
// temporaries of a co_await full-expression twice.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "host_link/frame.hpp"
#include "runtime/io/pipe.hpp"
#include "tests/support/run_coroutine.hpp"

namespace varn::host_link {
namespace {

using boost::asio::awaitable;

// The text's bytes are copied unchanged, with no terminator.
std::vector<std::uint8_t> bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// A 4-byte big-endian length: `prefix(50)` is 00 00 00 32.
std::vector<std::uint8_t> prefix(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

class FrameTest : public ::testing::Test {
 protected:
  // Runs `body` on `io_` until it ends before returning, so the steps of a test happen strictly
  // one after another.
  void run(const std::function<awaitable<void>()>& body) { test::run_to_completion(io_, body); }

  // Puts raw bytes on the pipe and, unless told otherwise, finishes it.
  void feed(std::vector<std::uint8_t> data, bool finish = true) {
    // Every byte is written before the writer is finished, and the write must succeed.
    run([&]() -> awaitable<void> {
      auto r = co_await write_all(pipe_.writer, data);
      EXPECT_TRUE(r);
    });
    if (finish) pipe_.writer.finish();
  }

  // `out` is always set once `run` returns, because the read's coroutine runs to its end.
  Result<Response, IoError> read_one() {
    std::optional<Result<Response, IoError>> out;
    run([&]() -> awaitable<void> { out.emplace(co_await read_frame(pipe_.reader)); });
    return std::move(*out);
  }

  boost::asio::io_context io_;
  // 4 << 20 is 4 MiB, room for a whole largest frame plus its prefix, so one coroutine can write
  // before any reader drains it.
  Pipe pipe_ = Pipe::make(io_.get_executor(), 4 << 20);
};

TEST_F(FrameTest, RequestOnTheWire) {
  run([&]() -> awaitable<void> {
    // This message serializes to 50 bytes of JSON, which is the length `prefix(50)` announces
    // below.
    const Request request{Request::DigestFollow{"t", "e"}};
    auto r = co_await write_frame(pipe_.writer, request);
    EXPECT_TRUE(r);
  });
  // Takes exactly what the write left buffered, prefix and body together.
  std::vector<std::uint8_t> wire(pipe_.reader.buffered());
  run([&]() -> awaitable<void> { EXPECT_TRUE(co_await read_exact(pipe_.reader, wire)); });
  auto expected = prefix(50);
  auto body = bytes(R"({"rpc":"digest-follow","token":"t","endpoint":"e"})");
  expected.insert(expected.end(), body.begin(), body.end());
  EXPECT_EQ(wire, expected);
}

TEST_F(FrameTest, LargestFrameIsReadThroughASmallPipe) {
  // Exactly 1 MiB of JSON, written and read concurrently through 64 KiB.
  const std::string head = R"({"result":"digest-delta","delta":")";
  const std::string tail = R"("})";
  // The filler is sized so that head, filler and tail add up to exactly `kMaxFrameSize`.
  const std::string delta(kMaxFrameSize - head.size() - tail.size(), 'x');
  const auto body = bytes(head + delta + tail);
  ASSERT_EQ(body.size(), kMaxFrameSize);

  // 64 << 10 is 64 KiB, so the writer stalls until the reader drains the pipe; both are spawned
  // before `io_.run`, which returns only once both have ended.
  Pipe small = Pipe::make(io_.get_executor(), 64 << 10);
  std::optional<Result<void, IoError>> written;
  std::optional<Result<Response, IoError>> read;
  boost::asio::co_spawn(
      io_, [&]() -> awaitable<void> { written.emplace(co_await write_frame_bytes(small.writer, body)); },
      boost::asio::detached);
  boost::asio::co_spawn(
      io_, [&]() -> awaitable<void> { read.emplace(co_await read_frame(small.reader)); },
      boost::asio::detached);
  io_.run();
  ASSERT_TRUE(written && *written);
  ASSERT_TRUE(read && *read) << read->error().to_string();
  EXPECT_EQ(std::get<Response::DigestDelta>((*read)->value).delta, delta);
}

TEST_F(FrameTest, OversizedAnnouncementIsRefusedBeforeTheBody) {
  // The announced size is one over the limit, so the reader must refuse after reading only the 4
  // prefix bytes.
  auto data = prefix(kMaxFrameSize + 1);
  auto body = bytes("ABCDEFGHIJ");
  data.insert(data.end(), body.begin(), body.end());
  feed(data);

  auto r = read_one();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(r.error().to_string(), "frame too large");
  // Every body byte is still in the pipe, starting with the first.
  EXPECT_EQ(pipe_.reader.buffered(), body.size());
  std::vector<std::uint8_t> first(1);
  run([&]() -> awaitable<void> { EXPECT_TRUE(co_await read_exact(pipe_.reader, first)); });
  EXPECT_EQ(first[0], 'A');
}

TEST_F(FrameTest, ThreeFramesBackToBackThenCleanEnd) {
  run([&]() -> awaitable<void> {
    for (std::string d : {"one", "two", "three"}) {
      const auto body = bytes(R"({"result":"digest-delta","delta":")" + d + R"("})");
      auto r = co_await write_frame_bytes(pipe_.writer, body);
      EXPECT_TRUE(r);
    }
  });
  pipe_.writer.finish();
  // After three whole frames and `finish`, the fourth read meets the end with no bytes at all and
  // still reports `UnexpectedEof`.
  for (std::string d : {"one", "two", "three"}) {
    auto r = read_one();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(std::get<Response::DigestDelta>(r->value).delta, d);
  }
  auto end = read_one();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), IoErrorKind::UnexpectedEof);
}

TEST_F(FrameTest, EndsOfStream) {
  struct Case {
    std::vector<std::uint8_t> data;
    IoErrorKind kind;
    std::string text;
  };
  auto with_body = [](std::uint32_t n, std::string_view body) {
    auto v = prefix(n);
    v.insert(v.end(), body.begin(), body.end());
    return v;
  };
  // An empty stream, 2 of the 4 prefix bytes, or 5 of 10 body bytes are early ends. Whole frames
  // with bad JSON fail as `InvalidData` with the parser's message, and the 20-byte body is 17
  // bytes of JSON, a space, "x" and a newline, hence column 19. A 2 MiB announcement and
  // 0xFFFFFFFF are over the limit.
  const std::vector<Case> cases = {
      {{}, IoErrorKind::UnexpectedEof, "early eof"},
      {{0x00, 0x00}, IoErrorKind::UnexpectedEof, "early eof"},
      {with_body(10, "{\"res"), IoErrorKind::UnexpectedEof, "early eof"},
      // A whole frame whose body is not a Response is not the end of the stream.
      {with_body(2, "{}"), IoErrorKind::InvalidData, "missing field `result` at line 1 column 2"},
      {with_body(0, ""), IoErrorKind::InvalidData, "EOF while parsing a value at line 1 column 0"},
      {with_body(4, "nope"), IoErrorKind::InvalidData, "expected ident at line 1 column 2"},
      {with_body(20, R"({"result":"pong"} x)" "\n"), IoErrorKind::InvalidData,
       "trailing characters at line 1 column 19"},
      {with_body(static_cast<std::uint32_t>(2u << 20), ""), IoErrorKind::InvalidData,
       "frame too large"},
      {prefix(0xFFFFFFFF), IoErrorKind::InvalidData, "frame too large"},
  };
  for (const auto& c : cases) {
    // A fresh pipe per case, since the last one was finished; 1 MiB holds every case's bytes.
    pipe_ = Pipe::make(io_.get_executor(), 1 << 20);
    feed(c.data);
    auto r = read_one();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

TEST_F(FrameTest, StreamErrorsPassThrough) {
  // The prefix promises 10 body bytes, and the writer is reset instead of finished, so the waiting
  // read gets the reset error as it was given.
  feed(prefix(10), /*finish=*/false);
  pipe_.writer.reset(IoError(IoErrorKind::ConnectionReset, "stream reset by peer: code 7"));
  auto r = read_one();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::ConnectionReset);
  EXPECT_EQ(r.error().to_string(), "stream reset by peer: code 7");

  // With the reader stopped, a write on the same pipe must fail.
  pipe_.reader.stop();
  run([&]() -> awaitable<void> {
    const Request ping{Request::Ping{"t"}};
    auto w = co_await write_frame(pipe_.writer, ping);
    EXPECT_FALSE(w);
  });
}

TEST_F(FrameTest, WriterRefusesOversizedMessagesBeforeWriting) {
  const std::string head = R"({"rpc":"digest-follow","token":")";
  const std::string tail = R"(","endpoint":"e"})";
  // Sized so the serialized request is exactly `kMaxFrameSize` bytes.
  const std::string fits(kMaxFrameSize - head.size() - tail.size(), 't');

  std::optional<Result<void, IoError>> at_limit;
  std::optional<Result<void, IoError>> over;
  run([&]() -> awaitable<void> {
    const Request request{Request::DigestFollow{fits, "e"}};
    at_limit.emplace(co_await write_frame(pipe_.writer, request));
  });
  ASSERT_TRUE(at_limit && *at_limit);
  EXPECT_EQ(pipe_.reader.buffered(), 4 + kMaxFrameSize);

  // A fresh pipe, since the frame at the limit is still buffered; one more byte of token must then
  // be refused with nothing written.
  pipe_ = Pipe::make(io_.get_executor(), 4 << 20);
  run([&]() -> awaitable<void> {
    const Request request{Request::DigestFollow{fits + "t", "e"}};
    over.emplace(co_await write_frame(pipe_.writer, request));
  });
  ASSERT_TRUE(over);
  ASSERT_FALSE(*over);
  EXPECT_EQ(over->error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(over->error().to_string(), "frame too large");
  EXPECT_EQ(pipe_.reader.buffered(), 0u);

  std::optional<Result<void, IoError>> bad_text;
  run([&]() -> awaitable<void> {
    // "\xff" is not valid UTF-8, so the request is refused before any byte reaches the pipe.
    const Request request{Request::Ping{"\xff"}};
    bad_text.emplace(co_await write_frame(pipe_.writer, request));
  });
  ASSERT_TRUE(bad_text);
  ASSERT_FALSE(*bad_text);
  EXPECT_EQ(bad_text->error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(bad_text->error().to_string(), "string is not valid UTF-8");
  EXPECT_EQ(pipe_.reader.buffered(), 0u);
}

}  // namespace
}  // namespace varn::host_link
