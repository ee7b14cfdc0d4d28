// The link host's service over in-memory pipes standing in for QUIC streams:
// a test client writes request frames on one pipe and reads the response
// frames from the other, while the service serves the host's ends on a task
// of its own that finishes its send half when `serve` returns.
//
// Arguments of co_awaited calls are named locals: g++ 12 destroys some
// temporaries of a co_await full-expression twice.
#include "tools/link-host/link_host_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "host_link/frame.hpp"
#include "runtime/io/pipe.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "tests/runtime/async_test_support.hpp"

namespace varn::link_host {
namespace {

using boost::asio::awaitable;
using host_link::Request;
using host_link::Response;
using std::chrono::milliseconds;
using testing::bounded;

// Compared byte for byte by the service: the refusal cases below show that an empty token and one
// with a trailing space both fail.
constexpr const char* kToken = "s3cret";
// UTF-8 of several lengths: 2 (ü, ß, é), 3 (日本, ✗), 4 (🙂).
constexpr const char* kWide =
    "Gr\xc3\xbc\xc3\x9f"
    "e \xe6\x97\xa5\xe6\x9c\xac \xe2\x9c\x97 \xf0\x9f\x99\x82";

// One stream between the test client and the service.
struct ClientStream {
  // The client's write half. Finishing it ends the stream's requests, and reset() cuts it off.
  PipeWriter requests;
  // The client's read half, where response frames arrive.
  PipeReader responses;
  // The serving task. Joining it gives the reason `serve` returned.
  JoinHandle<StreamEnd> served;
};

// Finishing the response half once `serve` returns is what lets the client's next read end with
// UnexpectedEof, which `next` reports as "end".
awaitable<StreamEnd> serve_host_side(std::shared_ptr<LinkHostService> service,
                                     std::shared_ptr<PipeReader> requests, PipeWriter responses) {
  const StreamEnd end = co_await service->serve(requests, responses);
  responses.finish();
  co_return end;
}

// `capacity` bounds the bytes a pipe holds, so a small value makes the host's writes wait until
// the client reads.
awaitable<ClientStream> open_stream(std::shared_ptr<LinkHostService> service,
                                    std::size_t capacity = 1 << 16) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto [client, host] = make_duplex(executor, capacity);
  auto reader = std::make_shared<PipeReader>(std::move(host.reader));
  auto served =
      spawn(serve_host_side(std::move(service), std::move(reader), std::move(host.writer)));
  co_return ClientStream{std::move(client.writer), std::move(client.reader), std::move(served)};
}

// What the client reads next: "delta:TEXT", "error:TEXT", the debug form of
// any other response, "end" when the host finished the stream.
awaitable<std::string> next(ClientStream& stream) {
  // `bounded` limits the wait, so a host that never answers gives "hung" instead of blocking the
  // test.
  auto frame = co_await bounded(host_link::read_frame(stream.responses));
  if (!frame) co_return "hung";
  if (!*frame) {
    // A clean end of the stream is the only io error reported as "end". Any other shows as "io:"
    // plus its text, which no expectation matches.
    if (frame->error().kind() == IoErrorKind::UnexpectedEof) co_return "end";
    co_return "io:" + frame->error().to_string();
  }
  const Response& response = frame->value();
  if (auto* delta = std::get_if<Response::DigestDelta>(&response.value))
    co_return "delta:" + delta->delta;
  if (auto* error = std::get_if<Response::Error>(&response.value))
    co_return "error:" + error->message;
  co_return host_link::debug_string(response);
}

// Writes one request frame and does not read. Follow requests use this, since their answers arrive
// later and one at a time.
awaitable<void> send_request(ClientStream& stream, const Request::Variant& variant) {
  const Request request{variant};
  auto wrote = co_await host_link::write_frame(stream.requests, request);
  EXPECT_TRUE(wrote) << wrote.error().to_string();
}

awaitable<std::string> ask(ClientStream& stream, const Request::Variant& variant) {
  co_await send_request(stream, variant);
  co_return co_await next(stream);
}

// On a timeout or a failed join it records a failure and returns ReadFailed, so the caller's own
// comparison still has a value to check.
awaitable<StreamEnd> served(ClientStream& stream) {
  auto joined = co_await bounded(stream.served.join());
  if (!joined || !*joined) {
    ADD_FAILURE() << "the serving task did not end";
    co_return StreamEnd::ReadFailed;
  }
  co_return joined->value();
}

// Until the endpoint has `count` followers (a follow request is taken on the
// host's own task, so the test waits for it before sending).
awaitable<bool> followers_reach(MessageStore& store, std::size_t count) {
  // Polls once a millisecond, 20,000 times, so it gives up after roughly twenty seconds.
  for (int i = 0; i < 20'000; ++i) {
    if (store.follower_count("inbox") == count) co_return true;
    co_await sleep(milliseconds(1));
  }
  ADD_FAILURE() << "followers never reached " << count;
  co_return false;
}

class ServiceTest : public ::testing::Test {
 protected:
  // Each call makes a fresh store and replaces `store_`, so `store_` always belongs to the service
  // made last. The clock starts at 1000 and adds one per reading, which is why messages carry
  // ts_ms 1000, then 1001.
  std::shared_ptr<LinkHostService> service(std::optional<FollowScript> script = std::nullopt) {
    // Held by shared_ptr so every copy of the lambda advances the same counter.
    auto next_ms = std::make_shared<std::uint64_t>(1000);
    store_ = MessageStore::make({"inbox"}, [next_ms] { return (*next_ms)++; });
    // The service's settings: the token it demands, the endpoint name "inbox" and an optional
    // follow script.
    return std::make_shared<LinkHostService>(ServiceConfig{kToken, "inbox", std::move(script)},
                                             store_);
  }

