// Where the socket layer really sends a datagram, or where one came from.
//
// `transports::Addr` is one of: an IP socket address (`Ip`), a remote
// endpoint behind a relay server (`Relay`: the relay's URL and the endpoint's
// id), or an address of an application-defined transport (`Custom`). Unlike
// the `TransportAddr` of an endpoint address, whose relay form holds the URL
// alone, the relay form here names the endpoint too: it is one path.
//
// Values compare and order by kind (Ip, Relay, Custom) and then by content, so
// they can key ordered maps. Text forms: "Ip(192.0.2.1:7842)",
// "Relay(https://relay.example./, 0123456789)" (the endpoint id short),
// "Custom(ff_0102)".
#pragma once

#include <compare>
#include <string>
#include <utility>
#include <variant>

#include "varn-base/src/custom_addr.hpp"
#include "varn-base/src/key.hpp"
#include "varn-base/src/relay_url.hpp"
#include "varn-base/src/socket_addr.hpp"

namespace varn::transports {

// A remote endpoint reached through one relay server.
struct RelayPath {
  RelayUrl url;
  EndpointId endpoint_id;

  // "https://relay.example./, 0123456789"
  std::string to_string() const;

  friend bool operator==(const RelayPath&, const RelayPath&) = default;
  friend std::strong_ordering operator<=>(const RelayPath&, const RelayPath&) = default;
};

class Addr {
 public:
  enum class Kind { Ip, Relay, Custom };

  static Addr ip(SocketAddr addr) { return Addr(Value(std::in_place_index<0>, addr)); }
  static Addr relay(RelayUrl url, EndpointId endpoint_id) {
    return Addr(Value(std::in_place_index<1>, RelayPath{std::move(url), endpoint_id}));
  }
  static Addr relay(RelayPath path) { return Addr(Value(std::in_place_index<1>, std::move(path))); }
  static Addr custom(CustomAddr addr) {
    return Addr(Value(std::in_place_index<2>, std::move(addr)));
  }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // The content of the matching kind, or null.
  const SocketAddr* as_ip() const { return std::get_if<0>(&value_); }
  const RelayPath* as_relay() const { return std::get_if<1>(&value_); }
  const CustomAddr* as_custom() const { return std::get_if<2>(&value_); }

  std::string to_string() const;

  friend bool operator==(const Addr&, const Addr&) = default;
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
    if (auto c = a.value_.index() <=> b.value_.index(); c != 0) return c;
    switch (a.kind()) {
      case Kind::Ip: return *a.as_ip() <=> *b.as_ip();
      case Kind::Relay: return *a.as_relay() <=> *b.as_relay();
      case Kind::Custom: return *a.as_custom() <=> *b.as_custom();
    }
    return std::strong_ordering::equal;
  }

 private:
  using Value = std::variant<SocketAddr, RelayPath, CustomAddr>;
  explicit Addr(Value value) : value_(std::move(value)) {}
  Value value_;
};

}  // namespace varn::transports
