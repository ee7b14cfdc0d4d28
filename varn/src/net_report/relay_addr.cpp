/*
 * Resolves a relay's QUIC (UDP) socket address for one address family; the v4 and v6 entry points
 * only fix the family. An IP-literal host is checked against the family without any lookup. A name
 * goes through the resolver's staggered lookup, and the first returned address of the wanted
 * family wins.
 */
#include "varn/src/net_report/relay_addr.hpp"

#include <string>
#include <utility>

#include "runtime/trace.hpp"
#include "varn/src/net_report/report.hpp"

namespace varn::net_report {

namespace {

boost::asio::awaitable<Result<SocketAddr, GetRelayAddrError>> resolve_relay_addr(
    RelayConfig relay, std::shared_ptr<DnsResolver> resolver, IpAddr::Family family) {
  using Kind = GetRelayAddrErrorKind;
  const bool want_v4 = family == IpAddr::Family::V4;
  const std::string addr_type = want_v4 ? "A" : "AAAA";
  // Without a QUIC config there is no port, so MissingPort is reported before the host is looked
  // at.
  if (!relay.quic) co_return fail(GetRelayAddrError(Kind::MissingPort));
  // Port 0 means unset and becomes the default QUIC port.
  const std::uint16_t port = relay.quic->port == 0 ? RelayQuicConfig::kDefaultPort : relay.quic->port;
  // Brackets are stripped so an IPv6 literal such as "[::1]" parses as an address.
  const std::string host(relay.url.host_without_brackets());
  if (host.empty()) co_return fail(GetRelayAddrError(Kind::InvalidHostname));
  if (auto literal = IpAddr::parse(host)) {
    // A literal of the other family fails as NoAddrFound, not as a lookup error.
    if (literal->is_v4() != want_v4) co_return fail(GetRelayAddrError::no_addr_found(relay.url, addr_type));
    co_return SocketAddr(*literal, port);
  }
  if (!resolver) {
    co_return fail(GetRelayAddrError(Kind::DnsLookup).caused_by(AnyError::from_message("no resolver")));
  }
  VARN_DEBUG(kLogTarget, "Performing DNS " + addr_type + " lookup for relay addr", {"host", host});
  auto lookup = want_v4 ? resolver->staggered_lookup_ipv4(host, kDnsTimeout, kDnsStaggerDelays)
                        : resolver->staggered_lookup_ipv6(host, kDnsTimeout, kDnsStaggerDelays);
  auto found = co_await std::move(lookup);
  if (!found) co_return fail(GetRelayAddrError(Kind::DnsLookup).caused_by(std::move(found).error()));
  // Results are filtered again by family, and none matching gives NoAddrFound.
  for (const IpAddr& addr : *found) {
    if (addr.is_v4() == want_v4) co_return SocketAddr(addr, port);
  }
  co_return fail(GetRelayAddrError::no_addr_found(relay.url, addr_type));
}

}  // namespace

boost::asio::awaitable<Result<SocketAddr, GetRelayAddrError>> resolve_relay_addr_v4(
    RelayConfig relay, std::shared_ptr<DnsResolver> resolver) {
  return resolve_relay_addr(std::move(relay), std::move(resolver), IpAddr::Family::V4);
}

boost::asio::awaitable<Result<SocketAddr, GetRelayAddrError>> resolve_relay_addr_v6(
    RelayConfig relay, std::shared_ptr<DnsResolver> resolver) {
  return resolve_relay_addr(std::move(relay), std::move(resolver), IpAddr::Family::V6);
}

}  // namespace varn::net_report
