// DnsAddressLookup: finds an endpoint's relay and addresses in the TXT
// records that a DNS service serves for it under its origin domain.
//
// Resolve only: publishing is left to a pkarr publisher, whose relay feeds
// the DNS service. Each resolve is one staggered endpoint lookup (attempts
// at about 0, 200, 300, 600, 1000, 2000 and 3000 ms, each bounded by 3 s) on
// a task of its own, and its stream yields exactly one result, an item with
// provenance "dns" and no `last_updated`, or an `Error` with that provenance
// caused by the lookup's `StaggeredError`, then ends. Dropping the stream
// aborts the lookup. Nothing is cached here; the resolver may cache answers.
//
// The service keeps the executor its lookups run on; it must not outlive
// that executor's execution context.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "varn-dns/src/dns_resolver.hpp"
#include "varn/src/address_lookup/address_lookup.hpp"

namespace varn::address_lookup {

class DnsAddressLookup final : public AddressLookup {
 public:
  DnsAddressLookup(std::string origin_domain, DnsResolver dns_resolver,
                   boost::asio::any_io_executor executor);

  const std::string& origin_domain() const { return origin_domain_; }

  std::optional<ServiceStream> resolve(const EndpointId& endpoint_id) override;

 private:
  std::string origin_domain_;
  DnsResolver dns_resolver_;
  boost::asio::any_io_executor executor_;
};

// The settings of a `DnsAddressLookup`.
class DnsAddressLookupBuilder {
 public:
  // The production origin and the given resolver.
  explicit DnsAddressLookupBuilder(DnsResolver dns_resolver);

  DnsAddressLookupBuilder& origin_domain(std::string origin) {
    origin_domain_ = std::move(origin);
    return *this;
  }
  DnsAddressLookupBuilder& dns_resolver(DnsResolver resolver) {
    dns_resolver_ = std::move(resolver);
    return *this;
  }

  DnsAddressLookup build(boost::asio::any_io_executor executor) const;

 private:
  std::string origin_domain_;
  DnsResolver dns_resolver_;
};

}  // namespace varn::address_lookup
