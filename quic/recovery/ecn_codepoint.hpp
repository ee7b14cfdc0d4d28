// The ECN codepoint of an IP packet: the two low bits of the IPv4 TOS or IPv6
// traffic class byte, with their IANA values so a driver can copy them to and
// from the socket unchanged.
//
// The sender marks packets ECT(0) while its path's ECN validation allows it;
// the receiver counts the codepoint of every packet it processes, per packet
// number space, and reports the counts in its ACK frames.
#pragma once

#include <cstdint>

namespace varn::quic {

enum class EcnCodepoint : std::uint8_t {
  NotEct = 0b00,
  Ect1 = 0b01,
  Ect0 = 0b10,
  Ce = 0b11,
};

}  // namespace varn::quic
