#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "quic/connection/connection.hpp"
#include "tests/quic/conn_harness.hpp"

namespace varn::quic {
namespace {

using test::Pair;

// Sends `n` bytes client to server on a fresh stream and waits for them.
bool exchange(Pair& pair, std::size_t n) {
  auto id = pair.c().open_stream(false);
  if (!id) return false;
  std::vector<std::uint8_t> data(n, 0x33);
  if (!pair.c().write(*id, data, true)) return false;
  std::size_t got = 0;
  bool fin = false;
  std::vector<std::uint8_t> buffer(65536);
  return pair.run_until([&] {
    while (auto r = pair.s().read(*id, buffer)) {
      got += r->bytes;
      if (r->fin) fin = true;
      if (r->bytes == 0 || r->fin) break;
    }
    return fin && got == n;
  });
}

TEST(ConnPaths, NatRebindingMovesTheServerAfterValidation) {
  Pair pair;
  ASSERT_TRUE(pair.handshake());
  ASSERT_TRUE(exchange(pair, 1000));
  // From now on the NAT maps the client to another port; the client
  // itself does not notice.
  const NetAddress rebound = NetAddress::v4({192, 0, 2, 1}, 61000);
  pair.filter = [&](test::Datagram& d) {
    if (d.to_server) {
      d.path.remote = rebound;
    } else {
      if (d.path.local != rebound) return false;  // the old mapping is gone
      d.path.local = pair.client_addr;
    }
    return true;
  };
  ASSERT_TRUE(exchange(pair, 20'000));
  ASSERT_TRUE(pair.run_until([&] { return !Pair::events_of<event::PathValidated>(pair.server_events).empty(); }));
  const auto moved = Pair::events_of<event::PeerAddressChanged>(pair.server_events);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].address.remote, rebound);
  EXPECT_EQ(pair.s().stats().paths[0].address.remote, rebound);
  EXPECT_TRUE(pair.s().stats().paths[0].validated);
  EXPECT_TRUE(exchange(pair, 5000));
}

TEST(ConnPaths, ClientMigratesToANewLocalAddress) {
  Pair pair;
  ASSERT_TRUE(pair.handshake());
  // The server has issued spare connection IDs by now.
  ASSERT_TRUE(exchange(pair, 1000));
  const NetAddress new_local = NetAddress::v4({203, 0, 113, 9}, 40000);
  const ConnectionId old_dcid = pair.c().remote_connection_id();
  ASSERT_TRUE(pair.c().migrate(pair.now, new_local));
  // Datagrams to the new address reach the client there.
  pair.filter = [&](test::Datagram& d) {
    if (!d.to_server && d.path.local != new_local && d.path.local != pair.client_addr) return false;
    return true;
  };
  ASSERT_TRUE(pair.run_until([&] { return !Pair::events_of<event::PathValidated>(pair.client_events).empty(); }));
  EXPECT_EQ(pair.c().stats().paths[0].address.local, new_local);
  EXPECT_NE(pair.c().remote_connection_id(), old_dcid);
  ASSERT_TRUE(exchange(pair, 8000));
  ASSERT_TRUE(pair.run_until([&] { return !Pair::events_of<event::PeerAddressChanged>(pair.server_events).empty(); }));
  EXPECT_EQ(pair.s().stats().paths[0].address.remote, new_local);
}

// The server issues connection IDs up to the client's limit and replaces
// each one the client retires; the endpoint hears of every change.
TEST(ConnPaths, ConnectionIdsAreIssuedUpToTheLimitAndReplaced) {
  Pair pair;
  ASSERT_TRUE(pair.handshake());
  ASSERT_TRUE(exchange(pair, 1000));
  using endpoint_event::ConnectionIdIssued;
  using endpoint_event::ConnectionIdRetired;
  // The handshake ID and three more: the client's limit is 4.
  EXPECT_EQ(Pair::events_of<ConnectionIdIssued>(pair.server_endpoint_events).size(), 4u);
  EXPECT_TRUE(Pair::events_of<ConnectionIdRetired>(pair.server_endpoint_events).empty());
  ASSERT_TRUE(pair.c().migrate(pair.now, NetAddress::v4({203, 0, 113, 9}, 40000)));
  ASSERT_TRUE(pair.run_until([&] {
    return !Pair::events_of<ConnectionIdRetired>(pair.server_endpoint_events).empty();
  }));
  const auto retired = Pair::events_of<ConnectionIdRetired>(pair.server_endpoint_events);
  ASSERT_EQ(retired.size(), 1u);
  const auto issued = Pair::events_of<ConnectionIdIssued>(pair.server_endpoint_events);
  EXPECT_EQ(retired[0].id, issued[0].id);  // the handshake ID went
  ASSERT_TRUE(pair.run_until([&] {
    return Pair::events_of<ConnectionIdIssued>(pair.server_endpoint_events).size() == 5;
  }));
  EXPECT_EQ(Pair::events_of<ConnectionIdIssued>(pair.server_endpoint_events)[4].sequence_number, 4u);
}

// The client's endpoint finds the connection a stateless reset is for by
// its token: it hears of each token the server gave with an ID, and of the
// token going when the ID is retired.
TEST(ConnPaths, PeerResetTokensAreAnnouncedAsTheirIdsComeAndGo) {
  Pair pair;
  ASSERT_TRUE(pair.handshake());
  ASSERT_TRUE(exchange(pair, 1000));
  using endpoint_event::ConnectionIdIssued;
  using endpoint_event::ResetTokenAdded;
  using endpoint_event::ResetTokenRemoved;
  const auto issued = Pair::events_of<ConnectionIdIssued>(pair.server_endpoint_events);
  ASSERT_EQ(issued.size(), 4u);
  auto added = Pair::events_of<ResetTokenAdded>(pair.client_endpoint_events);
  // The handshake ID's token (a transport parameter) and one per NEW_CONNECTION_ID.
  ASSERT_EQ(added.size(), issued.size());
  for (std::size_t i = 0; i < issued.size(); ++i) {
    EXPECT_TRUE(added[i].token == issued[i].reset_token) << "token " << i;
  }
  EXPECT_TRUE(Pair::events_of<ResetTokenRemoved>(pair.client_endpoint_events).empty());
  // The other way, only NEW_CONNECTION_ID carries tokens: a client's
  // handshake ID has none.
  const auto client_issued = Pair::events_of<ConnectionIdIssued>(pair.client_endpoint_events);
  const auto server_added = Pair::events_of<ResetTokenAdded>(pair.server_endpoint_events);
  ASSERT_EQ(server_added.size() + 1, client_issued.size());
  for (std::size_t i = 0; i < server_added.size(); ++i) {
    EXPECT_TRUE(server_added[i].token == client_issued[i + 1].reset_token) << "client token " << i + 1;
  }

  // Migrating moves the client to the next ID and retires the first.
  ASSERT_TRUE(pair.c().migrate(pair.now, NetAddress::v4({203, 0, 113, 9}, 40000)));
  ASSERT_TRUE(pair.run_until([&] { return !Pair::events_of<ResetTokenRemoved>(pair.client_endpoint_events).empty(); }));
  const auto removed = Pair::events_of<ResetTokenRemoved>(pair.client_endpoint_events);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_TRUE(removed[0].token == issued[0].reset_token);
  // The server replaces the retired ID; its token follows.
  ASSERT_TRUE(pair.run_until([&] { return Pair::events_of<ResetTokenAdded>(pair.client_endpoint_events).size() == 5; }));
  EXPECT_TRUE(Pair::events_of<ResetTokenAdded>(pair.client_endpoint_events)[4].token ==
              Pair::events_of<ConnectionIdIssued>(pair.server_endpoint_events).at(4).reset_token);
}

TEST(ConnPaths, UnreachableNewAddressFailsValidationAndTrafficStays) {
  Pair pair;
  ASSERT_TRUE(pair.handshake());
  ASSERT_TRUE(exchange(pair, 1000));
  const NetAddress dead = NetAddress::v4({203, 0, 113, 10}, 40000);
  ASSERT_TRUE(pair.c().migrate(pair.now, dead));
  pair.filter = [&](test::Datagram& d) { return !(d.to_server && d.path.remote == dead); };
  ASSERT_TRUE(pair.run_until([&] { return !Pair::events_of<event::PathValidationFailed>(pair.client_events).empty(); }));
  EXPECT_EQ(pair.c().stats().paths[0].address.local, pair.client_addr);
  EXPECT_TRUE(exchange(pair, 1000));
}

TEST(ConnPaths, MigrationRefusedBeforeConfirmation) {
  Pair pair;
  pair.start();
  auto refused = pair.c().migrate(pair.now, NetAddress::v4({203, 0, 113, 9}, 40000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ConnectionErrorKind::MigrationNotAllowed);
}

TEST(ConnPaths, GreasedQuicBitIsAcceptedWhenAdvertised) {
  Pair pair;
  ASSERT_TRUE(pair.handshake());
  int zero_bit = 0;
  pair.filter = [&](test::Datagram& d) {
    if (!is_long_header(d.bytes[0]) && (d.bytes[0] & kFixedBit) == 0) ++zero_bit;
    return true;
  };
  ASSERT_TRUE(exchange(pair, 50'000));
  EXPECT_GT(zero_bit, 0);
  EXPECT_EQ(pair.s().stats().packets_dropped, 0u);
}

TEST(ConnPaths, EcnIsValidatedOnACleanPath) {
  Pair pair;
  ASSERT_TRUE(pair.handshake());
  ASSERT_TRUE(exchange(pair, 50'000));
  EXPECT_TRUE(pair.c().stats().paths[0].ecn_capable);
}

TEST(ConnPaths, EcnFailsWhenThePathBleachesMarks) {
  Pair pair;
  ASSERT_TRUE(pair.handshake());
  pair.filter = [&](test::Datagram& d) {
    d.ecn = EcnCodepoint::NotEct;
    return true;
  };
  ASSERT_TRUE(exchange(pair, 50'000));
  EXPECT_FALSE(pair.c().stats().paths[0].ecn_capable);
}

}  // namespace
}  // namespace varn::quic

namespace varn::quic {
namespace {

// Once the window has grown, a burst of new data leaves at once only
// without pacing; with it, the pacer holds the rest for its timer.
TEST(ConnPacing, PacerSpreadsABurstThatTheWindowWouldAllow) {
  for (const bool pacing : {true, false}) {
    TransportConfig config;
    config.enable_pacing = pacing;
    Pair pair(test::raw_key_client_options(), test::raw_key_server_options(), config, TransportConfig{});
    ASSERT_TRUE(pair.handshake());
    ASSERT_TRUE(exchange(pair, 600'000));  // grows the congestion window
    pair.run_until([] { return false; }, Duration::seconds(1));
    ASSERT_GT(pair.c().stats().paths[0].congestion_window, 100'000u);
    auto id = pair.c().open_stream(false);
    ASSERT_TRUE(id);
    ASSERT_TRUE(pair.c().write(*id, std::vector<std::uint8_t>(100'000, 2)));
    std::vector<std::uint8_t> buffer(1500 * 10);
    std::size_t datagrams = 0;
    while (auto t = pair.c().poll_transmit(pair.now, buffer)) datagrams += t->segments();
    if (pacing) {
      EXPECT_LE(datagrams, 12u);
      EXPECT_FALSE(pair.c().timer(TimerSlot::Pacing).is_infinite());
    } else {
      EXPECT_GE(datagrams, 60u);
      EXPECT_TRUE(pair.c().timer(TimerSlot::Pacing).is_infinite());
    }
  }
}

}  // namespace
}  // namespace varn::quic
