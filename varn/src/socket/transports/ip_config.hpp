// What an IP transport binds and which destinations it serves.
//
// An `IpConfig` is an IPv4 or IPv6 network (address and prefix length), a
// port, for IPv6 a scope id, and two flags: `is_required` (a failure to bind
// it fails the whole bind; otherwise it is logged and skipped) and
// `is_default` (the family's transport of last resort). It binds the network's
// address with the port; the network says which destinations it serves.
//
// A family's transports are kept sorted by prefix length, longest first
// (stable, so equal lengths keep configuration order), and a datagram leaves
// through the first one that serves it (`select_ip_sender`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varn-base/src/socket_addr.hpp"

namespace varn::transports {

class IpNet {
 public:
  // None when the prefix is longer than the family's address (32 or 128).
  static std::optional<IpNet> make(IpAddr addr, std::uint8_t prefix_len);

  const IpAddr& addr() const { return addr_; }
  std::uint8_t prefix_len() const { return prefix_len_; }
  // Same family, and the first `prefix_len` bits equal.
  bool contains(const IpAddr& ip) const;
  // "10.0.0.0/8", "fe80::/64"
  std::string to_string() const;

  friend bool operator==(const IpNet&, const IpNet&) = default;

 private:
  IpNet(IpAddr addr, std::uint8_t prefix_len) : addr_(addr), prefix_len_(prefix_len) {}
  IpAddr addr_;
  std::uint8_t prefix_len_ = 0;
};

class IpConfig {
 public:
  // None when the network is not of the named family.
  static std::optional<IpConfig> v4(IpNet net, std::uint16_t port, bool is_required, bool is_default);
  static std::optional<IpConfig> v6(IpNet net, std::uint32_t scope_id, std::uint16_t port,
                                    bool is_required, bool is_default);
  // 0.0.0.0/0 on a system-chosen port, required, not the default.
  static IpConfig default_v4();
  // ::/0, scope 0, on a system-chosen port, not required, not the default.
  static IpConfig default_v6();

  bool is_v4() const { return net_.addr().is_v4(); }
  bool is_v6() const { return net_.addr().is_v6(); }
  const IpNet& ip_net() const { return net_; }
  std::uint16_t port() const { return port_; }
  std::uint32_t scope_id() const { return scope_id_; }
  bool is_required() const { return is_required_; }
  bool is_default() const { return is_default_; }
  // The network's address with the port (and the scope id for IPv6).
  SocketAddr bind_addr() const;
  // "V4 0.0.0.0/0 port 0 required", "V6 ::/0 scope 0 port 0 default"
  std::string to_string() const;

  friend bool operator==(const IpConfig&, const IpConfig&) = default;

 private:
  IpConfig(IpNet net, std::uint32_t scope_id, std::uint16_t port, bool is_required, bool is_default)
      : net_(net), scope_id_(scope_id), port_(port), is_required_(is_required), is_default_(is_default) {}
  IpNet net_;
  std::uint32_t scope_id_ = 0;
  std::uint16_t port_ = 0;
  bool is_required_ = false;
  bool is_default_ = false;
};

// The positions of one family's configurations sorted by prefix length,
// longest first; equal lengths keep their order.
std::vector<std::size_t> prefix_order(std::span<const IpConfig> configs);

// The position of the first configuration marked `is_default`, or none.
std::optional<std::size_t> first_default(std::span<const IpConfig> configs);

// Which of one family's senders (sorted as above) a datagram to `dst` leaves
// through, or none ("no valid transport available"):
//  - with a source IP of the family: the first whose network address is
//    unspecified or equals the source;
//  - otherwise the first whose network contains the destination; for an
//    IPv6 link-local destination the sender must also be bound to the
//    destination's scope or to none (scope 0, which serves every interface);
//  - failing that, the family's default sender when it is marked default.
std::optional<std::size_t> select_ip_sender(std::span<const IpConfig> configs,
                                            std::optional<std::size_t> default_index,
                                            const SocketAddr& dst, std::optional<IpAddr> src);

}  // namespace varn::transports
