// How far the socket layer is in shutting down.
//
//   open --close start--> closing --QUIC endpoint closed--> endpoint closed
//        --closed set--> closed
//
// `at_close_start` fires when the close begins: the socket actor and the
// remote-state actors stop, the transports stop receiving. `at_endpoint_closed`
// fires once the QUIC endpoint finished closing its connections. `closed` is
// set last; from then on nothing is sent ("connection closed"). An abort runs
// all three at once.
#pragma once

#include <atomic>

#include "runtime/cancellation.hpp"

namespace varn::socket {

struct ShutdownState {
  CancellationToken at_close_start;
  CancellationToken at_endpoint_closed;
  std::atomic<bool> closed{false};

  bool is_closing() const { return at_close_start.is_cancelled(); }
  bool is_closed() const { return closed.load(std::memory_order_acquire); }
};

}  // namespace varn::socket
