// The host link's follow stream and request writing, over in-memory pipes
// standing in for one QUIC stream, and its dial-time refusals.
//
// Arguments of co_awaited calls are named locals: g++ 12 destroys some
// temporaries of a co_await full-expression twice.
#include "host_link/link.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "host_link/frame.hpp"
#include "runtime/io/pipe.hpp"
#include "tests/runtime/async_test_support.hpp"
#include "tests/support/run_coroutine.hpp"

namespace varn::host_link {
namespace {

using boost::asio::awaitable;

// A connection whose one stream is a pair of pipes the test holds the other
// ends of.
class FakeConnection final : public LinkConnection {
 public:
  FakeConnection(boost::asio::io_context& io, bool refuse) : io_(io), refuse_(refuse) {}

  awaitable<Result<StreamHalves, std::string>> open_bi() override {
    if (refuse_) co_return fail(std::string("connection lost"));
    auto [mine, theirs] = make_duplex(io_.get_executor(), 1 << 16);
    host.emplace(std::move(theirs));
    co_return StreamHalves{std::make_unique<PipeWriter>(std::move(mine.writer)),
                           std::make_unique<PipeReader>(std::move(mine.reader))};
  }
  awaitable<void> close() override {
    ++closes;
    co_return;
  }

  std::optional<DuplexEnd> host;  // the host's side of the stream
  int closes = 0;

 private:
  boost::asio::io_context& io_;
  bool refuse_;
};

std::vector<std::uint8_t> frame_bytes(std::string_view json) {
  const auto n = static_cast<std::uint32_t>(json.size());
  std::string framed;
  for (int shift : {24, 16, 8, 0}) framed.push_back(static_cast<char>((n >> shift) & 0xff));
  framed += json;
  return std::vector<std::uint8_t>(framed.begin(), framed.end());
}

class LinkTest : public ::testing::Test {
 protected:
  void run(const std::function<awaitable<void>()>& body) { test::run_to_completion(io_, body); }

  // Opens a follow stream on a fake connection, lets the host side write
  // `host_bytes` (then finish unless told otherwise), and collects what `next`
  // yields until end or error.
  std::vector<std::string> follow(std::vector<std::uint8_t> host_bytes, bool finish = true,
                                  std::string* request_seen = nullptr) {
    std::vector<std::string> items;
    run([&]() -> awaitable<void> {
      auto conn = std::make_unique<FakeConnection>(io_, false);
      auto* fake = conn.get();
      HostLink link(std::move(conn), "tok");
      std::string endpoint = "inbox";
      auto stream = co_await link.digest_follow(endpoint);
      EXPECT_TRUE(stream);
      if (!stream) co_return;
      auto request = co_await read_frame_bytes(fake->host->reader);
      EXPECT_TRUE(request);
      if (request && request_seen) request_seen->assign(request->begin(), request->end());
      auto wrote = co_await write_all(fake->host->writer, host_bytes);
      EXPECT_TRUE(wrote);
      if (finish) fake->host->writer.finish();
      for (;;) {
        auto item = co_await stream->next();
        if (auto* d = std::get_if<FollowDelta>(&item)) {
          items.push_back("delta:" + d->text);
          continue;
        }
        if (std::holds_alternative<FollowEnd>(item)) items.push_back("end");
        if (auto* e = std::get_if<FollowError>(&item)) items.push_back("error:" + e->text);
        break;
      }
      co_await link.close();
      EXPECT_EQ(fake->closes, 1);
    });
    return items;
  }

