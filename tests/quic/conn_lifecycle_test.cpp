/*
 * Tests how a connection ends or stays alive once a Pair has taken it through the handshake:
 * closes sent from either side, a close before the handshake is done, idle timeout and keep-alive,
 * stateless resets, address validation tokens and key updates. Each test drives the Pair to a
 * state, acts on one connection, then runs the loop until the expected state holds. The checks
 * read the events that Pair::collect gathered. When a test calls handle_datagram itself, outside
 * the loop, it calls collect before reading events.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "quic/connection/connection.hpp"
#include "quic/stateless_reset.hpp"
#include "tests/quic/conn_harness.hpp"

namespace varn::quic {
namespace {

using test::Pair;

// Returns the reason of the single ConnectionClosed event, or nullopt when there is none. A second
// close event fails the test, but the first reason is still returned.
std::optional<CloseReason> closed(const std::vector<ConnectionEvent>& events) {
  auto found = Pair::events_of<event::ConnectionClosed>(events);
  if (found.empty()) return std::nullopt;
  EXPECT_EQ(found.size(), 1u);
  return found[0].reason;
}

TEST(ConnLifecycle, ApplicationCloseReachesThePeerAndBothDrain) {
  Pair pair;
  ASSERT_TRUE(pair.handshake());
  // close marks the connection closed at once, but it is drained only after its draining period,
  // which run_until then waits out on both sides.
  pair.c().close(pair.now, 42, "bye");
  EXPECT_TRUE(pair.c().is_closed());
  EXPECT_FALSE(pair.c().is_drained());
  ASSERT_TRUE(pair.run_until([&] { return pair.c().is_drained() && pair.s().is_drained(); }));
  const auto local = closed(pair.client_events);
  const auto remote = closed(pair.server_events);
  ASSERT_TRUE(local && remote);
  EXPECT_EQ(local->kind, CloseReason::Kind::Application);
  EXPECT_FALSE(local->remote);
  EXPECT_EQ(remote->kind, CloseReason::Kind::Application);
  EXPECT_TRUE(remote->remote);
  EXPECT_EQ(remote->error_code, 42u);
  EXPECT_EQ(remote->reason, "bye");
  // Closed connections refuse new work.
  auto refused = pair.c().open_stream(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ConnectionErrorKind::Closed);
}

TEST(ConnLifecycle, ServerCloseReachesTheClient) {
  Pair pair;
  ASSERT_TRUE(pair.handshake());
  // An empty reason string is allowed; only the code is checked on the client.
  pair.s().close(pair.now, 7, "");
  ASSERT_TRUE(pair.run_until([&] { return pair.c().is_drained() && pair.s().is_drained(); }));
  const auto remote = closed(pair.client_events);
  ASSERT_TRUE(remote);
  EXPECT_TRUE(remote->remote);
  EXPECT_EQ(remote->error_code, 7u);
}

TEST(ConnLifecycle, CloseDuringHandshakeHidesTheApplicationReason) {
  Pair pair;
  pair.start();
  // The server's first flight has arrived, the client's Finished not yet.
  ASSERT_TRUE(pair.run_until([&] { return pair.server.has_value(); }));
  // The server has not finished the handshake yet, so the client must see a transport close with
  // ApplicationError and an empty reason instead of code 9 and "secret".
  pair.s().close(pair.now, 9, "secret");
  ASSERT_TRUE(pair.run_until([&] { return pair.c().is_closed(); }));
  const auto remote = closed(pair.client_events);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->kind, CloseReason::Kind::Transport);
  EXPECT_EQ(remote->error_code, static_cast<std::uint64_t>(TransportErrorCode::ApplicationError));
  EXPECT_EQ(remote->reason, "");
}

TEST(ConnLifecycle, IdleConnectionTimesOutOnBothSides) {
  Pair pair;
  ASSERT_TRUE(pair.handshake());
  const Instant start = pair.now;
  // The 60 s limit leaves room past the 30 s idle timeout, which the test expects to fire within
  // one extra second.
  ASSERT_TRUE(pair.run_until([&] { return pair.c().is_drained() && pair.s().is_drained(); }, Duration::seconds(60)));
  EXPECT_GE(pair.now - start, Duration::seconds(30));
  EXPECT_LE(pair.now - start, Duration::seconds(31));
  for (const auto* events : {&pair.client_events, &pair.server_events}) {
    const auto reason = closed(*events);
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->kind, CloseReason::Kind::IdleTimeout);
  }
}

TEST(ConnLifecycle, IdleDeadlineFiresAtItsSlotAndNotATickBefore) {
  Pair pair;
  ASSERT_TRUE(pair.handshake());
  // Waiting until nothing is in flight keeps a late arrival from moving the idle deadline that is
  // read next.
  pair.run_until([&] { return pair.in_flight() == 0; });
  Connection& c = pair.c();
  const Instant idle = c.timer(TimerSlot::Idle);
  ASSERT_FALSE(idle.is_infinite());
  // One nanosecond early must not close. At the exact deadline the connection goes straight to
  // drained, with no draining period.
  c.on_timeout(idle - Duration::nanoseconds(1));
  EXPECT_FALSE(c.is_closed());
  c.on_timeout(idle);
  EXPECT_TRUE(c.is_drained());
}

TEST(ConnLifecycle, KeepAliveHoldsAnIdleConnectionOpen) {
  TransportConfig keep;
  // Keep-alive is set on the client only; its pings keep both idle timers from firing.
  keep.keep_alive_interval = Duration::seconds(5);
  Pair pair(test::raw_key_client_options(), test::raw_key_server_options(), keep, TransportConfig{});
  ASSERT_TRUE(pair.handshake());
  // With the condition never true, the run lasts the full 120 s, four times the idle timeout.
  pair.run_until([] { return false; }, Duration::seconds(120));
  EXPECT_FALSE(pair.c().is_closed());
  EXPECT_FALSE(pair.s().is_closed());
  // About one ping every five seconds.
  EXPECT_GE(pair.c().stats().paths[0].packets_sent, 20u);
}

TEST(ConnLifecycle, StatelessResetClosesTheClient) {
  Pair pair;
  ASSERT_TRUE(pair.handshake());
  const auto* params = pair.c().remote_transport_parameters();
  ASSERT_TRUE(params && params->stateless_reset_token);
  // The server lost its state; its endpoint answers with a reset.
  std::vector<std::uint8_t> datagram(40);
  WireWriter writer(datagram);
  std::vector<std::uint8_t> unpredictable(24, 0x5a);
  ASSERT_TRUE(write_stateless_reset(writer, unpredictable, *params->stateless_reset_token));
  datagram.resize(writer.position());
  // The reset goes straight to the client, outside the loop. A matching token drains the client
  // immediately.
  pair.c().handle_datagram(pair.now, PathAddress{pair.client_addr, pair.server_addr}, EcnCodepoint::NotEct, datagram);
  EXPECT_TRUE(pair.c().is_drained());
  // No step has run since, so events must be collected by hand.
  pair.collect();
  const auto reason = closed(pair.client_events);
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->kind, CloseReason::Kind::StatelessReset);
}

TEST(ConnLifecycle, ServerSendsAddressValidationTokens) {
  Pair pair;
  pair.start();
  ASSERT_TRUE(pair.run_until([&] { return pair.server.has_value(); }));
  // Tokens can't be sent before the handshake is confirmed; the error kind is NotConnected.
  auto early = pair.s().send_new_token({1, 2, 3});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind(), ConnectionErrorKind::NotConnected);
  ASSERT_TRUE(pair.run_until([&] { return pair.c().is_handshake_confirmed() && pair.s().is_handshake_confirmed(); }));
  // Only the server may send address validation tokens.
  auto from_client = pair.c().send_new_token({1});
  ASSERT_FALSE(from_client);
  ASSERT_TRUE(pair.s().send_new_token({7, 8, 9}));
  ASSERT_TRUE(pair.run_until([&] { return !Pair::events_of<event::NewToken>(pair.client_events).empty(); }));
  EXPECT_EQ(Pair::events_of<event::NewToken>(pair.client_events)[0].token, (std::vector<std::uint8_t>{7, 8, 9}));
}

TEST(ConnLifecycle, RandomShortDatagramIsNotAReset) {
  Pair pair;
  ASSERT_TRUE(pair.handshake());
  // Forty bytes of filler carry no valid reset token, so the client ignores them instead of
  // closing.
  std::vector<std::uint8_t> junk(40, 0x47);
  pair.c().handle_datagram(pair.now, PathAddress{pair.client_addr, pair.server_addr}, EcnCodepoint::NotEct, junk);
  EXPECT_FALSE(pair.c().is_closed());
}

TEST(ConnLifecycle, KeyUpdateMidTransferKeepsDataIntact) {
  Pair pair;
  ASSERT_TRUE(pair.handshake());
  auto id = pair.c().open_stream(false);
  ASSERT_TRUE(id);
  std::vector<std::uint8_t> payload(400'000);
  // A repeating byte pattern lets the final comparison catch reordered or duplicated data.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + 7);
  std::size_t written = 0;
  std::vector<std::uint8_t> received;
  bool fin = false;
  int updates_started = 0;
  std::vector<std::uint8_t> buffer(65536);
  ASSERT_TRUE(pair.run_until([&] {
    if (written < payload.size()) {
      // write may accept only part of the rest, so the offset moves by what it took and the call
      // repeats on later steps until all is written.
      auto n = pair.c().write(*id, ByteSpan(payload).subspan(written), true);
      if (n) written += *n;
    }
    // Update whenever allowed, a few times, while data flows.
    if (received.size() > 50'000 * static_cast<std::size_t>(updates_started + 1) && updates_started < 3 &&
        pair.c().initiate_key_update()) {
      ++updates_started;
    }
    while (auto r = pair.s().read(*id, buffer)) {
      received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r->bytes));
      if (r->fin) fin = true;
      // A zero-byte read means nothing more is ready now; the next step tries again.
      if (r->bytes == 0 || r->fin) break;
    }
    return fin;
  }));
  EXPECT_GE(updates_started, 2);
  EXPECT_TRUE(received == payload);
  EXPECT_GE(pair.c().stats().key_updates + pair.s().stats().key_updates, 2u);
  EXPECT_FALSE(pair.c().is_closed());
  EXPECT_FALSE(pair.s().is_closed());
}

TEST(ConnLifecycle, KeysUpdateThemselvesAtTheConfiguredInterval) {
  TransportConfig frequent;
  // Only the client has the 40-packet interval; the server's count rises because it answers each
  // update.
  frequent.key_update_interval = 40;
  Pair pair(test::raw_key_client_options(), test::raw_key_server_options(), frequent, TransportConfig{});
  ASSERT_TRUE(pair.handshake());
  auto id = pair.c().open_stream(false);
  ASSERT_TRUE(id);
  std::vector<std::uint8_t> payload(300'000, 0x5c);
  ASSERT_TRUE(pair.c().write(*id, payload, true));
  std::size_t got = 0;
  bool fin = false;
  std::vector<std::uint8_t> buffer(65536);
  ASSERT_TRUE(pair.run_until([&] {
    while (auto r = pair.s().read(*id, buffer)) {
      got += r->bytes;
      if (r->fin) fin = true;
      if (r->bytes == 0 || r->fin) break;
    }
    return fin;
  }));
  EXPECT_EQ(got, payload.size());
  // About 250 packets at most 40 per key: several updates, each answered.
  EXPECT_GE(pair.s().stats().key_updates, 3u);
  EXPECT_FALSE(pair.s().is_closed());
}

TEST(ConnLifecycle, KeyUpdateWaitsForAcknowledgment) {
  Pair pair;
  ASSERT_TRUE(pair.handshake());
  ASSERT_TRUE(pair.run_until([&] { return pair.in_flight() == 0; }));
  // Nothing is in flight, so the first update is allowed. The phase is recorded so the peer's
  // answer can be compared.
  ASSERT_TRUE(pair.c().initiate_key_update());
  const bool phase = pair.c().key_phase();
  auto again = pair.c().initiate_key_update();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ConnectionErrorKind::KeyUpdateNotAllowed);
  // A packet in the new phase is acknowledged; the peer answered in kind.
  ASSERT_TRUE(pair.c().send_datagram(std::vector<std::uint8_t>(10, 1)));
  ASSERT_TRUE(pair.run_until([&] { return pair.s().key_phase() == phase && pair.in_flight() == 0; }));
  // After another 100 ms of simulated time, a new update is expected to be accepted.
  pair.run_until([] { return false; }, Duration::milliseconds(100));
  EXPECT_TRUE(pair.c().initiate_key_update());
}

}  // namespace
}  // namespace varn::quic
