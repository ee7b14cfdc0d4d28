// A client and a server Connection wired back to back in memory, moved by a
// tiny deterministic event loop: every datagram takes a fixed one-way delay,
// a filter may drop or rewrite it, and time jumps straight to the next
// arrival or deadline. The connections never read a clock, so a run is the
// same every time.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quic/connection/connection.hpp"
#include "quic/packet_header.hpp"
#include "quic/tls/tls_config.hpp"

namespace varn::quic::test {

struct Datagram {
  bool to_server = true;
  PathAddress path;  // as the receiver sees it: local is the receiver
  EcnCodepoint ecn = EcnCodepoint::NotEct;
  std::vector<std::uint8_t> bytes;
  Instant deliver_at;
};

inline NetAddress client_address() { return NetAddress::v4({192, 0, 2, 1}, 50000); }
inline NetAddress server_address() { return NetAddress::v4({198, 51, 100, 7}, 443); }

inline tls::ClientOptions raw_key_client_options() {
  tls::ClientOptions options;
  options.raw_key_verifier = tls::accept_any_certificate();
  options.alpn = {"varn-test/1"};
  return options;
}

inline tls::ServerOptions raw_key_server_options() {
  tls::ServerOptions options;
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
  options.certificates.ed25519_raw_key_seed = seed;
  options.alpn = {"varn-test/1"};
  return options;
}

class Pair {
 public:
  Pair() : Pair(raw_key_client_options(), raw_key_server_options()) {}
  Pair(const tls::ClientOptions& client_options, const tls::ServerOptions& server_options,
       TransportConfig client_transport = {}, TransportConfig server_transport = {})
      : client_transport_(client_transport), server_transport_(server_transport) {
    auto c = tls::ClientConfig::create(client_options);
    auto s = tls::ServerConfig::create(server_options);
    EXPECT_TRUE(c && s);
    client_tls_.emplace(*c);
    server_tls_.emplace(*s);
  }

  Pair(tls::ClientConfig client_tls, tls::ServerConfig server_tls, TransportConfig client_transport = {},
       TransportConfig server_transport = {})
      : client_transport_(client_transport), server_transport_(server_transport) {
    client_tls_.emplace(std::move(client_tls));
    server_tls_.emplace(std::move(server_tls));
  }