  boost::asio::io_context io_;
};

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(LinkTest, SendsTheFollowRequestAndYieldsDeltasThenEnd) {
  std::string request;
  auto items = follow(concat({frame_bytes(R"({"result":"digest-delta","delta":"one"})"),
                              frame_bytes(R"({"delta":"two","result":"digest-delta"})")}),
                      true, &request);
  EXPECT_EQ(request, R"({"rpc":"digest-follow","token":"tok","endpoint":"inbox"})");
  EXPECT_EQ(items, (std::vector<std::string>{"delta:one", "delta:two", "end"}));
}

TEST_F(LinkTest, WhatTheHostSendsDecidesTheOutcome) {
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
      {frame_bytes(R"({"result":"pong"})"), "error:unexpected frame on follow stream: Pong"},
      {frame_bytes(R"({"result":"paired","endpoint":"a","host_version":"b"})"),
       R"(error:unexpected frame on follow stream: Paired { endpoint: "a", host_version: "b" })"},
      {frame_bytes(R"({"result":"error","message":"no such endpoint \"x\""})"),
       "error:no such endpoint \"x\""},
      {std::vector<std::uint8_t>{0x00, 0x20, 0x00, 0x00}, "error:read delta: frame too large"},
      {frame_bytes("{}"), "error:read delta: missing field `result` at line 1 column 2"},
      // A stream that ends inside a frame is the host finishing it.
      {std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x09, '{'}, "end"},
      {std::vector<std::uint8_t>{}, "end"},
  };
  for (const auto& [bytes, outcome] : cases) {
    auto items = follow(bytes);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0], outcome);
  }
}

TEST_F(LinkTest, ResetStreamIsAReadError) {
  std::vector<std::string> items;
  run([&]() -> awaitable<void> {
    auto conn = std::make_unique<FakeConnection>(io_, false);
    auto* fake = conn.get();
    HostLink link(std::move(conn), "tok");
    std::string endpoint = "e";
    auto stream = co_await link.digest_follow(endpoint);
    EXPECT_TRUE(stream);
    if (!stream) co_return;
    fake->host->writer.reset();
    auto item = co_await stream->next();
    auto* e = std::get_if<FollowError>(&item);
    EXPECT_NE(e, nullptr);
    if (e) items.push_back(e->text);
  });
  EXPECT_EQ(items, std::vector<std::string>{"read delta: connection reset"});
}

TEST_F(LinkTest, OpeningAndWritingFailuresCarryTheirPrefix) {
  run([&]() -> awaitable<void> {
    HostLink refused(std::make_unique<FakeConnection>(io_, true), "tok");
    std::string endpoint = "e";
    auto stream = co_await refused.digest_follow(endpoint);
    EXPECT_FALSE(stream);
    if (!stream) {
      EXPECT_EQ(stream.error(), "open_bi: connection lost");
    }

    // A request over the frame limit is refused before anything is written.
    HostLink link(std::make_unique<FakeConnection>(io_, false), "tok");
    std::string huge(1'048'576, 'x');
    auto big = co_await link.digest_follow(huge);
    EXPECT_FALSE(big);
    if (!big) {
      EXPECT_EQ(big.error(), "write request: frame too large");
    }
  });
}

TEST_F(LinkTest, ConnectChecksTheNodeKeyBeforeBinding) {
  run([&]() -> awaitable<void> {
    QrPayload payload{1, std::string(63, 'a'), "inbox", "tok"};
    auto link = co_await HostLink::connect(payload);
    EXPECT_FALSE(link);
    if (!link) {
      EXPECT_EQ(link.error(), "bad node key in QR payload: invalid length");
    }
  });
}

// A valid key gets past the key check, binds an endpoint and fails the dial:
// the payload gives no address and nothing looks the host up. Only the
// outer error's text is shown.
TEST(LinkDial, AValidKeyWithoutAddressFailsTheDial) {
  varn::testing::run_async([]() -> awaitable<void> {
    QrPayload payload{1, SecretKey::from_bytes({3}).public_key().to_string(), "inbox", "tok"};
    auto dialled = co_await HostLink::connect(payload);
    EXPECT_FALSE(dialled);
    if (!dialled) {
      EXPECT_EQ(dialled.error(), "dial host: ConnectError::Connect");
    }
  }());
}

}  // namespace
}  // namespace varn::host_link
