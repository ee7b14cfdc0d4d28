/*
 * Checks 0-RTT stream data across two connections that share the same session-ticket store.
 * `prime` runs a first connection until the server has issued one ticket. `resume` then starts a
 * second connection whose client writes a stream before the handshake, counts client datagrams
 * that carry 0-RTT packets and collects what the server reads. The tests cover accepted early
 * data, early data the server rejects, and the case with no ticket, where no 0-RTT is sent.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quic/connection/connection.hpp"
#include "tests/quic/conn_harness.hpp"

namespace varn::quic {
namespace {

using test::Pair;

// A ticket store keyed by name that is safe across threads under one mutex. `take` returns the
// most recently stored ticket and removes it.
class Tickets final : public tls::SessionTicketStore {
 public:
  void put(std::string_view name, std::vector<std::uint8_t> ticket) override {
    std::lock_guard lock(mutex_);
    tickets_[std::string(name)].push_back(std::move(ticket));
  }
  std::optional<std::vector<std::uint8_t>> take(std::string_view name) override {
    std::lock_guard lock(mutex_);
    // `operator[]` creates an empty list for an unknown name, so a missing name yields `nullopt`
    // rather than failing.
    auto& list = tickets_[std::string(name)];
    if (list.empty()) return std::nullopt;
    auto ticket = std::move(list.back());
    list.pop_back();
    return ticket;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    // Only tickets stored under "server.test" are counted, and that is the count `prime` waits on.
    return tickets_["server.test"].size();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<std::vector<std::uint8_t>>> tickets_;
};

bool is_zero_rtt(const test::Datagram& d) {
  // Checks for a long header whose type field, bits 4 and 5 of the first byte, equals 1, the QUIC
  // version 1 code for 0-RTT.
  return is_long_header(d.bytes[0]) && ((d.bytes[0] >> 4) & 0x03) == 0x01;
}

class ConnZeroRtt : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = test::raw_key_client_options();
    client.ticket_store = tickets;
    client.enable_early_data = true;
    auto server = test::raw_key_server_options();
    // `server_config` is created while early data is accepted. The flag is then cleared before
    // `no_early_server_config` is created, so the two configs differ only in that setting.
    server.accept_early_data = true;
    client_config.emplace(*tls::ClientConfig::create(client));
    server_config.emplace(*tls::ServerConfig::create(server));
    server.accept_early_data = false;
    no_early_server_config.emplace(*tls::ServerConfig::create(server));
  }

  // A first connection that leaves a ticket behind.
  void prime(const tls::ServerConfig& server) {
    Pair first(*client_config, server);
    ASSERT_TRUE(first.handshake());
    // Waits for exactly one ticket. A later `take` then finds it, and the resumed client can try
    // 0-RTT.
    ASSERT_TRUE(first.run_until([&] { return tickets->count() == 1; }));
    first.c().close(first.now, 0, "");
  }

  // A second connection that writes `payload` in 0-RTT; returns what the
  // server read and counts the 0-RTT packets.
  std::vector<std::uint8_t> resume(Pair& second, const std::vector<std::uint8_t>& payload, int& zero_rtt_packets) {
    std::uint64_t stream = 0;
    second.filter = [&](test::Datagram& d) {
      if (d.to_server && is_zero_rtt(d)) ++zero_rtt_packets;
      return true;
    };
    // The callback opens and writes the stream right after `start`, before any handshake progress.
    // The whole payload must be accepted, which means it goes out as early data.
    second.start(9, [&](Connection& c) {
      auto id = c.open_stream(false);
      ASSERT_TRUE(id);
      stream = *id;
      auto n = c.write(stream, payload, true);
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, payload.size());
    });
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> buffer(4096);
    bool fin = false;
    EXPECT_TRUE(second.run_until([&] {
      // The server connection exists only once its first datagram arrives, so the server cannot be
      // read before then.
      if (!second.server) return false;
      while (auto r = second.s().read(stream, buffer)) {
        got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r->bytes));
        if (r->fin) fin = true;
        if (r->bytes == 0 || r->fin) break;
      }
      // Finishes only when the server has read through FIN and the client's handshake is
      // confirmed, so the early-data status is settled by the time it is checked.
      return fin && second.c().is_handshake_confirmed();
    }));
    return got;
  }

  std::shared_ptr<Tickets> tickets = std::make_shared<Tickets>();
  std::optional<tls::ClientConfig> client_config;
  std::optional<tls::ServerConfig> server_config;
  std::optional<tls::ServerConfig> no_early_server_config;
};

TEST_F(ConnZeroRtt, ResumedClientSendsStreamDataInZeroRtt) {
  prime(*server_config);
  Pair second(*client_config, *server_config);
  std::vector<std::uint8_t> payload(3000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  int zero_rtt_packets = 0;
  const auto got = resume(second, payload, zero_rtt_packets);
  EXPECT_EQ(got, payload);
  EXPECT_GT(zero_rtt_packets, 0);
  EXPECT_TRUE(second.c().is_resumed());
  EXPECT_EQ(second.c().early_data(), tls::EarlyDataStatus::Accepted);
  EXPECT_EQ(second.s().early_data(), tls::EarlyDataStatus::Accepted);
  // The data was there before the handshake finished: the server opened the
  // stream before it completed.
  const auto& events = second.server_events;
  // `events.size()` marks "not seen". Each index keeps the position of the first matching event.
  std::size_t opened = events.size();
  std::size_t connected = events.size();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (std::holds_alternative<event::StreamOpened>(events[i]) && opened == events.size()) opened = i;
    if (std::holds_alternative<event::Connected>(events[i]) && connected == events.size()) connected = i;
  }
  // The stream opened on the server before `Connected` shows the data arrived as 0-RTT, ahead of
  // the handshake's completion.
  EXPECT_LT(opened, connected);
}

TEST_F(ConnZeroRtt, RejectedZeroRttIsSentAgainInOneRtt) {
  prime(*no_early_server_config);
  Pair second(*client_config, *no_early_server_config);
  std::vector<std::uint8_t> payload(2500, 0x61);
  int zero_rtt_packets = 0;
  const auto got = resume(second, payload, zero_rtt_packets);
  EXPECT_EQ(got, payload);
  // The client did send 0-RTT packets. Because the server rejected them, all of the data that
  // reached it was sent again in 1-RTT.
  EXPECT_GT(zero_rtt_packets, 0);
  EXPECT_EQ(second.c().early_data(), tls::EarlyDataStatus::Rejected);
}

TEST_F(ConnZeroRtt, WithoutTicketNoZeroRttIsSent) {
  Pair only(*client_config, *server_config);
  int zero_rtt_packets = 0;
  only.filter = [&](test::Datagram& d) {
    if (d.to_server && is_zero_rtt(d)) ++zero_rtt_packets;
    return true;
  };
  only.start(3, [&](Connection& c) {
    auto id = c.open_stream(true);
    // Without a ticket, opening a stream before the handshake fails with `NotConnected`, so no
    // 0-RTT packet can carry data.
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind(), ConnectionErrorKind::NotConnected);
  });
  ASSERT_TRUE(only.run_until([&] { return only.c().is_handshake_confirmed(); }));
  EXPECT_EQ(zero_rtt_packets, 0);
}

}  // namespace
}  // namespace varn::quic