  std::shared_ptr<MessageStore> store_;
};

// The steps depend on their order. The first send stores m1, so the listing shows one message at
// seq 1 and a snapshot after seq 1 has no changes. An unknown endpoint is an Error response, yet
// the stream goes on. The first drain returns m1 and the second returns nothing, because a drain
// removes what it returns.
TEST_F(ServiceTest, AnswersEachRequestOfAStreamInTurnUntilTheClientFinishes) {
  using R = Request;
  struct Step {
    R::Variant request;
    std::string answer;
  };
  const std::vector<Step> steps = {
      {R::Ping{kToken}, "Pong"},
      {R::Pair{kToken, "phone"}, R"(Paired { endpoint: "inbox", host_version: "link-host 1" })"},
      {R::Send{kToken, "inbox", "alice", "", "hi"},
       R"(SendResult { outcome: "m1", success: true })"},
      {R::Send{kToken, "nowhere", "alice", "", "lost"},
       R"(SendResult { outcome: "unknown endpoint \"nowhere\"", success: false })"},
      {R::ListEndpoints{kToken},
       R"(Endpoints { json: "[{\"endpoint\":\"inbox\",\"messages\":1,\"seq\":1}]" })"},
      {R::DigestSnapshot{kToken, "inbox", 1},
       R"(Digest { json: "{\"endpoint\":\"inbox\",\"seq\":1,\"changes\":[]}" })"},
      {R::DigestSnapshot{kToken, "nowhere", std::nullopt}, R"(error:unknown endpoint "nowhere")"},
      {R::HistoryFetch{kToken, "inbox", 0},
       R"(History { entries: [HistoryEntry { msg_id: Some("m1"), ts_ms: 1000, dir: In, from: "alice", body: "hi", json: None }] })"},
      {R::HistoryFetch{kToken, "nowhere", 0}, R"(error:unknown endpoint "nowhere")"},
      {R::HistoryFetchAll{kToken, 5},
       R"(AllHistory { endpoints: [EndpointHistory { endpoint: "inbox", entries: [HistoryEntry { msg_id: Some("m1"), ts_ms: 1000, dir: In, from: "alice", body: "hi", json: None }] }] })"},
      {R::SpoolDrain{kToken, "phone"},
       R"(Drained { entries: [SpoolEntry { msg_id: Some("m1"), ts_ms: 1000, from: "alice", kind: "message", body: "hi", json: None }] })"},
      {R::SpoolDrain{kToken, "phone"}, "Drained { entries: [] }"},
  };
  testing::run_async([&]() -> awaitable<void> {
    auto host = service();
    auto stream = co_await open_stream(host);
    for (const auto& step : steps) {
      const Request::Variant request = step.request;
      const std::string answer = co_await ask(stream, request);
      EXPECT_EQ(answer, step.answer);
    }
    // Finishing the request half makes `serve` return Ended, after which the client reads "end".
    stream.requests.finish();
    const std::string last = co_await next(stream);
    EXPECT_EQ(last, "end");
    const StreamEnd end = co_await served(stream);
    EXPECT_EQ(end, StreamEnd::Ended);
  }());
}

std::vector<std::uint8_t> frame_of(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(n >> 24),
                                   static_cast<std::uint8_t>(n >> 16),
                                   static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST_F(ServiceTest, ARefusedRequestIsAnsweredWithAnErrorAndEndsTheStream) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {frame_of(R"({"rpc":"ping","token":"guess"})"), "error:invalid token"},
      {frame_of(R"({"rpc":"ping","token":""})"), "error:invalid token"},
      {frame_of(R"({"rpc":"ping","token":"s3cret "})"), "error:invalid token"},
      // The scripted endpoint is not replayed without the token.
      {frame_of(R"({"rpc":"digest-follow","token":"guess","endpoint":"inbox"})"),
       "error:invalid token"},
      {frame_of(R"({"rpc":"digest-follow","token":"s3cret","endpoint":"nowhere"})"),
       R"(error:unknown endpoint "nowhere")"},
      {frame_of(R"({"rpc":"digest-follow","token":"s3cret","endpoint":"in\u00e9\ud83d\ude42"})"),
       "error:unknown endpoint \"in\xc3\xa9\xf0\x9f\x99\x82\""},
      {frame_of(R"({"rpc":"reboot","token":"s3cret"})"),
       "error:unknown variant `reboot`, expected one of `pair`, `ping`, `list-endpoints`, `send`, "
       "`digest-snapshot`, `digest-follow`, `history-fetch`, `history-fetch-all`, `spool-drain` at "
       "line 1 column 15"},
      {frame_of(""), "error:EOF while parsing a value at line 1 column 0"},
      {{0x00, 0x10, 0x00, 0x01}, "error:frame too large"},
  };
  // With a script set, the follow case with a bad token shows that the script is checked against
  // the token and not replayed.
  FollowScript script{{ScriptDelta{"scripted"}}};
  for (const auto& c : cases) {
    testing::run_async([&]() -> awaitable<void> {
      auto host = service(script);
      auto stream = co_await open_stream(host);
      // A good request right behind the refused one is never answered.
      std::vector<std::uint8_t> bytes = c.bytes;
      const auto ping = frame_of(R"({"rpc":"ping","token":"s3cret"})");
      // Only rows whose frame has a body get the ping. The empty body and the header-only
      // too-large frame are exactly 4 bytes.
      if (c.bytes.size() > 4) bytes.insert(bytes.end(), ping.begin(), ping.end());
      auto wrote = co_await write_all(stream.requests, bytes);
      EXPECT_TRUE(wrote);
      const std::string answer = co_await next(stream);
      EXPECT_EQ(answer, c.answer);
      const std::string after = co_await next(stream);
      // Nothing follows the Error: the ping written right behind it is never answered.
      EXPECT_EQ(after, "end");
      const StreamEnd end = co_await served(stream);
      EXPECT_EQ(end, StreamEnd::Refused);
    }());
  }
}

