// The relay client against a scripted relay written here: what the upgrade
// request carries, upgrade responses the relay tool never sends, handshake
// frames out of order, early ends, notices by protocol version, skipped
// messages, a sink that writes only when flushed, and a ping nobody answers.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "tests/runtime/async_test_support.hpp"
#include "varn-relay/src/client.hpp"
#include "varn-relay/src/ping_tracker.hpp"
#include "varn-relay/src/protos/auth_proof.hpp"
#include "varn-relay/src/protos/handshake.hpp"
#include "varn-relay/src/protos/handshake_error.hpp"

namespace varn::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Ws = websocket::stream<tcp::socket>;

// One connection, served on a thread by a script. Blocking I/O; the script
// ends when it returns or the client goes away.
class FakeRelay {
 public:
  // With a status other than 101, serve answers with a plain HTTP response and the script never
  // runs.
  struct Options {
    // Answered instead of the upgrade when not 101.
    unsigned status = 101;
    // The Sec-WebSocket-Protocol of the upgrade response; none: absent.
    std::optional<std::string> protocol = "varn-relay-v2";
    // Runs after the websocket accept with the stream in binary mode. When it returns, serve
    // closes with a normal close code.
    std::function<void(Ws&, FakeRelay&)> script = {};
  };

  // The ephemeral loopback port is bound and listening before the thread starts. This means port_
  // and url are valid as soon as the constructor returns, and an early client waits in the
  // backlog.
  explicit FakeRelay(Options options) : options_(std::move(options)), acceptor_(io_) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // serve does all I/O with blocking calls on this thread. io_ only backs the sockets and is
    // never run.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeRelay() {
    // If no client connected, serve is still blocked in accept and the join below would hang. A
    // throwaway connection wakes it. accepted_ is atomic because serve sets it on the other
    // thread.
    if (!accepted_) {
      // Unblocks the accept.
      tcp::socket poke(io_);
      beast::error_code ignored;
      poke.connect(acceptor_.local_endpoint(), ignored);
    }
    // Waits for serve, and so for the script, which usually ends only when the client closes or
    // goes away.
    thread_.join();
  }

  // path_and_query is appended verbatim after the port.
  std::string url(std::string path_and_query = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path_and_query;
  }
  std::uint16_t port() const { return port_; }
  // The HTTP upgrade request exactly as serve read it off the socket. It is empty if no client
  // ever sent one.
  const bhttp::request<bhttp::string_body>& request() const { return request_; }

  // Records a message the client sent; the test waits for them.
  void record(Bytes message) {
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(message));
    // Wakes received() waiters so they can recheck their count.
    changed_.notify_all();
  }
  // The messages received so far, waiting up to `limit` for at least `count`.
  std::vector<Bytes> received(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // wait_for also returns at the limit, so the caller gets whatever arrived, possibly fewer than
    // count. A limit of 0ms is a plain snapshot. The vector is returned by copy.
    changed_.wait_for(lock, limit, [&] { return received_.size() >= count; });
    return received_;
  }

  static void send(Ws& ws, const Bytes& frame, bool text = false) {
    // The text flag is set for this one write and reset to binary afterwards, so later sends
    // default to binary frames. Write errors are ignored because the client may already be gone.
    ws.text(text);
    beast::error_code ignored;
    ws.write(asio::buffer(frame), ignored);
    ws.binary(true);
  }
  // The next message, none when the connection ended.
  static std::optional<Bytes> read(Ws& ws) {
    beast::flat_buffer buffer;
    beast::error_code error;
    ws.read(buffer, error);
    // Any read error, including the client's close, maps to nullopt, which is what ends drain.
    if (error) return std::nullopt;
    // Copies the payload out, because buffer is local to this call.
    const auto* data = static_cast<const std::uint8_t*>(buffer.cdata().data());
    return Bytes(data, data + buffer.size());
  }
  // Reads and records until the client goes away.
  void drain(Ws& ws) {
    while (auto message = read(ws)) record(std::move(*message));
  }

 private:
  void serve() {
    tcp::socket socket(io_);
    beast::error_code error;
    // accepted_ is set even when accept fails, so the destructor never pokes a thread that has
    // already moved on.
    acceptor_.accept(socket, error);
    accepted_ = true;
    if (error) return;
    beast::flat_buffer buffer;
    // Reading the request by hand lets request() expose it and lets a non-101 status be answered
    // before any websocket exists.
    bhttp::read(socket, buffer, request_, error);
    if (error) return;
    if (options_.status != 101) {
      // The 11 is HTTP/1.1.
      bhttp::response<bhttp::string_body> response(static_cast<bhttp::status>(options_.status),
                                                    11);
      response.body() = "not a relay";
      response.prepare_payload();
      bhttp::write(socket, response, error);
      return;
    }
    Ws ws(std::move(socket));
    const auto protocol = options_.protocol;
    // The decorator edits the 101 response that accept writes, adding the header only when a
    // protocol is configured.
    ws.set_option(websocket::stream_base::decorator([protocol](websocket::response_type& response) {
      if (protocol) response.set(bhttp::field::sec_websocket_protocol, *protocol);
    }));
    // Accepts the request that was already read instead of reading a new one from the socket.
    ws.accept(request_, error);
    if (error) return;
    ws.binary(true);
    if (options_.script) options_.script(ws, *this);
    // The close error is ignored; the client may have closed first.
    ws.close(websocket::close_code::normal, error);
  }

  Options options_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> accepted_ = false;
  bhttp::request<bhttp::string_body> request_;
  // mutex_ guards received_, and changed_ signals each new record.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Bytes> received_;
  std::thread thread_;
};

