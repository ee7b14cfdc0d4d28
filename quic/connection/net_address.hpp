// Network addresses as the connection sees them: a UDP socket address, the
// pair of local and remote addresses that names a network path.
//
// The core never opens sockets, so an address is only a value to compare,
// hash and hand back to the driver. `NetAddress` is self-contained (no system
// headers) so that quic/ keeps depending on the standard library alone; the
// driver converts to and from its own socket address type. IPv4 addresses keep
// their four bytes in the first four of `ip`, the rest zero, so two addresses
// are equal exactly when family, bytes and port are.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace varn::quic {

class NetAddress {
 public:
  enum class Family : std::uint8_t { V4, V6 };

  // 0.0.0.0:0, which drivers use for "unknown".
  constexpr NetAddress() = default;
  static constexpr NetAddress v4(std::array<std::uint8_t, 4> octets, std::uint16_t port) {
    NetAddress a;
    a.family_ = Family::V4;
    for (std::size_t i = 0; i < 4; ++i) a.ip_[i] = octets[i];
    a.port_ = port;
    return a;
  }
  static constexpr NetAddress v6(std::array<std::uint8_t, 16> octets, std::uint16_t port) {
    NetAddress a;
    a.family_ = Family::V6;
    a.ip_ = octets;
    a.port_ = port;
    return a;
  }

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::V4; }
  // Four bytes for IPv4 (then zeros), sixteen for IPv6.
  const std::array<std::uint8_t, 16>& ip() const { return ip_; }
  std::uint16_t port() const { return port_; }
  // Same host, possibly another port: what a NAT rebinding usually changes.
  bool same_ip(const NetAddress& other) const { return family_ == other.family_ && ip_ == other.ip_; }

  // "192.0.2.1:443" or "[2001:db8::1]:443" (IPv6 without zero compression).
  std::string to_string() const;

  friend bool operator==(const NetAddress&, const NetAddress&) = default;
  friend auto operator<=>(const NetAddress&, const NetAddress&) = default;

 private:
  Family family_ = Family::V4;
  std::array<std::uint8_t, 16> ip_{};
  std::uint16_t port_ = 0;
};

// The two ends of a network path: the local address a datagram was received
// on (or is to be sent from) and the peer's address.
struct PathAddress {
  NetAddress local;
  NetAddress remote;
  friend bool operator==(const PathAddress&, const PathAddress&) = default;
  friend auto operator<=>(const PathAddress&, const PathAddress&) = default;
};

}  // namespace varn::quic

template <>
struct std::hash<varn::quic::NetAddress> {
  std::size_t operator()(const varn::quic::NetAddress& a) const noexcept;
};
template <>
struct std::hash<varn::quic::PathAddress> {
  std::size_t operator()(const varn::quic::PathAddress& p) const noexcept;
};