TEST_F(ServiceTest, EveryFollowGetsOneDeltaPerSendOnAnotherStreamUntilTheHostStops) {
  testing::run_async([&]() -> awaitable<void> {
    auto host = service();
    auto first = co_await open_stream(host);
    auto second = co_await open_stream(host);
    auto sender = co_await open_stream(host);
    const Request::Variant follow_inbox = Request::DigestFollow{kToken, "inbox"};
    co_await send_request(first, follow_inbox);
    co_await send_request(second, follow_inbox);
    if (!co_await followers_reach(*store_, 2)) co_return;

    const Request::Variant send1 =
        Request::Send{kToken, "inbox", "alice", R"({"k":"\u00e9"})", kWide};
    const std::string sent1 = co_await ask(sender, send1);
    EXPECT_EQ(sent1, R"(SendResult { outcome: "m1", success: true })");
    const Request::Variant send2 = Request::Send{kToken, "inbox", "bob", "", "second"};
    const std::string sent2 = co_await ask(sender, send2);
    EXPECT_EQ(sent2, R"(SendResult { outcome: "m2", success: true })");
    // The payload text keeps its backslash-u escape as written, so inside the delta's JSON string
    // that backslash is itself escaped.
    const std::string delta1 =
        std::string(
            R"(delta:{"endpoint":"inbox","seq":1,"msg_id":"m1","ts_ms":1000,"from":"alice","body":")") +
        kWide + R"(","json":"{\"k\":\"\\u00e9\"}"})";
    const std::string delta2 =
        R"(delta:{"endpoint":"inbox","seq":2,"msg_id":"m2","ts_ms":1001,"from":"bob","body":"second"})";
    for (ClientStream* follow : {&first, &second}) {
      const std::string got1 = co_await next(*follow);
      EXPECT_EQ(got1, delta1);
      const std::string got2 = co_await next(*follow);
      EXPECT_EQ(got2, delta2);
    }

    // `stop` ends every follow with FollowStopped and removes its follower. A stream that isn't
    // following keeps answering afterwards.
    host->stop();
    for (ClientStream* follow : {&first, &second}) {
      const std::string last = co_await next(*follow);
      EXPECT_EQ(last, "end");
      const StreamEnd end = co_await served(*follow);
      EXPECT_EQ(end, StreamEnd::FollowStopped);
    }
    EXPECT_EQ(store_->follower_count("inbox"), 0u);
    // The request stream is not a follow: it goes on.
    const Request::Variant ping = Request::Ping{kToken};
    const std::string pong = co_await ask(sender, ping);
    EXPECT_EQ(pong, "Pong");
  }());
}

