// Two AsyncEndpoints over real UDP sockets on loopback, driven by tasks:
// connections come up with the peer's identity, bytes and datagrams arrive
// whole and in order with several tasks using one connection, waits for
// stream credit end when credit arrives, stream resets and stops reach the
// other side with their codes, closes carry their reason, and a handshake
// nobody answers fails with the idle timeout instead of hanging.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quic/driver/async_endpoint.hpp"
#include "quic/io/udp_socket.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/task_set.hpp"
#include "runtime/time.hpp"
#include "tests/runtime/async_test_support.hpp"

namespace varn::quic {
namespace {

namespace asio = boost::asio;
using varn::testing::bounded;
using varn::testing::run_async;

// Both sides offer only this protocol, so the handshake must settle on it, as checked after the
// connect.
constexpr const char* kAlpn = "varn-test/1";

// Client TLS that accepts any raw public key the server shows; a creation error is recorded as a
// test failure.
tls::ClientConfig client_tls() {
  tls::ClientOptions options;
  options.raw_key_verifier = tls::accept_any_certificate();
  options.alpn = {kAlpn};
  auto config = tls::ClientConfig::create(options);
  if (!config) ADD_FAILURE() << config.error().to_string();
  return *config;
}

tls::ServerConfig server_tls() {
  tls::ServerOptions options;
  // A fixed seed gives the server the same Ed25519 raw key on every run.
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 7);
  options.certificates.ed25519_raw_key_seed = seed;
  options.alpn = {kAlpn};
  auto config = tls::ServerConfig::create(options);
  if (!config) ADD_FAILURE() << config.error().to_string();
  return *config;
}

std::unique_ptr<io::DatagramSocket> loopback_socket(const asio::any_io_executor& executor) {
  io::UdpSocketConfig config;
  config.bind_addr = SocketAddr(IpAddr::v4({127, 0, 0, 1}), 0);
  auto socket = io::UdpSocket::bind(executor, config);
  if (!socket) {
    ADD_FAILURE() << socket.error().to_string();
    return nullptr;
  }
  return std::move(*socket);
}

// Takes the executor current in the running task, so it has to be called from inside run_async or
// run_paused.
AsyncEndpoint server_endpoint(TransportConfig transport = {}) {
  const auto& executor = varn::detail::current_executor();
  AsyncEndpointConfig config;
  config.endpoint.listen = ListenConfig{server_tls(), transport};
  config.socket = loopback_socket(executor);
  return AsyncEndpoint::start(executor, std::move(config));
}

// Leaves listen unset; here it is used only for outgoing connects.
AsyncEndpoint client_endpoint() {
  const auto& executor = varn::detail::current_executor();
  AsyncEndpointConfig config;
  config.socket = loopback_socket(executor);
  return AsyncEndpoint::start(executor, std::move(config));
}

// Aims the client at the port the server actually bound, read from local_addr.
ClientParams params_for(const AsyncEndpoint& server, TransportConfig transport = {}) {
  return ClientParams{.tls = client_tls(),
                      .server_name = "server.test",
                      .remote = server.local_addr(),
                      .transport = transport,
                      .token = {}};
}

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  // Bytes wrap modulo 256: seed 0 gives 0, 13, 26, …, and at i = 251 the value is 251·13 + 1 =
  // 3264, stored as 192; the i/251 term shifts the sequence every 251 bytes so long payloads do
  // not cycle every 256.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 13 + i / 251);
  return bytes;
}

