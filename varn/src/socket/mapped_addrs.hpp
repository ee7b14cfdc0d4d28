// Synthetic addresses by which the QUIC stack names what has no IP address.
//
// QUIC addresses every peer and path by an IP socket address. A remote
// endpoint as a whole (whatever path is used), one relay path and one address
// of an application-defined transport get a synthetic IPv6 address from a
// private range instead, and the socket layer translates on every send and
// receive:
//
//   fd15:70a:510b:KKKK:SSSS:SSSS:SSSS:SSSS, port 12345
//
// with the kind KKKK (0 endpoint, 1 relay path, 3 custom; 2 is unused) and a
// 64-bit sequence number S. Each kind has one process-wide counter starting at
// 1; numbers are never reused, so an address names one thing for the life of
// the process.
//
// `AddrMap` is a two-way table between keys and the addresses allocated for
// them, one reader-writer lock per table held for one operation at a time;
// entries are never removed. `classify` tells which kind of address QUIC handed
// us, `to_transport_addr` where a path address really goes.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include "varn-base/src/custom_addr.hpp"
#include "varn-base/src/key.hpp"
#include "varn-base/src/socket_addr.hpp"
#include "varn/src/socket/transports/addr.hpp"

namespace varn::socket {

// The port of every mapped socket address.
inline constexpr std::uint16_t kMappedAddrPort = 12345;

enum class MappedAddrKind : std::uint16_t { EndpointId = 0x0000, Relay = 0x0001, Custom = 0x0003 };

namespace detail {
// fd15:70a:510b, the kind, then the sequence number big-endian.
std::array<std::uint8_t, 16> mapped_addr_bytes(MappedAddrKind kind, std::uint64_t sequence);
// Bytes 0-7 are those of the kind (the sequence number is not looked at).
bool has_mapped_form(const IpAddr& ip, MappedAddrKind kind);
// The kind's next sequence number; the first is 1.
std::uint64_t next_sequence(MappedAddrKind kind);
std::string_view mapped_addr_type_name(MappedAddrKind kind);
}  // namespace detail

template <MappedAddrKind K>
class MappedAddr {
 public:
  static constexpr MappedAddrKind kKind = K;

  // The kind's next address in this process.
  static MappedAddr generate() { return from_sequence(detail::next_sequence(K)); }
  static MappedAddr from_sequence(std::uint64_t sequence) {
    return MappedAddr(IpAddr::v6(detail::mapped_addr_bytes(K, sequence)));
  }
  // The address when it has this kind's form, else none.
  static std::optional<MappedAddr> from_ip(const IpAddr& ip) {
    if (!detail::has_mapped_form(ip, K)) return std::nullopt;
    return MappedAddr(ip);
  }

  const IpAddr& ip() const { return ip_; }
  SocketAddr socket_addr() const { return SocketAddr(ip_, kMappedAddrPort); }
  // "EndpointIdMappedAddr(fd15:70a:510b::1)"
  std::string to_string() const {
    return std::string(detail::mapped_addr_type_name(K)) + "(" + ip_.to_string() + ")";
  }

  friend bool operator==(const MappedAddr&, const MappedAddr&) = default;
  friend std::strong_ordering operator<=>(const MappedAddr&, const MappedAddr&) = default;

 private:
  explicit MappedAddr(IpAddr ip) : ip_(ip) {}
  IpAddr ip_;
};

using EndpointIdMappedAddr = MappedAddr<MappedAddrKind::EndpointId>;
using RelayMappedAddr = MappedAddr<MappedAddrKind::Relay>;
using CustomMappedAddr = MappedAddr<MappedAddrKind::Custom>;

// A two-way table between keys and their mapped addresses.
template <class Key, class Mapped>
class AddrMap {
 public:
  AddrMap() = default;
  AddrMap(const AddrMap&) = delete;
  AddrMap& operator=(const AddrMap&) = delete;

  // The key's address, allocating the kind's next one the first time.
  Mapped get_or_register(const Key& key);
  std::optional<Key> lookup(const Mapped& addr) const;
  std::size_t size() const;

 private:
  struct Inner {
    std::map<Key, Mapped> addrs;
    std::map<Mapped, Key> lookup;
  };
  mutable std::shared_mutex mutex_;
  Inner inner_;
};

using EndpointAddrMap = AddrMap<EndpointId, EndpointIdMappedAddr>;
using RelayAddrMap = AddrMap<transports::RelayPath, RelayMappedAddr>;
using CustomAddrMap = AddrMap<CustomAddr, CustomMappedAddr>;

// The socket's three tables, shared by reference for the socket's life.
struct MappedAddrs {
  EndpointAddrMap endpoint_addrs;
  RelayAddrMap relay_addrs;
  CustomAddrMap custom_addrs;
};

// A socket address QUIC uses, by what it stands for.
class ClassifiedAddr {
 public:
  enum class Kind { Mixed, Relay, Custom, Ip };

  explicit ClassifiedAddr(EndpointIdMappedAddr a) : value_(a) {}
  explicit ClassifiedAddr(RelayMappedAddr a) : value_(a) {}
  explicit ClassifiedAddr(CustomMappedAddr a) : value_(a) {}
  explicit ClassifiedAddr(SocketAddr a) : value_(a) {}

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // The content of the matching kind, or null.
  const EndpointIdMappedAddr* mixed() const { return std::get_if<0>(&value_); }
  const RelayMappedAddr* relay() const { return std::get_if<1>(&value_); }
  const CustomMappedAddr* custom() const { return std::get_if<2>(&value_); }
  const SocketAddr* ip() const { return std::get_if<3>(&value_); }

 private:
  std::variant<EndpointIdMappedAddr, RelayMappedAddr, CustomMappedAddr, SocketAddr> value_;
};

// Only IPv6 addresses can be mapped; the forms are tried in the order
// endpoint, relay, custom, and the port is not looked at. Anything else is
// `Ip`, unchanged.
ClassifiedAddr classify(const SocketAddr& addr);

// Where a path address really goes: `Ip` as it is, a relay or custom mapped
// address as found in its table. None (with a warning) for a mapped address
// missing from its table and for an endpoint mapped address, which names a
// remote endpoint, not a path.
std::optional<transports::Addr> to_transport_addr(const SocketAddr& addr,
                                                  const RelayAddrMap& relay_addrs,
                                                  const CustomAddrMap& custom_addrs);

}  // namespace varn::socket
