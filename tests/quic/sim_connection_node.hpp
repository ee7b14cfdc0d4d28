// A quic::Connection driven by the network simulator. The node converts
// between the simulator's SocketAddr and the connection's NetAddress, splits
// every GSO batch into one datagram per segment (as the kernel would), and
// collects the connection's events after each input so a scenario's
// application logic (`on_progress`) runs at the instant they happen.
//
// A server node has no connection until the first Initial arrives: it then
// accepts one with the parameters it was built with, as an endpoint would.
// Time never comes from a clock, so a run is a function of the seeds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "quic/connection/connection.hpp"
#include "quic/packet_header.hpp"
#include "quic/tls/tls_config.hpp"
#include "tests/sim/node.hpp"
#include "varn-base/src/socket_addr.hpp"

namespace varn::quic::test {

inline NetAddress to_net(const SocketAddr& a) {
  if (a.ip().is_v4()) return NetAddress::v4(a.ip().v4_octets(), a.port());
  return NetAddress::v6(a.ip().raw(), a.port());
}

inline SocketAddr to_socket(const NetAddress& a) {
  if (a.is_v4()) return SocketAddr(IpAddr::v4({a.ip()[0], a.ip()[1], a.ip()[2], a.ip()[3]}), a.port());
  return SocketAddr(IpAddr::v6(a.ip()), a.port());
}

// Splits a transmit into one simulator datagram per segment, as the kernel
// does with a GSO batch.
inline std::vector<sim::Datagram> segments_of(const Transmit& t, const std::vector<std::uint8_t>& buffer) {
  std::vector<sim::Datagram> out;
  const std::size_t seg = t.segment_size ? t.segment_size : t.size;
  for (std::size_t off = 0; off < t.size; off += seg) {
    const std::size_t n = std::min(seg, t.size - off);
    out.push_back(sim::Datagram{to_socket(t.path.local), to_socket(t.path.remote), static_cast<sim::Ecn>(t.ecn),
                                std::vector<std::uint8_t>(buffer.begin() + static_cast<std::ptrdiff_t>(off),
                                                          buffer.begin() + static_cast<std::ptrdiff_t>(off + n))});
  }
  return out;
}

class ConnectionNode : public sim::Node {
 public:
  // A client; `connect` runs at the first poll at or after `start`.
  ConnectionNode(ConnectParams params, Instant start) : connect_(std::move(params)), start_(start) {}
  // A server waiting for a client's Initial on whatever address it arrives.
  explicit ConnectionNode(AcceptParams params) : accept_(std::move(params)) {}

  // Runs after every input and every application action the node saw, with
  // the new events already in `events`.
  std::function<void(ConnectionNode&, Instant now)> on_progress;
  // Sees each outgoing datagram; false drops it before it reaches the wire.
  std::function<bool(const sim::Datagram&)> outgoing_filter;

  bool has_connection() const { return conn_.has_value(); }
  Connection& conn() { return *conn_; }
  const Connection& conn() const { return *conn_; }

  // Every event so far, in order.
  std::vector<ConnectionEvent> events;
  std::uint64_t datagrams_sent = 0;
  std::uint64_t bytes_sent = 0;
  std::size_t first_datagram_size = 0;
  std::size_t largest_batch = 0;  // segments in one transmit
  // Digest of when each datagram arrived, its size and its addresses. Unlike
  // the loop's trace it leaves out the bytes, which the TLS library's own
  // randomness (client random, key shares) changes from run to run.
  std::uint64_t shape_hash = 0xcbf29ce484222325ULL;

  template <class E>
  std::vector<E> events_of() const {
    std::vector<E> out;
    for (const auto& e : events) {
      if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
  }

  void on_datagram(Instant now, const SocketAddr& src, const SocketAddr& dst, sim::Ecn ecn,
                   std::span<std::uint8_t> bytes) override {
    const PathAddress path{to_net(dst), to_net(src)};  // local, remote
    for (std::uint64_t v : {static_cast<std::uint64_t>(now.nanoseconds_since_epoch()),
                            static_cast<std::uint64_t>(bytes.size()),
                            static_cast<std::uint64_t>(src.port()) << 16 | dst.port()}) {
      shape_hash = (shape_hash ^ v) * 0x100000001b3ULL;
    }
    if (!conn_ && accept_) {
      ParseOptions options;
      options.short_dcid_length = 8;
      auto view = parse_packet(bytes, options);
      if (!view || view->type != PacketType::Initial) return;
      AcceptParams params = *accept_;
      params.path = path;
      params.initial_dcid = *ConnectionId::from(view->dcid);
      params.client_scid = *ConnectionId::from(view->scid);
      auto c = Connection::accept(now, std::move(params));
      if (!c) {
        ADD_FAILURE() << "accept: " << c.error().alternate();
        return;
      }
      conn_.emplace(std::move(*c));
    }
    if (!conn_) return;
    conn_->handle_datagram(now, path, static_cast<EcnCodepoint>(ecn), bytes);
    progress(now);
  }

  std::optional<sim::Datagram> poll_transmit(Instant now) override {
    start_if_due(now);
    if (!conn_) return std::nullopt;
    while (pending_.empty()) {
      auto t = conn_->poll_transmit(now, buffer_);
      if (!t) return std::nullopt;
      largest_batch = std::max(largest_batch, t->segments());
      for (auto& d : segments_of(*t, buffer_)) {
        const std::size_t n = d.payload.size();
        if (datagrams_sent == 0) first_datagram_size = n;
        ++datagrams_sent;
        bytes_sent += n;
        if (outgoing_filter && !outgoing_filter(d)) continue;
        pending_.push_back(std::move(d));
      }
    }
    auto d = std::move(pending_.front());
    pending_.pop_front();
    return d;
  }

  Instant next_timeout() const override {
    if (connect_ && !conn_) return start_;
    return conn_ ? conn_->next_timeout() : Instant::infinite();
  }

  void on_timeout(Instant now) override {
    start_if_due(now);
    if (!conn_) return;
    if (conn_->next_timeout() <= now) conn_->on_timeout(now);
    progress(now);
  }

  // Collects events and runs the application; scenarios call it after acting
  // on the connection from a scheduled event.
  void progress(Instant now) {
    if (!conn_) return;
    while (auto e = conn_->poll_event()) events.push_back(std::move(*e));
    while (conn_->poll_endpoint_event()) {
    }
    if (on_progress) on_progress(*this, now);
  }

 private:
  void start_if_due(Instant now) {
    if (conn_ || !connect_ || now < start_) return;
    auto c = Connection::connect(now, std::move(*connect_));
    connect_.reset();
    if (!c) {
      ADD_FAILURE() << "connect: " << c.error().alternate();
      return;
    }
    conn_.emplace(std::move(*c));
    progress(now);
  }

  std::optional<ConnectParams> connect_;
  std::optional<AcceptParams> accept_;
  Instant start_;
  std::optional<Connection> conn_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(1500 * 64);
  std::deque<sim::Datagram> pending_;
};

}  // namespace varn::quic::test
