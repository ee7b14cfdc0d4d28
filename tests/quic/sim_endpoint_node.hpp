// A quic::Endpoint driven by the network simulator: what a real host runs
// behind one UDP socket, so scenarios see what the endpoint itself answers
// (Version Negotiation, stateless resets, new connections) besides what its
// connections do.
//
// Like ConnectionNode it splits GSO batches into datagrams and collects
// events after every input, so `on_progress` (the scenario's application)
// runs at the instant things happen. Connection events are kept per handle.
// The endpoint can be replaced mid-run (`restart`) to model a host that lost
// its state.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "quic/endpoint/endpoint.hpp"
#include "tests/quic/sim_connection_node.hpp"
#include "tests/sim/node.hpp"

namespace varn::quic::test {

class EndpointNode : public sim::Node {
 public:
  explicit EndpointNode(EndpointConfig config) : endpoint_(std::move(config)) {}

  std::function<void(EndpointNode&, Instant now)> on_progress;

  Endpoint& endpoint() { return endpoint_; }
  // Null once the endpoint dropped it.
  Connection* conn(std::uint64_t handle) { return endpoint_.connection(handle); }

  // Starts a client connection at `now` (from a scheduled action).
  std::uint64_t connect(Instant now, ConnectParams params) {
    auto handle = endpoint_.connect(now, std::move(params));
    if (!handle) {
      ADD_FAILURE() << "connect: " << handle.error().alternate();
      return 0;
    }
    handles_.insert(*handle);
    progress(now);
    return *handle;
  }

  // The host lost its state: a fresh endpoint takes over the address.
  void restart(EndpointConfig config) {
    endpoint_ = Endpoint(std::move(config));
    pending_.clear();
    handles_.clear();
    events.clear();
    accepted.clear();
    removed.clear();
  }

  std::map<std::uint64_t, std::vector<ConnectionEvent>> events;
  std::vector<std::uint64_t> accepted;
  std::map<std::uint64_t, std::optional<CloseReason>> removed;

  template <class E>
  std::vector<E> events_of(std::uint64_t handle) const {
    std::vector<E> out;
    auto it = events.find(handle);
    if (it == events.end()) return out;
    for (const auto& e : it->second) {
      if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
  }

  void on_datagram(Instant now, const SocketAddr& src, const SocketAddr& dst, sim::Ecn ecn,
                   std::span<std::uint8_t> bytes) override {
    endpoint_.handle_datagram(now, PathAddress{to_net(dst), to_net(src)}, static_cast<EcnCodepoint>(ecn),
                              MutableByteSpan(bytes.data(), bytes.size()));
    progress(now);
  }

  std::optional<sim::Datagram> poll_transmit(Instant now) override {
    while (pending_.empty()) {
      auto t = endpoint_.poll_transmit(now, MutableByteSpan(buffer_.data(), buffer_.size()));
      if (!t) return std::nullopt;
      for (auto& d : segments_of(*t, buffer_)) pending_.push_back(std::move(d));
    }
    auto d = std::move(pending_.front());
    pending_.pop_front();
    return d;
  }

  Instant next_timeout() const override { return endpoint_.next_timeout(); }

  void on_timeout(Instant now) override {
    if (endpoint_.next_timeout() <= now) endpoint_.on_timeout(now);
    progress(now);
  }

  // Collects notices and connection events, then runs the application.
  void progress(Instant now) {
    while (auto n = endpoint_.poll_event()) {
      if (auto* in = std::get_if<endpoint_notice::IncomingConnection>(&*n)) {
        accepted.push_back(in->handle);
        handles_.insert(in->handle);
      }
      if (auto* gone = std::get_if<endpoint_notice::ConnectionRemoved>(&*n)) removed[gone->handle] = gone->reason;
    }
    for (std::uint64_t handle : handles_) drain(handle);
    if (on_progress) on_progress(*this, now);
  }

 private:
  void drain(std::uint64_t handle) {
    if (Connection* c = endpoint_.connection(handle)) {
      while (auto e = c->poll_event()) events[handle].push_back(std::move(*e));
    }
  }

  Endpoint endpoint_;
  std::set<std::uint64_t> handles_;  // started or accepted
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(1500 * 64);
  std::deque<sim::Datagram> pending_;
};

}  // namespace varn::quic::test
