// A UDP datagram in flight through the simulated network.
//
// The simulator moves whole datagrams: source and destination socket
// addresses, the two ECN bits of the IP header and the UDP payload. A NAT
// rewrites the addresses; a link may set the ECN bits to CE; nothing else
// changes a datagram between sender and receiver.
#pragma once

#include <cstdint>
#include <vector>

#include "varn-base/src/socket_addr.hpp"

namespace varn::sim {

// The ECN codepoint with its IP header value, so a QUIC driver converts with a
// static_cast.
enum class Ecn : std::uint8_t {
  NotEct = 0b00,
  Ect1 = 0b01,
  Ect0 = 0b10,
  Ce = 0b11,
};

struct Datagram {
  SocketAddr src;
  SocketAddr dst;
  Ecn ecn = Ecn::NotEct;
  std::vector<std::uint8_t> payload;
};

}  // namespace varn::sim