  // Sees every datagram sent (either way) and may rewrite it; false drops it.
  std::function<bool(Datagram&)> filter;
  Duration delay = Duration::milliseconds(10);
  Instant now = Instant::from_nanoseconds(1'000'000'000);
  NetAddress client_addr = client_address();
  NetAddress server_addr = server_address();

  // Adjusts the server's parameters when the first Initial arrives.
  std::function<void(AcceptParams&)> on_accept;

  std::optional<Connection> client;
  std::optional<Connection> server;
  std::vector<ConnectionEvent> client_events;
  std::vector<ConnectionEvent> server_events;
  std::vector<EndpointEvent> client_endpoint_events;
  std::vector<EndpointEvent> server_endpoint_events;
  std::uint64_t client_bytes_sent = 0;
  std::uint64_t server_bytes_sent = 0;
  std::uint64_t datagrams_delivered = 0;
  std::size_t most_segments = 0;  // in one transmit

  // `before_first_send` runs on the new client before it sends anything
  // (to queue 0-RTT data).
  void start(std::uint64_t seed = 1, const std::function<void(Connection&)>& before_first_send = {}) {
    ConnectParams params{.tls = *client_tls_,
                         .server_name = "server.test",
                         .path = PathAddress{client_addr, server_addr},
                         .transport = client_transport_,
                         .token = {},
                         .entropy = seeded_entropy(seed),
                         .connection_ids = nullptr,
                         .handle = 0};
    auto c = Connection::connect(now, std::move(params));
    ASSERT_TRUE(c) << c.error().alternate();
    client.emplace(std::move(*c));
    server_seed_ = seed + 1000;
    if (before_first_send) before_first_send(*client);
    flush();
  }

  Connection& c() { return *client; }
  Connection& s() { return *server; }

  // Sends everything both sides have queued.
  void flush() {
    if (client) drain(*client, true);
    if (server) drain(*server, false);
  }

  // Advances to the next arrival or deadline and handles it. False when
  // nothing is left to happen before `end` (time then stops at `end`).
  bool step(Instant end = Instant::infinite()) {
    flush();  // what the application queued since the last step
    Instant next = Instant::infinite();
    if (!in_flight_.empty()) next = in_flight_.front().deliver_at;
    if (client) next = std::min(next, client->next_timeout());
    if (server) next = std::min(next, server->next_timeout());
    if (next > end || next.is_infinite()) {
      if (!end.is_infinite()) now = std::max(now, end);
      return false;
    }
    now = std::max(now, next);
    while (!in_flight_.empty() && in_flight_.front().deliver_at <= now) {
      Datagram d = std::move(in_flight_.front());
      in_flight_.pop_front();
      deliver(d);
    }
    if (client && client->next_timeout() <= now) client->on_timeout(now);
    if (server && server->next_timeout() <= now) server->on_timeout(now);
    flush();
    collect();
    return true;
  }

  // Runs until `done` holds or `limit` of simulated time passes.
  bool run_until(const std::function<bool()>& done, Duration limit = Duration::seconds(30)) {
    const Instant end = now + limit;
    while (!done()) {
      if (!step(end)) return done();
    }
    return true;
  }

  bool handshake() {
    start();
    return run_until([&] {
      return client && server && client->is_handshake_confirmed() && server->is_handshake_confirmed();
    });
  }

  template <class E, class Events>
  static std::vector<E> events_of(const Events& events) {
    std::vector<E> out;
    for (const auto& e : events) {
      if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
  }

  void collect() {
    if (client) {
      while (auto e = client->poll_event()) client_events.push_back(std::move(*e));
      while (auto e = client->poll_endpoint_event()) client_endpoint_events.push_back(std::move(*e));
    }
    if (server) {
      while (auto e = server->poll_event()) server_events.push_back(std::move(*e));
      while (auto e = server->poll_endpoint_event()) server_endpoint_events.push_back(std::move(*e));
    }
  }

  std::size_t in_flight() const { return in_flight_.size(); }

 private:
  void drain(Connection& conn, bool from_client) {
    std::vector<std::uint8_t> buffer(1500 * 10);
    while (auto t = conn.poll_transmit(now, buffer)) {
      most_segments = std::max(most_segments, t->segments());
      for (std::size_t off = 0; off < t->size; off += t->segment_size) {
        const std::size_t n = std::min(t->segment_size, t->size - off);
        Datagram d;
        d.to_server = from_client;
        d.path = PathAddress{t->path.remote, t->path.local};
        d.ecn = t->ecn;
        d.bytes.assign(buffer.begin() + static_cast<std::ptrdiff_t>(off),
                       buffer.begin() + static_cast<std::ptrdiff_t>(off + n));
        d.deliver_at = now + delay;
        (from_client ? client_bytes_sent : server_bytes_sent) += n;
        if (filter && !filter(d)) continue;
        in_flight_.push_back(std::move(d));
      }
    }
    std::stable_sort(in_flight_.begin(), in_flight_.end(),
                     [](const Datagram& a, const Datagram& b) { return a.deliver_at < b.deliver_at; });
  }

  void deliver(Datagram& d) {
    ++datagrams_delivered;
    if (d.to_server) {
      if (!server) {
        ParseOptions options;
        options.short_dcid_length = 8;
        auto view = parse_packet(d.bytes, options);
        if (!view || view->type != PacketType::Initial) return;
        AcceptParams params{.tls = *server_tls_,
                            .path = d.path,
                            .transport = server_transport_,
                            .initial_dcid = *ConnectionId::from(view->dcid),
                            .client_scid = *ConnectionId::from(view->scid),
                            .original_dcid = std::nullopt,
                            .address_validated = false,
                            .entropy = seeded_entropy(server_seed_),
                            .connection_ids = nullptr,
                            .handle = 0};
        if (on_accept) on_accept(params);
        auto s = Connection::accept(now, std::move(params));
        ASSERT_TRUE(s) << s.error().alternate();
        server.emplace(std::move(*s));
      }
      server->handle_datagram(now, d.path, d.ecn, d.bytes);
    } else if (client) {
      client->handle_datagram(now, d.path, d.ecn, d.bytes);
    }
  }

  TransportConfig client_transport_;
  TransportConfig server_transport_;
  std::optional<tls::ClientConfig> client_tls_;
  std::optional<tls::ServerConfig> server_tls_;
  std::uint64_t server_seed_ = 0;
  std::deque<Datagram> in_flight_;
};

}  // namespace varn::quic::test
