// Endpoints wired back to back in memory: each registered at an address,
// every datagram delayed by a fixed time, a filter that may drop, delay or
// rewrite any of them, and time that jumps straight to the next arrival or
// deadline, so a run is the same every time.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "quic/endpoint/endpoint.hpp"
#include "tests/quic/conn_harness.hpp"

namespace varn::quic::test {

inline ResetKey server_reset_key() {
  ResetKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x40 + i);
  return key;
}

inline EndpointConfig server_endpoint_config(std::uint64_t seed = 7) {
  EndpointConfig config;
  config.entropy = seeded_entropy(seed);
  config.connection_ids = keyed_connection_ids(8, seeded_entropy(seed + 1), server_reset_key());
  auto tls = tls::ServerConfig::create(raw_key_server_options());
  EXPECT_TRUE(tls);
  config.listen = ListenConfig{*tls, TransportConfig{}};
  return config;
}

inline EndpointConfig client_endpoint_config() {
  EndpointConfig config;
  config.entropy = seeded_entropy(3);
  return config;
}

inline ConnectParams endpoint_connect_params(NetAddress local, std::vector<std::uint8_t> token = {}) {
  auto tls = tls::ClientConfig::create(raw_key_client_options());
  EXPECT_TRUE(tls);
  return ConnectParams{.tls = *tls,
                       .server_name = "server.test",
                       .path = PathAddress{local, server_address()},
                       .transport = {},
                       .token = std::move(token),
                       .entropy = nullptr,
                       .connection_ids = nullptr,
                       .handle = 0};
}

// The handles of the connections the endpoint accepted since last asked;
// other notices are dropped.
inline std::vector<std::uint64_t> incoming(Endpoint& ep) {
  std::vector<std::uint64_t> out;
  while (auto n = ep.poll_event()) {
    if (auto* i = std::get_if<endpoint_notice::IncomingConnection>(&*n)) out.push_back(i->handle);
  }
  return out;
}

struct Wire {
  NetAddress from;
  NetAddress to;
  std::vector<std::uint8_t> bytes;
  Instant at;  // arrival
};

class Net {
 public:
  Instant now = Instant::from_nanoseconds(1'000'000'000);
  Duration delay = Duration::milliseconds(10);
  std::map<NetAddress, Endpoint*> nodes;
  std::vector<Wire> sent;  // everything put on the wire, in order, as sent
  // Sees each datagram as it is sent and may rewrite it; false drops it.
  std::function<bool(Wire&)> filter;

  // A run that sends more than this has gone wrong (endpoints answering
  // each other without end); it stops instead of running away.
  static constexpr std::size_t kMaxDatagrams = 20'000;

  void flush() {
    std::vector<std::uint8_t> buffer(1500 * 10);
    for (auto& [address, ep] : nodes) {
      while (sent.size() <= kMaxDatagrams) {
        auto t = ep->poll_transmit(now, buffer);
        if (!t) break;
        for (std::size_t off = 0; off < t->size; off += t->segment_size) {
          const std::size_t n = std::min(t->segment_size, t->size - off);
          Wire w{t->path.local, t->path.remote, {buffer.begin() + static_cast<std::ptrdiff_t>(off),
                                                 buffer.begin() + static_cast<std::ptrdiff_t>(off + n)},
                 now + delay};
          sent.push_back(w);
          if (filter && !filter(w)) continue;
          // After everything due at the same time or earlier: a filter may
          // have delayed it.
          auto at = std::upper_bound(in_flight_.begin(), in_flight_.end(), w.at,
                                     [](Instant t, const Wire& other) { return t < other.at; });
          in_flight_.insert(at, std::move(w));
        }
      }
    }
  }

  bool step(Instant end) {
    flush();
    if (sent.size() > kMaxDatagrams) {
      ADD_FAILURE() << "more than " << kMaxDatagrams << " datagrams sent";
      return false;
    }
    Instant next = Instant::infinite();
    if (!in_flight_.empty()) next = in_flight_.front().at;
    for (auto& [address, ep] : nodes) next = std::min(next, ep->next_timeout());
    if (next > end || next.is_infinite()) return false;
    now = std::max(now, next);
    while (!in_flight_.empty() && in_flight_.front().at <= now) {
      Wire w = std::move(in_flight_.front());
      in_flight_.pop_front();
      auto it = nodes.find(w.to);
      if (it != nodes.end()) it->second->handle_datagram(now, PathAddress{w.to, w.from}, EcnCodepoint::NotEct, w.bytes);
    }
    for (auto& [address, ep] : nodes) {
      if (ep->next_timeout() <= now) ep->on_timeout(now);
    }
    flush();
    return true;
  }

  bool run_until(const std::function<bool()>& done, Duration limit = Duration::seconds(30)) {
    const Instant end = now + limit;
    while (!done()) {
      if (!step(end)) return done();
    }
    return true;
  }

  // Runs for `span` of simulated time (or until nothing is left to do).
  void run_for(Duration span) {
    const Instant end = now + span;
    while (step(end)) {
    }
    now = std::max(now, end);
  }

 private:
  std::deque<Wire> in_flight_;
};

}  // namespace varn::quic::test
