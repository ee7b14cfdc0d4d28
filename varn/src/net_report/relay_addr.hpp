// The UDP address of a relay's QUIC address-discovery service for one
// address family.
//
// The port is the relay's QUIC port (0 means `RelayQuicConfig::kDefaultPort`);
// a relay without QUIC settings has none (`MissingPort`). An IP literal host
// of the requested family is used as it is, one of the other family is
// `NoAddrFound`; a name is looked up (A or AAAA only) through the staggered
// resolver and its first address is used. Must run inside a task.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "runtime/result.hpp"
#include "varn-base/src/socket_addr.hpp"
#include "varn-dns/src/dns_resolver.hpp"
#include "varn-relay/src/relay_map.hpp"
#include "varn/src/net_report/probe_errors.hpp"

namespace varn::net_report {

// `resolver` may be null; a name then fails with `DnsLookup`.
boost::asio::awaitable<Result<SocketAddr, GetRelayAddrError>> resolve_relay_addr_v4(
    RelayConfig relay, std::shared_ptr<DnsResolver> resolver);
boost::asio::awaitable<Result<SocketAddr, GetRelayAddrError>> resolve_relay_addr_v6(
    RelayConfig relay, std::shared_ptr<DnsResolver> resolver);

}  // namespace varn::net_report
