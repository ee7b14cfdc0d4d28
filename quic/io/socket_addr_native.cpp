/*
 * Translates between SocketAddr values and the kernel's sockaddr_in and sockaddr_in6 layouts,
 * converting ports, flow info and scope ids between host and network byte order. to_native uses
 * the IPv4 layout only for an IPv4 address that is not to be written as IPv6; otherwise it writes
 * IPv6, turning an IPv4 address into the ::ffff: mapped form built by mapped_bytes. from_native
 * reverses this and folds mapped addresses back to plain IPv4, as unmapped does for a bare IpAddr.
 */
#include "quic/io/socket_addr_native.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

namespace varn::quic::io {

namespace {

std::array<std::uint8_t, 16> mapped_bytes(const IpAddr& v4) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[10] = 0xff;
  bytes[11] = 0xff;
  const auto octets = v4.v4_octets();
  std::memcpy(bytes.data() + 12, octets.data(), 4);
  return bytes;
}

}  // namespace

IpAddr unmapped(const IpAddr& ip) {
  if (auto v4 = ip.to_v4_mapped()) return *v4;
  return ip;
}

socklen_t to_native(const SocketAddr& addr, bool as_v6, sockaddr_storage& out) {
  // Zeroing first leaves sin_zero and any unset IPv6 fields at zero; the returned length tells the
  // kernel which layout was written.
  std::memset(&out, 0, sizeof(out));
  if (addr.is_v4() && !as_v6) {
    auto& sin = reinterpret_cast<sockaddr_in&>(out);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(addr.port());
    std::memcpy(&sin.sin_addr, addr.ip().raw().data(), 4);
    return sizeof(sockaddr_in);
  }
  auto& sin6 = reinterpret_cast<sockaddr_in6&>(out);
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(addr.port());
  // A mapped IPv4 address has no flow info or scope id, so both stay zero from the memset.
  if (addr.is_v4()) {
    const auto bytes = mapped_bytes(addr.ip());
    std::memcpy(&sin6.sin6_addr, bytes.data(), 16);
  } else {
    std::memcpy(&sin6.sin6_addr, addr.ip().raw().data(), 16);
    sin6.sin6_flowinfo = htonl(addr.flowinfo());
    sin6.sin6_scope_id = addr.scope_id();
  }
  return sizeof(sockaddr_in6);
}

std::optional<SocketAddr> from_native(const sockaddr_storage& in, socklen_t len) {
  // The length check rejects a short structure before any of its fields are read.
  if (in.ss_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(in);
    std::array<std::uint8_t, 4> octets{};
    std::memcpy(octets.data(), &sin.sin_addr, 4);
    return SocketAddr(IpAddr::v4(octets), ntohs(sin.sin_port));
  }
  if (in.ss_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(in);
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &sin6.sin6_addr, 16);
    const IpAddr ip = IpAddr::v6(bytes);
    if (auto v4 = ip.to_v4_mapped()) return SocketAddr(*v4, ntohs(sin6.sin6_port));
    return SocketAddr(ip, ntohs(sin6.sin6_port), ntohl(sin6.sin6_flowinfo), sin6.sin6_scope_id);
  }
  return std::nullopt;
}

}  // namespace varn::quic::io
