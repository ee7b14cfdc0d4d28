// EndpointAddr: an endpoint's identifier together with where it may be reached.
//
// A `TransportAddr` is one such place: a relay server that forwards for the
// endpoint, a direct UDP socket address, or an address of an
// application-defined transport. They order by variant (relay, then IP, then
// custom) and then by value. An `EndpointAddr` keeps its transport addresses
// as an ordered set without duplicates; an empty set is valid and means the
// dialler has to find the addresses elsewhere.
#pragma once

#include <compare>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "varn-base/src/custom_addr.hpp"
#include "varn-base/src/key.hpp"
#include "varn-base/src/relay_url.hpp"
#include "varn-base/src/socket_addr.hpp"

namespace varn {

class TransportAddr {
 public:
  using Value = std::variant<RelayUrl, SocketAddr, CustomAddr>;

  TransportAddr(RelayUrl url) : value_(std::move(url)) {}           // NOLINT(google-explicit-constructor)
  TransportAddr(SocketAddr addr) : value_(addr) {}                   // NOLINT(google-explicit-constructor)
  TransportAddr(CustomAddr addr) : value_(std::move(addr)) {}        // NOLINT(google-explicit-constructor)

  bool is_relay() const { return value_.index() == 0; }
  bool is_ip() const { return value_.index() == 1; }
  bool is_custom() const { return value_.index() == 2; }
  const RelayUrl* relay() const { return std::get_if<RelayUrl>(&value_); }
  const SocketAddr* ip() const { return std::get_if<SocketAddr>(&value_); }
  const CustomAddr* custom() const { return std::get_if<CustomAddr>(&value_); }
  const Value& value() const { return value_; }

  // Relay("https://relay.example./"), Ip(192.0.2.1:7842), Custom(ff_0102)
  std::string debug() const;

  friend bool operator==(const TransportAddr&, const TransportAddr&) = default;
  friend std::strong_ordering operator<=>(const TransportAddr& a, const TransportAddr& b);

 private:
  Value value_;
};

class EndpointAddr {
 public:
  explicit EndpointAddr(EndpointId id) : id_(id) {}
  EndpointAddr(EndpointId id, std::set<TransportAddr> addrs) : id_(id), addrs_(std::move(addrs)) {}

  const EndpointId& id() const { return id_; }
  const std::set<TransportAddr>& addrs() const { return addrs_; }
  bool is_empty() const { return addrs_.empty(); }

  EndpointAddr& with_relay_url(RelayUrl url) & {
    addrs_.insert(TransportAddr(std::move(url)));
    return *this;
  }
  EndpointAddr&& with_relay_url(RelayUrl url) && { return std::move(with_relay_url(std::move(url))); }
  EndpointAddr& with_ip_addr(SocketAddr addr) & {
    addrs_.insert(TransportAddr(addr));
    return *this;
  }
  EndpointAddr&& with_ip_addr(SocketAddr addr) && { return std::move(with_ip_addr(addr)); }
  EndpointAddr& with_addr(TransportAddr addr) & {
    addrs_.insert(std::move(addr));
    return *this;
  }

  std::vector<RelayUrl> relay_urls() const;
  std::vector<SocketAddr> ip_addrs() const;

  friend bool operator==(const EndpointAddr&, const EndpointAddr&) = default;

 private:
  EndpointId id_;
  std::set<TransportAddr> addrs_;
};

}  // namespace varn
