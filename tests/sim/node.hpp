// What the network drives: an endpoint in the sans-I/O shape of the QUIC core.
//
// The network hands a node every datagram addressed to its host, asks it for
// datagrams to send, and keeps one timer per node at `next_timeout()`. After
// every event of the loop (a delivery, a timer, or any action a test
// scheduled) the network drains `poll_transmit` of every node until it returns
// nothing, then re-arms each node's timer if its deadline moved. So a node
// never needs to ask to be woken: changing its state from a scheduled action
// is enough.
//
// `now` never goes backwards. `on_timeout` is called at or after the deadline
// the node last reported, never before. A node that reports a deadline at or
// before `now` again without progressing burns the loop's event budget, and
// the run ends with EventCapExceeded.
//
// A QUIC connection fits with a thin adapter (see README.md in this folder):
// on_datagram -> handle_datagram, poll_transmit -> poll_transmit into a buffer
// and split GSO segments, next_timeout and on_timeout unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "tests/sim/datagram.hpp"
#include "tests/sim/event_loop.hpp"

namespace varn::sim {

class Node {
 public:
  virtual ~Node() = default;

  // A datagram for this node's host. `bytes` is the node's own copy and may
  // be modified (decrypted in place).
  virtual void on_datagram(Instant now, const SocketAddr& src, const SocketAddr& dst, Ecn ecn,
                           std::span<std::uint8_t> bytes) = 0;
  // The next datagram to send, or nothing. `src` must be one of the host's
  // addresses for replies to find their way back (the network does not check).
  virtual std::optional<Datagram> poll_transmit(Instant now) = 0;
  // The earliest deadline; Instant::infinite() for none.
  virtual Instant next_timeout() const = 0;
  virtual void on_timeout(Instant now) = 0;
};

}  // namespace varn::sim