// A ServerConfirmsAuth frame sent as the first handshake frame ends the handshake without a
// challenge.
const Bytes kConfirm = handshake::write_frame(handshake::ServerConfirmsAuth{});

// What the client does once connected; its lines are compared by the test.
using Session = std::function<asio::awaitable<void>(RelayClient&, std::vector<std::string>&)>;

// Connects with a fresh secret key and a default resolver, bounded by 10 s. The first log line is
// "hung", "error: ..." or "connected V<n>", and the optional session then appends to the same log.
std::vector<std::string> run_client(const std::string& url, Session session = {}) {
  return testing::run_async([](std::string url, Session session) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> log;
    const auto resolver = DnsResolver::Builder().build(co_await asio::this_coro::executor);
    auto relay_url = RelayUrl::parse(url);
    EXPECT_TRUE(relay_url);
    const RelayClientBuilder builder(*relay_url, SecretKey::generate(), resolver);
    auto op = connect(builder);
    // The outer result is empty when the deadline passed; the inner one is the connect result.
    auto client = co_await timeout(10s, std::move(op));
    if (!client) {
      log.push_back("hung");
    } else if (!*client) {
      log.push_back("error: " + client->error().alternate());
    } else {
      log.push_back("connected " + std::string(to_string((*client)->version())));
      if (session) {
        // The session's awaitable is created here and awaited at once, while client is still alive
        // in this frame.
        auto body = session(**client, log);
        co_await std::move(body);
      }
    }
    co_return log;
  }(url, std::move(session)));
}

// The next message as a line: its kind, or the error, or "end".
asio::awaitable<std::string> next_line(RelayClient& client) {
  // Three layers are unwrapped in order: timeout, end of stream, and the message's own result.
  // Each layer becomes its own line.
  auto op = client.next();
  auto next = co_await timeout(5s, std::move(op));
  if (!next) co_return "hung";
  if (!*next) co_return "end";
  if (!**next) co_return "error: " + (**next).error().alternate();
  const auto& message = ***next;
  if (const auto* status = std::get_if<RelayToClientMessage::Status>(&message.value)) {
    co_return "status: " + status->status.to_string();
  }
  if (const auto* health = std::get_if<RelayToClientMessage::Health>(&message.value)) {
    co_return "health: " + health->problem;
  }
  // Any other kind is named by its frame type, so a Ping frame gives "message type Ping".
  co_return "message type " + std::string(to_string(frame_type_of(message)));
}