// Answers each bidirectional stream with its own bytes reversed, and echoes
// datagrams, until the connection ends.
asio::awaitable<void> reverse_server(AsyncConnection connection) {
  // Holds one task per accepted stream, while a separate task echoes datagrams until read_datagram
  // returns an error.
  TaskSet<void> streams;
  auto datagrams = spawn([](AsyncConnection c) -> asio::awaitable<void> {
    for (;;) {
      auto d = co_await c.read_datagram();
      if (!d) co_return;
      (void)c.send_datagram(*d);
    }
  }(connection));
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return;
    streams.spawn([](SendStream send, RecvStream recv) -> asio::awaitable<void> {
      // The 64 MiB cap is far above the largest payload the tests send, about 2.1 MB.
      auto bytes = co_await recv.read_to_end(64 << 20);
      if (!bytes) co_return;
      std::vector<std::uint8_t> reversed(bytes->rbegin(), bytes->rend());
      if (!(co_await send.write_all(reversed))) co_return;
      (void)send.finish();
    }(std::move(stream->first), std::move(stream->second)));
  }
}

TEST(AsyncEndpoint, StreamsAndDatagramsFromManyTasksArriveWhole) {
  bool ok = run_async([]() -> asio::awaitable<bool> {
    auto server = server_endpoint();
    auto client = client_endpoint();
    // Accepts one connection and serves it with reverse_server; the task ends when that connection
    // does.
    auto serving = spawn([](AsyncEndpoint server) -> asio::awaitable<void> {
      auto connection = co_await server.accept();
      if (!connection) co_return;
      EXPECT_EQ(connection->side(), Role::Server);
      co_await reverse_server(*connection);
    }(server));

    // An empty outer result from bounded means the wait hung; an inner error is a failed connect.
    auto connected = co_await bounded(client.connect(params_for(server)));
    if (!connected || !*connected) {
      ADD_FAILURE() << (connected ? connected->error().to_string() : "hung");
      co_return false;
    }
    AsyncConnection connection = **connected;
    EXPECT_EQ(connection.side(), Role::Client);
    EXPECT_EQ(connection.alpn(), std::optional<std::string>(kAlpn));
    EXPECT_EQ(connection.peer_certificate_type(), tls::CertificateType::RawPublicKey);
    EXPECT_EQ(connection.peer_certificates().size(), 1u);
    // The client's view of the peer must be the exact address the server bound.
    EXPECT_EQ(connection.remote_address(), server.local_addr());

    // Eight tasks, each with its own stream of a different size, at once.
    TaskSet<bool> tasks;
    for (std::size_t i = 0; i < 8; ++i) {
      tasks.spawn([](AsyncConnection c, std::size_t i) -> asio::awaitable<bool> {
        // Sizes run from 1000 bytes (i = 0) to 2,101,000 (i = 7), about 8.4 MB in all, so the
        // streams share the connection for a while.
        const auto payload = pattern(1000 + i * 300'000, static_cast<std::uint8_t>(i));
        auto stream = co_await c.open_bi();
        if (!stream) co_return false;
        if (!(co_await stream->first.write_all(payload))) co_return false;
        if (!stream->first.finish()) co_return false;
        // The reply can only arrive whole after finish, since the server reads to the end before
        // writing anything.
        auto back = co_await stream->second.read_to_end(64 << 20);
        if (!back) {
          ADD_FAILURE() << back.error().to_string();
          co_return false;
        }
        const std::vector<std::uint8_t> expected(payload.rbegin(), payload.rend());
        co_return *back == expected;
      }(connection, i));
    }
    bool all = true;
    std::size_t joined = 0;
    // Ends when bounded gives up or when join_next has no task left; each joined entry must hold a
    // task that returned true.
    while (auto next = co_await bounded(tasks.join_next())) {
      if (!*next) break;
      ++joined;
      all = all && **next && ***next;
    }
    // Fewer than eight means a task hung or the set stopped early.
    EXPECT_EQ(joined, 8u);

    // Datagrams come back unaltered (loopback loses none in practice; allow
    // for a loss by sending a few more than we wait for).
    EXPECT_GT(connection.max_datagram_size(), 1000u);
    // 1000 bytes, under the max_datagram_size just checked, so send_datagram does not refuse it
    // for size.
    const auto datagram = pattern(1000, 99);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(connection.send_datagram(datagram));
    auto echoed = co_await bounded(connection.read_datagram());
    EXPECT_TRUE(echoed && *echoed && **echoed == datagram);

    const auto stats = connection.stats();
    EXPECT_FALSE(stats.paths.empty());
    // The largest stream alone is 2,101,000 bytes, so the first path must have sent more than
    // 2,000,000.
    EXPECT_GT(stats.paths.at(0).bytes_sent, 2'000'000u);

    // The local close resolves closed() with an Application reason carrying the same code 7.
    connection.close(7, "done");
    auto reason = co_await bounded(connection.closed());
    EXPECT_TRUE(reason && reason->kind == CloseReason::Kind::Application && reason->error_code == 7);
    client.close(0, "");
    server.close(0, "");
    // wait_idle after both endpoint closes checks that the client drains instead of hanging.
    EXPECT_TRUE(co_await bounded(client.wait_idle()));
    co_return all && joined == 8;
  }());
  EXPECT_TRUE(ok);
}

TEST(AsyncEndpoint, PeerSeesResetsStopsAndTheCloseReason) {
  run_async([]() -> asio::awaitable<void> {
    auto server = server_endpoint();
    auto client = client_endpoint();
    auto connected = co_await bounded(client.connect(params_for(server)));
    // Accepting after the connect returns works because the server queues the incoming connection.
    auto accepted = co_await bounded(server.accept());
    if (!connected || !*connected || !accepted || !*accepted) {
      ADD_FAILURE() << "no connection";
      co_return;
    }
    AsyncConnection c = **connected;
    AsyncConnection s = **accepted;

    // Reset: the reader learns the code.
    auto first = co_await c.open_bi();
    EXPECT_TRUE(first);
    EXPECT_TRUE(co_await first->first.write_all(pattern(100, 1)));
    // Bytes already written do not reach the reader as data: read_to_end fails with StreamReset
    // and the code 42.
    EXPECT_TRUE(first->first.reset(42));
    auto at_server = co_await bounded(s.accept_bi());
    EXPECT_TRUE(at_server && *at_server);
    if (at_server && *at_server) {
      auto read = co_await bounded((*at_server)->second.read_to_end(1 << 20));
      EXPECT_TRUE(read && !*read && (*read).error().kind() == DriverErrorKind::StreamReset &&
                  (*read).error().code() == 42)
          << (read && !*read ? read->error().to_string() : "");
    }

    // Stop: the writer's next write fails with the code.
    auto second = co_await c.open_bi();
    EXPECT_TRUE(second);
    EXPECT_TRUE(co_await second->first.write_all(pattern(10, 2)));
    auto stopped_at_server = co_await bounded(s.accept_bi());
    EXPECT_TRUE(stopped_at_server && *stopped_at_server);
    if (stopped_at_server && *stopped_at_server) {
      // Stopping the receive side asks the client to stop sending, with code 77.
      EXPECT_TRUE((*stopped_at_server)->second.stop(77));
    }
    std::optional<DriverError> write_error;
    // The stop reaches the client asynchronously, so early writes may still succeed; up to 200
    // tries 5 ms apart allow about one second.
    for (int i = 0; i < 200 && !write_error; ++i) {
      auto w = co_await second->first.write(pattern(10, 3));
      if (!w) write_error = w.error();
      co_await varn::sleep(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(write_error && write_error->kind() == DriverErrorKind::StreamStopped && write_error->code() == 77)
        << (write_error ? write_error->to_string() : "no error");

    // Close: both sides end with the same reason; waits fail with it.
    auto pending = spawn([](AsyncConnection c) -> asio::awaitable<Result<std::pair<SendStream, RecvStream>, DriverError>> {
      co_return co_await c.accept_bi();
    }(c));
    s.close(0x99, "bye");
    auto reason = co_await bounded(c.closed());
    // remote is set because the server closed, not the client.
    EXPECT_TRUE(reason && reason->kind == CloseReason::Kind::Application && reason->remote &&
                reason->error_code == 0x99 && reason->reason == "bye");
    auto waited = co_await bounded(pending.join());
    EXPECT_TRUE(waited && *waited && !**waited && (**waited).error().kind() == DriverErrorKind::ConnectionClosed &&
                (**waited).error().reason() == reason)
        << (waited && *waited && !**waited ? (**waited).error().to_string() : "");
    // A call started after the close fails at once with the same kind.
    auto after = co_await c.open_bi();
    EXPECT_TRUE(!after && after.error().kind() == DriverErrorKind::ConnectionClosed);
  }());
}

TEST(AsyncEndpoint, OpeningPastThePeersStreamLimitWaitsForCredit) {
  run_async([]() -> asio::awaitable<void> {
    TransportConfig server_transport;
    // The server grants only two concurrent bidirectional streams, so the client's third open_bi
    // must wait for credit.
    server_transport.max_concurrent_bidi_streams = 2;
    auto server = server_endpoint(server_transport);
    auto client = client_endpoint();
    auto serving = spawn([](AsyncEndpoint server) -> asio::awaitable<void> {
      auto connection = co_await server.accept();
      if (connection) co_await reverse_server(*connection);
    }(server));
    auto connected = co_await bounded(client.connect(params_for(server)));
    if (!connected || !*connected) {
      ADD_FAILURE() << "no connection";
      co_return;
    }
    AsyncConnection c = **connected;
    auto a = co_await c.open_bi();
    auto b = co_await c.open_bi();
    EXPECT_TRUE(a && b);
    // The third waits: it must still be waiting after a while...
    auto third = spawn([](AsyncConnection c) -> asio::awaitable<bool> {
      auto s = co_await c.open_bi();
      co_return s.has_value();
    }(c));
    // 200 ms gives the third open time to finish if the limit were ignored.
    co_await varn::sleep(std::chrono::milliseconds(200));
    EXPECT_FALSE(third.is_finished());
    // ...and goes ahead once a stream is done both ways.
    EXPECT_TRUE(a->first.finish());
    // The 1024-byte cap is ample for the empty reply.
    auto drained = co_await bounded(a->second.read_to_end(1024));
    EXPECT_TRUE(drained && *drained);
    auto opened = co_await bounded(third.join());
    EXPECT_TRUE(opened && *opened && **opened);
  }());
}

// Nothing ever answers, so only the driver's timers move the handshake on:
// on the paused clock, advanced by its runtime, the test takes the idle
// timeout exactly, in milliseconds of real time.
TEST(AsyncEndpoint, HandshakeWithNobodyListeningEndsWithTheIdleTimeout) {
  varn::testing::run_paused([]() -> asio::awaitable<void> {
    auto client = client_endpoint();
    // A bound socket that never answers.
    auto silent = loopback_socket(varn::detail::current_executor());
    TransportConfig transport;
    // The short idle timeout bounds how long the failed handshake takes on the paused clock.
    transport.idle_timeout = Duration::milliseconds(600);
    ClientParams params{.tls = client_tls(),
                        .server_name = "server.test",
                        .remote = *silent->local_addr(),
                        .transport = transport,
                        .token = {}};
    // Measured on the runtime clock, which the paused runtime advances, so the check below
    // compares virtual time.
    const auto started = varn::Clock::now();
    auto result = co_await bounded(client.connect(std::move(params)));
    // The outer value must be present, meaning bounded did not give up, and the inner one must be
    // an error.
    EXPECT_TRUE(result && !*result);
    if (result && !*result) {
      EXPECT_EQ((*result).error().kind(), DriverErrorKind::ConnectionClosed);
      EXPECT_TRUE((*result).error().reason() &&
                  (*result).error().reason()->kind == CloseReason::Kind::IdleTimeout)
          << (*result).error().to_string();
    }
    // Never before the configured idle timeout, which three probe timeouts
    // stretch when they are longer.
    EXPECT_GE(varn::Clock::now() - started, std::chrono::milliseconds(600));
    // After the failure the endpoint keeps no connection.
    EXPECT_EQ(client.connection_count(), 0u);
  }());
}

}  // namespace
}  // namespace varn::quic
