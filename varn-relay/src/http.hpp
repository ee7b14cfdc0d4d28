// The small pieces of HTTP that a relay connection writes itself: the target
// of a proxy's CONNECT request and HTTP Basic credentials (RFC 7617).
//
// The request and response framing is left to the HTTP library; these are
// the values that go into it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varn::relay::http {

// "host:port", the CONNECT target and Host of a tunnel to the relay. `host`
// is as written in a URL, so an IPv6 address keeps its brackets.
std::string connect_target(std::string_view host, std::uint16_t port);

// "Basic " and the padded base64 (RFC 4648, section 4) of "user:password".
// The user and password are the decoded texts, not their URL forms.
std::string basic_authorization(std::string_view user, std::string_view password);

}  // namespace varn::relay::http