TEST(RelayClientFake, TheUpgradeRequestOffersBothVersionsAndNoProofOverPlainWs) {
  FakeRelay relay({.script = [](Ws& ws, FakeRelay&) { FakeRelay::send(ws, kConfirm); }});
  // The client drops the given path but keeps the query, so "/somewhere?y=1" is requested as
  // "/relay?y=1".
  EXPECT_EQ(run_client(relay.url("/somewhere?y=1")), (std::vector<std::string>{"connected V2"}));
  const auto& request = relay.request();
  EXPECT_EQ(request.target(), "/relay?y=1");
  // Both versions are offered, v1 first. The fake picks v2 by default.
  EXPECT_EQ(request[bhttp::field::sec_websocket_protocol], "varn-relay-v1, varn-relay-v2");
  // Plain ws gives no TLS session to export a key from, so the client sends no key-export header.
  EXPECT_EQ(request.find("x-varn-relay-client-auth-v1"), request.end());
  // Host carries the explicit port.
  EXPECT_EQ(request[bhttp::field::host], "127.0.0.1:" + std::to_string(relay.port()));
}

// The version header must match a known value exactly, including case. An absent header is
// reported as "<empty>".
TEST(RelayClientFake, RefusesUpgradeResponsesWithoutAKnownVersion) {
  struct Case {
    std::string name;
    FakeRelay::Options options;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"200 instead of 101", {.status = 200}, "error: Unexpected status during upgrade: 200"},
      {"no version header", {.protocol = std::nullopt},
       "error: Server replied with invalid varn-relay version header: <empty>"},
      {"unknown version", {.protocol = "varn-relay-v9"},
       "error: Server replied with invalid varn-relay version header: varn-relay-v9"},
      {"version in another case", {.protocol = "VARN-RELAY-V1"},
       "error: Server replied with invalid varn-relay version header: VARN-RELAY-V1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A FakeRelay serves only one connection, so each case needs its own.
    FakeRelay relay(c.options);
    EXPECT_EQ(run_client(relay.url()), (std::vector<std::string>{c.expected}));
  }
}