// Finishing the request half doesn't end a follow. Resetting it ends the follow at once with
// ClientGone. The finished stream then keeps getting deltas until its client stops reading, after
// which the next delta's write fails with WriteFailed and the follower is removed.
TEST_F(ServiceTest, AFollowLastsWhileTheClientCanReadAndEndsWhenItGoes) {
  testing::run_async([&]() -> awaitable<void> {
    auto host = service();
    auto finished = co_await open_stream(host);
    auto reset = co_await open_stream(host);
    const Request::Variant follow_inbox = Request::DigestFollow{kToken, "inbox"};
    co_await send_request(finished, follow_inbox);
    co_await send_request(reset, follow_inbox);
    if (!co_await followers_reach(*store_, 2)) co_return;

    // Finishing its half says nothing about reading: still followed, and
    // stray bytes after the request are dropped.
    const std::vector<std::uint8_t> stray = {1, 2, 3};
    auto wrote = co_await write_all(finished.requests, stray);
    EXPECT_TRUE(wrote);
    finished.requests.finish();
    // Only the reset stream ends here, so the follower count should fall from 2 to 1.
    reset.requests.reset();
    const StreamEnd reset_end = co_await served(reset);
    EXPECT_EQ(reset_end, StreamEnd::ClientGone);
    if (!co_await followers_reach(*store_, 1)) co_return;

    EXPECT_TRUE(store_->send("inbox", "alice", "", "still here"));
    const std::string delta = co_await next(finished);
    EXPECT_EQ(
        delta,
        R"(delta:{"endpoint":"inbox","seq":1,"msg_id":"m1","ts_ms":1000,"from":"alice","body":"still here"})");
    // Stops the client's reading side of the pipe, so the host's next write on this stream fails.
    finished.responses.stop();
    EXPECT_TRUE(store_->send("inbox", "alice", "", "nobody reads this"));
    const StreamEnd finished_end = co_await served(finished);
    EXPECT_EQ(finished_end, StreamEnd::WriteFailed);
    EXPECT_EQ(store_->follower_count("inbox"), 0u);
  }());
}

