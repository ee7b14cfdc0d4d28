/*
 * Converts attribute kinds to their key texts and back; the reverse lookup scans kAllAttrs, so
 * matching is exact and case-sensitive.
 */
#include "varn-base/src/endpoint_info/attr.hpp"

namespace varn::address_lookup {

std::string_view attr_key(Attr attr) {
  switch (attr) {
    case Attr::Relay: return "relay";
    case Attr::Addr: return "addr";
    case Attr::UserData: return "user-data";
  }
  return "";
}

std::optional<Attr> attr_from_key(std::string_view key) {
  for (Attr attr : kAllAttrs)
    if (attr_key(attr) == key) return attr;
  return std::nullopt;
}

}  // namespace varn::address_lookup