TEST(RelayClientFake, HandshakeFailures) {
  // The challenge content does not matter in these cases, because no case checks the answer.
  const auto challenge = handshake::write_frame(handshake::ServerChallenge{{}});
  struct Case {
    std::string name;
    std::function<void(Ws&, FakeRelay&)> script;
    std::string expected;
  };
  // The expected tags follow the handshake state. First, a challenge or a confirm is accepted.
  // After the client answers, a confirm or a denial is accepted.
  const std::vector<Case> cases = {
      {"denied at once",
       [](Ws& ws, FakeRelay&) { FakeRelay::send(ws, handshake::write_frame(handshake::ServerDeniesAuth{"no"})); },
       "error: ConnectError::Handshake: Unexpected tag, got ServerDeniesAuth, but expected one of "
       "[ServerChallenge, ServerConfirmsAuth]"},
      {"a second challenge",
       [challenge](Ws& ws, FakeRelay&) {
         FakeRelay::send(ws, challenge);
         // Waits for the client's answer so the second frame comes after it.
         FakeRelay::read(ws);
         FakeRelay::send(ws, challenge);
       },
       "error: ConnectError::Handshake: Unexpected tag, got ServerChallenge, but expected one of "
       "[ServerConfirmsAuth, ServerDeniesAuth]"},
      {"denied after the answer",
       [challenge](Ws& ws, FakeRelay&) {
         FakeRelay::send(ws, challenge);
         FakeRelay::read(ws);
         FakeRelay::send(ws, handshake::write_frame(handshake::ServerDeniesAuth{"nope"}));
       },
       "error: ConnectError::Handshake: The relay denied our authentication (nope)"},
      {"short challenge",
       [](Ws& ws, FakeRelay&) { FakeRelay::send(ws, Bytes{0x00, 1, 2, 3}); },
       "error: ConnectError::Handshake: Handshake failed while deserializing ServerChallenge frame"},
      {"a data frame first",
       [](Ws& ws, FakeRelay&) { FakeRelay::send(ws, Bytes{0x09, 1, 2, 3, 4, 5, 6, 7, 8}); },
       "error: ConnectError::Handshake: Unexpected tag, got Ping, but expected one of "
       "[ServerChallenge, ServerConfirmsAuth]"},
      {"closed before the first frame", [](Ws&, FakeRelay&) {},
       "error: ConnectError::Handshake: Handshake stream ended prematurely"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay relay({.script = c.script});
    const auto log = run_client(relay.url());
    ASSERT_EQ(log.size(), 1u);
    // Only a prefix is compared, because the error text may carry more after it.
    EXPECT_TRUE(log[0].starts_with(c.expected)) << log[0];
  }
}

TEST(RelayClientFake, AChallengeAnswerSignsForTheClientsKey) {
  Bytes answer;
  FakeRelay relay({.script = [&answer](Ws& ws, FakeRelay&) {
    // A fixed challenge lets the fake verify the answer against exactly what it sent.
    const handshake::Challenge challenge = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    FakeRelay::send(ws, handshake::write_frame(handshake::ServerChallenge{challenge}));
    answer = FakeRelay::read(ws).value_or(Bytes{});
    auto frame = read_frame_type(answer);
    // The frame type is split off and the rest is parsed as ClientAuth. When no frame type can be
    // read, the failure becomes UnexpectedEnd, so valid ends up false.
    auto auth = frame ? handshake::ClientAuth::read_body(frame->rest)
                      : Result<handshake::ClientAuth, handshake::BodyError>(
                            fail(handshake::BodyError(handshake::BodyErrorKind::UnexpectedEnd)));
    const bool valid = auth && handshake::verify_challenge_answer(*auth, challenge);
    // Confirms only a verified answer, so "connected V2" shows the client signed this challenge.
    FakeRelay::send(ws, valid ? kConfirm
                              : handshake::write_frame(handshake::ServerDeniesAuth{"bad answer"}));
  }});
  EXPECT_EQ(run_client(relay.url()), (std::vector<std::string>{"connected V2"}));
  // One type byte plus the fixed ClientAuth body.
  EXPECT_EQ(answer.size(), 1 + handshake::ClientAuth::kBodyLength);
}

TEST(RelayClientFake, NoticesFollowTheVersionAndOddMessagesAreSkipped) {
  const Bytes health = {0x0b, 'h', 'i'};
  const Bytes status = {0x0d, 0x00};
  struct Case {
    std::string version;
    std::vector<std::string> expected;
  };
  // Status and health are each allowed in one version only. V2 delivers status and refuses health
  // as a protocol error; V1 does the opposite. The text frame and the websocket ping produce no
  // line at all, and the fourth read sees the end after Ping.
  const std::vector<Case> cases = {
      {"varn-relay-v2",
       {"connected V2", "status: The connection is healthy and has recovered from previous problems",
        "error: RecvError::Protocol: Received a frame not allowed in this protocol version.",
        "message type Ping", "end"}},
      {"varn-relay-v1",
       {"connected V1",
        "error: RecvError::Protocol: Received a frame not allowed in this protocol version.",
        "health: hi", "message type Ping", "end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    FakeRelay relay({.protocol = c.version, .script = [&](Ws& ws, FakeRelay&) {
                       FakeRelay::send(ws, kConfirm);
                       FakeRelay::send(ws, status);
                       FakeRelay::send(ws, health);
                       // Skipped with a warning; the stream goes on.
                       FakeRelay::send(ws, Bytes{'t', 'e', 'x', 't'}, true);
                       // A websocket-level ping is handled by the websocket layer and never
                       // surfaces as a relay message.
                       ws.ping({});
                       FakeRelay::send(ws, Bytes{0x09, 1, 2, 3, 4, 5, 6, 7, 8});
                     }});
    const auto log = run_client(relay.url(), [](RelayClient& client, std::vector<std::string>& log)
                                                 -> asio::awaitable<void> {
      for (int i = 0; i < 4; ++i) log.push_back(co_await next_line(client));
    });
    EXPECT_EQ(log, c.expected);
  }
}