// With a 16-byte pipe the host's first delta write waits, so the store's queue for this follower
// fills. kFollowQueueCapacity + 10 sends overflow it. The client then reads at least a queue's
// worth of deltas in seq order, fewer than the number of sends, followed by "follow fell behind",
// the end of the stream and FellBehind.
TEST_F(ServiceTest, AFollowThatFallsBehindGetsWhatItHeldThenAnError) {
  testing::run_async([&]() -> awaitable<void> {
    auto host = service();
    // Room for less than one frame: the host waits on its first write.
    auto follow = co_await open_stream(host, 16);
    const Request::Variant follow_inbox = Request::DigestFollow{kToken, "inbox"};
    co_await send_request(follow, follow_inbox);
    if (!co_await followers_reach(*store_, 1)) co_return;
    const std::size_t sends = kFollowQueueCapacity + 10;
    for (std::size_t i = 0; i < sends; ++i)
      EXPECT_TRUE(store_->send("inbox", "a", "", std::to_string(i)));

    std::size_t deltas = 0;
    std::string last;
    for (;;) {
      last = co_await next(follow);
      if (last.rfind("delta:", 0) != 0) break;
      // The trailing comma keeps seq 1 from matching inside "seq":10.
      const std::string seq = "\"seq\":" + std::to_string(deltas + 1) + ",";
      EXPECT_NE(last.find(seq), std::string::npos) << last;
      ++deltas;
    }
    EXPECT_EQ(last, "error:follow fell behind");
    EXPECT_GE(deltas, kFollowQueueCapacity);
    EXPECT_LT(deltas, sends);
    const std::string after = co_await next(follow);
    EXPECT_EQ(after, "end");
    const StreamEnd end = co_await served(follow);
    EXPECT_EQ(end, StreamEnd::FellBehind);
  }());
}

// Every item a follow yields until the end of its stream.
awaitable<std::vector<std::string>> follow_all(std::shared_ptr<LinkHostService> host) {
  auto stream = co_await open_stream(std::move(host));
  const Request::Variant follow_inbox = Request::DigestFollow{kToken, "inbox"};
  co_await send_request(stream, follow_inbox);
  std::vector<std::string> items;
  for (;;) {
    std::string item = co_await next(stream);
    items.push_back(std::move(item));
    if (items.back().rfind("delta:", 0) != 0) break;
  }
  if (items.back().rfind("error:", 0) == 0) {
    std::string item = co_await next(stream);
    items.push_back(std::move(item));
  }
  const StreamEnd end = co_await served(stream);
  EXPECT_EQ(end, StreamEnd::ScriptDone);
  co_return items;
}

