/*
 * Runs each DNS resolve as a spawned task that performs one staggered lookup under the origin
 * domain and sends a single item or Error into a one-slot channel. The returned stream reads that
 * channel and holds the task's join handle. The builder starts from the production origin and
 * copies its settings into each service it builds.
 */
#include "varn/src/address_lookup/dns/dns_address_lookup.hpp"

#include <memory>
#include <utility>

#include "runtime/mpsc.hpp"
#include "runtime/task.hpp"
#include "runtime/trace.hpp"
#include "varn/src/address_lookup/address_lookup_defaults.hpp"
#include "varn/src/address_lookup/address_lookup_services.hpp"

namespace varn::address_lookup {
namespace {

namespace asio = boost::asio;

// The parameters are taken by value, so the coroutine frame owns them while it runs after
// `resolve` has returned.
asio::awaitable<void> lookup_task(DnsResolver resolver, EndpointId endpoint_id, std::string origin,
                                  mpsc::Sender<ServiceResult> out) {
  VARN_DEBUG(kLogTarget, "starting DNS lookup", {"endpoint_id", endpoint_id.fmt_short()});
  auto found = co_await resolver.staggered_lookup_endpoint(endpoint_id, std::move(origin),
                                                           kDnsStaggerDelays);
  // Each branch sends exactly one result, which fits the channel's single slot; the outcome of
  // `try_send` is discarded.
  if (found) {
    VARN_DEBUG(kLogTarget, "DNS lookup success", {"endpoint_id", endpoint_id.fmt_short()});
    (void)out.try_send(ServiceResult(Item{std::move(*found), kDnsProvenance, std::nullopt}));
  } else {
    (void)out.try_send(ServiceResult(fail(Error(kDnsProvenance, std::move(found).error()))));
  }
}

}  // namespace

DnsAddressLookup::DnsAddressLookup(std::string origin_domain, DnsResolver dns_resolver,
                                   asio::any_io_executor executor)
    : origin_domain_(std::move(origin_domain)),
      dns_resolver_(std::move(dns_resolver)),
      executor_(std::move(executor)) {}

std::optional<ServiceStream> DnsAddressLookup::resolve(const EndpointId& endpoint_id) {
  // Room for the one result, so the task never waits on its consumer.
  auto [sender, receiver] = mpsc::channel<ServiceResult>(1);
  // The join handle is shared and handed to the stream, so the stream and the task handle go away
  // together.
  auto task = std::make_shared<JoinHandle<void>>(
      spawn(executor_, lookup_task(dns_resolver_, endpoint_id, origin_domain_, std::move(sender))));
  return ServiceStream::from_channel(std::move(receiver), std::move(task));
}

DnsAddressLookupBuilder::DnsAddressLookupBuilder(DnsResolver dns_resolver)
    : origin_domain_(kProductionOriginDomain), dns_resolver_(std::move(dns_resolver)) {}

DnsAddressLookup DnsAddressLookupBuilder::build(asio::any_io_executor executor) const {
  return DnsAddressLookup(origin_domain_, dns_resolver_, std::move(executor));
}

}  // namespace varn::address_lookup
