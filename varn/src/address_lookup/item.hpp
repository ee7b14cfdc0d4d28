// Item: one answer of one address-lookup service.
//
// `provenance` names the service that found the information; it points at
// text with static storage (a service's name constant), so items are cheap
// to copy and the name outlives every item. `last_updated` is when the
// information last changed at its source, in microseconds since the Unix
// epoch, and absent when the service cannot tell.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "varn-base/src/endpoint_info/endpoint_info.hpp"

namespace varn::address_lookup {

struct Item {
  EndpointInfo endpoint_info;
  std::string_view provenance;
  std::optional<std::uint64_t> last_updated;

  const EndpointId& endpoint_id() const { return endpoint_info.endpoint_id; }

  friend bool operator==(const Item&, const Item&) = default;
};

}  // namespace varn::address_lookup
