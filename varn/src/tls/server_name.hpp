// The TLS server name that carries the endpoint id a client dials.
//
// The name is the 32 id bytes in RFC 4648 base32 with the extended-hex
// alphabet, lower case, unpadded (always 52 characters), followed by
// ".varn.invalid": 65 characters of [0-9a-v.]. The top-level label "invalid"
// is reserved (RFC 6761), so the name never resolves; it exists only so the
// server's key can be checked against the id the client meant.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "varn-base/src/key.hpp"

namespace varn::tls {

inline constexpr std::string_view kServerNameSuffix = ".varn.invalid";
inline constexpr std::size_t kServerNameLength = 65;

std::string encode_server_name(const EndpointId& id);

// The id in a server name, or nothing. The name must have exactly three
// dot-separated labels, the last two exactly "varn" and "invalid" (case
// matters there); the first is decoded as extended-hex base32 in either
// letter case, with no padding and zero trailing bits, to exactly 32 bytes
// forming a valid key.
std::optional<EndpointId> decode_server_name(std::string_view name);

}  // namespace varn::tls
