// Which end of a connection an endpoint is. Several wire rules depend on it:
// the Initial secret each side uses, which transport parameters each may send,
// and which frames each may receive.
#pragma once

#include <cstdint>

namespace varn::quic {

enum class Role : std::uint8_t { Client, Server };

constexpr Role peer_of(Role role) { return role == Role::Client ? Role::Server : Role::Client; }

}  // namespace varn::quic