// Nothing after an end or an error step is replayed, a script with no end step ends after its last
// step, and an empty script ends at once. Two rounds on one service show that each follow starts
// at the first step. After each follow has ended, the endpoint has no followers, and a send still
// succeeds.
TEST_F(ServiceTest, AScriptIsReplayedFromTheStartOnEveryFollow) {
  struct Case {
    std::vector<ScriptStep> steps;
    std::vector<std::string> items;
  };
  const std::string wide = kWide;
  const std::vector<Case> cases = {
      {{ScriptDelta{"a"}, ScriptDelta{wide}, ScriptEnd{}, ScriptDelta{"never"}},
       {"delta:a", "delta:" + wide, "end"}},
      {{ScriptDelta{"a"}, ScriptError{"host says no " + wide}, ScriptDelta{"never"}},
       {"delta:a", "error:host says no " + wide, "end"}},
      {{ScriptDelta{"only"}}, {"delta:only", "end"}},
      {{}, {"end"}},
  };
  for (const auto& c : cases) {
    testing::run_async([&]() -> awaitable<void> {
      auto host = service(FollowScript{c.steps});
      // From the start each time.
      for (int round = 0; round < 2; ++round) {
        const std::vector<std::string> items = co_await follow_all(host);
        EXPECT_EQ(items, c.items) << "round " << round;
      }
      // Sends are stored, and not streamed in the script's place.
      EXPECT_TRUE(store_->send("inbox", "a", "", "b"));
      EXPECT_EQ(store_->follower_count("inbox"), 0u);
    }());
  }
}

// run_paused is used with a one-hour sleep in the script, so Clock::now() reads stay close to the
// 250 ms step. The gap between the two deltas must fall between 250 and 300 ms. `stop` then ends
// the stream during the hour-long sleep, well before the hour passes, with FollowStopped.
TEST_F(ServiceTest, AScriptPausesForItsSleepsAndAStopCutsASleepShort) {
  const FollowScript script{{ScriptDelta{"before"}, ScriptSleep{milliseconds(250)},
                             ScriptDelta{"after"}, ScriptSleep{std::chrono::hours(1)},
                             ScriptDelta{"never"}}};
  testing::run_paused([&]() -> awaitable<void> {
    auto host = service(script);
    auto stream = co_await open_stream(host);
    const Request::Variant follow_inbox = Request::DigestFollow{kToken, "inbox"};
    co_await send_request(stream, follow_inbox);
    const std::string first = co_await next(stream);
    EXPECT_EQ(first, "delta:before");
    const Instant before = Clock::now();
    const std::string second = co_await next(stream);
    EXPECT_EQ(second, "delta:after");
    const Instant after = Clock::now();
    EXPECT_GE(after - before, milliseconds(250));
    EXPECT_LT(after - before, milliseconds(300));
    host->stop();
    const std::string last = co_await next(stream);
    EXPECT_EQ(last, "end");
    EXPECT_LT(Clock::now() - after, std::chrono::hours(1));
    const StreamEnd end = co_await served(stream);
    EXPECT_EQ(end, StreamEnd::FollowStopped);
  }());
}

// Three 400,000-byte bodies are each small enough to send. A HistoryFetch with limit 0 returns all
// three, over 1.2 MB, and the host answers with an Error instead of that frame. A limit of 1
// returns only m3, the newest, and fits. The ping after it shows the stream carried on.
TEST_F(ServiceTest, AResponseTooLargeForAFrameIsAnErrorAndTheStreamGoesOn) {
  testing::run_async([&]() -> awaitable<void> {
    auto host = service();
    auto stream = co_await open_stream(host);
    const Request::Variant send =
        Request::Send{kToken, "inbox", "a", "", std::string(400'000, 'x')};
    for (int i = 0; i < 3; ++i) {
      const std::string sent = co_await ask(stream, send);
      EXPECT_EQ(sent, "SendResult { outcome: \"m" + std::to_string(i + 1) + "\", success: true }");
    }
    const Request::Variant fetch_all = Request::HistoryFetch{kToken, "inbox", 0};
    const std::string refused = co_await ask(stream, fetch_all);
    EXPECT_EQ(refused, "error:response too large: frame too large");
    const Request::Variant fetch_one = Request::HistoryFetch{kToken, "inbox", 1};
    const std::string one = co_await ask(stream, fetch_one);
    EXPECT_EQ(one.rfind("History { entries: [HistoryEntry { msg_id: Some(\"m3\")", 0), 0u)
        << one.substr(0, 80);
    const Request::Variant ping = Request::Ping{kToken};
    const std::string pong = co_await ask(stream, ping);
    EXPECT_EQ(pong, "Pong");
  }());
}

}  // namespace
}  // namespace varn::link_host
