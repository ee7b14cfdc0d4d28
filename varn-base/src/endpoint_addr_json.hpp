// The JSON forms of endpoint addresses (the probe's address argument).
//
//   EndpointAddr     {"id": "<key text>", "addrs": [TransportAddr...]}
//   TransportAddr    {"Relay": "<url>"} | {"Ip": "192.0.2.1:7842"} | {"Custom": CustomAddr}
//   CustomAddr       {"id": <u64>, "data": CustomAddrBytes}
//   CustomAddrBytes  {"Inline": {"size": <u8>, "data": [30 numbers]}} | {"Heap": [numbers]}
//
// Both members of EndpointAddr and CustomAddr are required; unknown members
// are ignored; duplicate transport addresses collapse into one. A key that
// does not parse fails with the key parser's message, a URL with the URL
// parser's, an IP socket address with "invalid socket address syntax".
#pragma once

#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "varn-base/src/endpoint_addr.hpp"
#include "varn-base/src/json/error.hpp"

namespace varn {

Result<EndpointAddr, json::Error> endpoint_addr_from_json(std::string_view text);
Result<TransportAddr, json::Error> transport_addr_from_json(std::string_view text);

// Compact JSON in the form above; custom bytes keep their stored form.
std::string endpoint_addr_to_json(const EndpointAddr& addr);

}  // namespace varn
