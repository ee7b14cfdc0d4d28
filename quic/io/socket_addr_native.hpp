// Conversions between `SocketAddr` and the system's sockaddr structures.
//
// IPv4 addresses become `sockaddr_in`, IPv6 ones `sockaddr_in6` (with flow
// label and scope id). For a dual-stack IPv6 socket an IPv4 address is written
// in its ::ffff:a.b.c.d form, and reading such a form gives back the plain
// IPv4 address, so callers never see mapped addresses.
#pragma once

#include <sys/socket.h>

#include <optional>

#include "varn-base/src/socket_addr.hpp"

namespace varn::quic::io {

// Writes `addr` into `out` and returns its length. With `as_v6`, an IPv4
// address is written as IPv4-mapped IPv6.
socklen_t to_native(const SocketAddr& addr, bool as_v6, sockaddr_storage& out);

// The address in `in` (AF_INET or AF_INET6; mapped IPv6 unmapped), or none
// for another family or a short length.
std::optional<SocketAddr> from_native(const sockaddr_storage& in, socklen_t len);

// An IPv6 address of the form ::ffff:a.b.c.d as IPv4, anything else as is.
IpAddr unmapped(const IpAddr& ip);

}  // namespace varn::quic::io
