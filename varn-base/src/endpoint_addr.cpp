/*
 * Orders transport addresses and pulls typed addresses out of an endpoint's set. Comparison goes
 * by variant index first, so a std::set of them holds relays before IP addresses before custom
 * ones, and both accessors return matches in that set order.
 */
#include "varn-base/src/endpoint_addr.hpp"

namespace varn {

std::strong_ordering operator<=>(const TransportAddr& a, const TransportAddr& b) {
  if (auto c = a.value_.index() <=> b.value_.index(); c != 0) return c;
  return std::visit(
      [&](const auto& x) -> std::strong_ordering {
        using T = std::decay_t<decltype(x)>;
        // The indices are equal here, so b holds the same alternative T and std::get cannot throw.
        return x <=> std::get<T>(b.value_);
      },
      a.value_);
}

std::string TransportAddr::debug() const {
  if (const auto* r = relay()) return "Relay(" + r->debug() + ")";
  if (const auto* i = ip()) return "Ip(" + i->to_string() + ")";
  return "Custom(" + custom()->to_string() + ")";
}

std::vector<RelayUrl> EndpointAddr::relay_urls() const {
  std::vector<RelayUrl> out;
  for (const auto& a : addrs_)
    if (const auto* r = a.relay()) out.push_back(*r);
  return out;
}

std::vector<SocketAddr> EndpointAddr::ip_addrs() const {
  std::vector<SocketAddr> out;
  for (const auto& a : addrs_)
    if (const auto* i = a.ip()) out.push_back(*i);
  return out;
}

}  // namespace varn
