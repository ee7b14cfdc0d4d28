// AddressLookupServices: every configured address-lookup service behind one
// publish and one resolve.
//
// Publish filters the addresses (when a filter is set), hands the result to
// every service in the order they were added, and remembers it as
// `last_data`. Resolve asks every service at once and merges their streams:
// results pass on as they arrive from whichever service is ready; a service
// failure never ends the merged stream early. When every service stream has
// ended without a single item, one final `NoResults` error lists the service
// failures seen. With no service at all the stream yields one
// `NoServiceConfigured` error and ends.
//
// The merged stream's errors are `AnyError`: a service's `Error` as it came,
// or the combinator's own `AddressLookupError`. Dropping the merged stream
// drops the service streams inside it.
//
// Thread-safe. The service list is read-locked for publish and resolve and
// write-locked to add, and never held while a service is called. Publishes
// are serialised, so `last_data` is what every service saw last; a service
// must not publish through the combinator from inside its own publish.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"
#include "varn/src/address_lookup/addr_filter.hpp"
#include "varn/src/address_lookup/address_lookup.hpp"

namespace varn::address_lookup {

using ResolveResult = Result<Item, AnyError>;
using ResolveStream = LookupStream<ResolveResult>;

// The target of this subsystem's log events.
inline constexpr std::string_view kLogTarget = "varn::address_lookup";

class AddressLookupServices {
 public:
  AddressLookupServices() = default;
  explicit AddressLookupServices(AddrFilter addr_filter) : addr_filter_(std::move(addr_filter)) {}

  AddressLookupServices(const AddressLookupServices&) = delete;
  AddressLookupServices& operator=(const AddressLookupServices&) = delete;

  void add(std::shared_ptr<AddressLookup> service);
  bool empty() const;

  void publish(const EndpointData& data);
  ResolveStream resolve(const EndpointId& endpoint_id) const;

  // The filtered data of the most recent publish.
  std::optional<EndpointData> last_data() const;

 private:
  std::vector<std::shared_ptr<AddressLookup>> services_snapshot() const;

  mutable std::shared_mutex services_mutex_;
  std::vector<std::shared_ptr<AddressLookup>> services_;
  // Held across a whole publish, so concurrent publishes reach every service
  // in the same order as they end up in `last_data_`.
  mutable std::mutex publish_mutex_;
  std::optional<EndpointData> last_data_;
  AddrFilter addr_filter_;
};

}  // namespace varn::address_lookup
