// AddressLookup: the interface of every address-lookup service.
//
// A service may publish the endpoint's own data, resolve other endpoints, or
// both. Both calls come from any task, concurrently, so implementations are
// thread-safe, and neither call ever blocks: a service that needs the network
// hands the data to a task of its own (publish) or returns a stream that its
// task feeds (resolve).
#pragma once

#include <optional>

#include "runtime/result.hpp"
#include "varn-base/src/endpoint_info/endpoint_info.hpp"
#include "varn-base/src/key.hpp"
#include "varn/src/address_lookup/address_lookup_error.hpp"
#include "varn/src/address_lookup/item.hpp"
#include "varn/src/address_lookup/lookup_stream.hpp"

namespace varn::address_lookup {

// What one service answers to one resolve: items and its own failures.
using ServiceResult = Result<Item, Error>;
using ServiceStream = LookupStream<ServiceResult>;

class AddressLookup {
 public:
  virtual ~AddressLookup() = default;

  // Makes `data` findable. The default does nothing.
  virtual void publish(const EndpointData& data) { (void)data; }

  // Starts looking for `endpoint_id`; nullopt when this service does not
  // resolve at all.
  virtual std::optional<ServiceStream> resolve(const EndpointId& endpoint_id) {
    (void)endpoint_id;
    return std::nullopt;
  }
};

}  // namespace varn::address_lookup
