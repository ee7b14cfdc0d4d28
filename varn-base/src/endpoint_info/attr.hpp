// Attr: the kinds of attribute an endpoint publishes in its TXT records.
//
// Each attribute has a fixed key text. The enumeration order is the order in
// which attributes are written: relay URLs, then direct addresses, then the
// user data.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace varn::address_lookup {

enum class Attr { Relay, Addr, UserData };

inline constexpr std::array<Attr, 3> kAllAttrs = {Attr::Relay, Attr::Addr, Attr::UserData};

// "relay", "addr", "user-data".
std::string_view attr_key(Attr attr);
// The attribute whose key text is exactly `key`.
std::optional<Attr> attr_from_key(std::string_view key);

}  // namespace varn::address_lookup
