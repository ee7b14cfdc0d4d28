// AddrFilter: which of an endpoint's addresses a publisher lets out.
//
// A filter maps a set of transport addresses to the set that is published.
// A default-constructed filter is the absent filter: it hands the set back
// unchanged. Filters are copyable values and are called from any task, so
// the function inside must be safe to call concurrently.
#pragma once

#include <functional>
#include <set>

#include "varn-base/src/endpoint_addr.hpp"
#include "varn-base/src/endpoint_info/endpoint_info.hpp"

namespace varn::address_lookup {

class AddrFilter {
 public:
  using Function = std::function<std::set<TransportAddr>(const std::set<TransportAddr>&)>;

  AddrFilter() = default;
  explicit AddrFilter(Function function) : function_(std::move(function)) {}

  // Keeps relay URLs only, so that no direct address is made public.
  static AddrFilter relay_only();

  bool is_set() const { return static_cast<bool>(function_); }
  std::set<TransportAddr> apply(const std::set<TransportAddr>& addrs) const;
  // The data with its addresses filtered; the user data is kept.
  EndpointData apply(EndpointData data) const;

 private:
  Function function_;
};

}  // namespace varn::address_lookup