TEST(RelayClientFake, TheSinkWritesOnlyWhenFlushed) {
  FakeRelay relay({.script = [](Ws& ws, FakeRelay& self) {
    FakeRelay::send(ws, kConfirm);
    // drain keeps the connection open and records every frame until the client closes.
    self.drain(ws);
  }});
  const auto peer = SecretKey::generate().public_key();
  std::vector<std::size_t> seen_counts;
  run_client(relay.url(), [&](RelayClient& client, std::vector<std::string>&) -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      // send only buffers. Fifty 1200-byte datagrams are queued without touching the socket.
      EXPECT_TRUE(client.send({ClientToRelayMessage::Datagrams{peer, Datagrams(Bytes(1200, 7))}}));
    }
    co_await sleep(300ms);
    // After 300 ms with no flush, a 0ms snapshot must still be empty.
    seen_counts.push_back(relay.received(1, 0ms).size());
    auto flushed = co_await client.flush();
    EXPECT_TRUE(flushed);
    seen_counts.push_back(relay.received(50, 5000ms).size());
    // Closing ends drain on the relay side, so the fake's thread can finish and be joined.
    auto closed = co_await client.close();
    EXPECT_TRUE(closed);
  });
  EXPECT_EQ(seen_counts, (std::vector<std::size_t>{0, 50}));
  const auto frames = relay.received(50, 0ms);
  ASSERT_EQ(frames.size(), 50u);
  // One unfragmented message per frame: type, destination, ECN, contents.
  EXPECT_EQ(frames[0].size(), 1 + 32 + 1 + 1200u);
  // The leading byte is the frame type the client writes for a datagrams send.
  EXPECT_EQ(frames[0][0], 0x04);
}

TEST(RelayClientFake, APingWithoutPongTimesOut) {
  FakeRelay relay({.script = [](Ws& ws, FakeRelay& self) {
    FakeRelay::send(ws, kConfirm);
    self.drain(ws);
  }});
  std::optional<Duration> waited;
  run_client(relay.url(), [&](RelayClient& client, std::vector<std::string>&) -> asio::awaitable<void> {
    // A 400 ms tracker. new_ping without an instant stamps the current time, and timeout completes
    // at the deadline because no pong ever arrives.
    PingTracker tracker(400ms);
    const auto data = tracker.new_ping();
    EXPECT_TRUE(client.send({ClientToRelayMessage::Ping{data}}));
    auto flushed = co_await client.flush();
    EXPECT_TRUE(flushed);
    const auto start = Clock::now();
    auto fired = tracker.timeout();
    co_await std::move(fired);
    waited = Clock::now() - start;
  });
  ASSERT_TRUE(waited);
  // The window of 350 ms to 2 s leaves room for timer and scheduler slack around 400 ms.
  EXPECT_GE(*waited, 350ms);
  EXPECT_LT(*waited, 2s);
  ASSERT_EQ(relay.received(1, 2000ms).size(), 1u);
  // The ping went out as its own frame, with the Ping type 0x09 that the handshake case also
  // reports.
  EXPECT_EQ(relay.received(1, 0ms)[0][0], 0x09);
}

TEST(RelayClientFake, AReadAbandonedAtATimeoutUnwindsCleanly) {
  FakeRelay relay({.script = [](Ws& ws, FakeRelay& self) {
    FakeRelay::send(ws, kConfirm);
    self.drain(ws);
  }});
  const auto log = run_client(relay.url(), [](RelayClient& client, std::vector<std::string>& log)
                                               -> asio::awaitable<void> {
    auto op = client.next();
    // The drain relay never sends after confirming, so next never completes and timeout abandons
    // it. The session must then unwind and close without hanging.
    auto next = co_await timeout(300ms, std::move(op));
    log.push_back(next ? "a message" : next.error().to_string());
  });
  EXPECT_EQ(log, (std::vector<std::string>{"connected V2", "deadline has elapsed"}));
}

}  // namespace
}  // namespace varn::relay
