/*
 * Turns addresses into text for logs and hashes single addresses and local-remote pairs, so both
 * can key standard unordered containers. Both hashes feed every field, family, all sixteen IP
 * bytes and port, into one running FNV-1a value.
 */
#include "quic/connection/net_address.hpp"

#include <cstdio>

namespace varn::quic {

std::string NetAddress::to_string() const {
  char text[64];
  if (is_v4()) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", ip_[0], ip_[1], ip_[2], ip_[3], port_);
    return text;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 16; i += 2) {
    if (i != 0) out += ':';
    // Each IPv6 group packs two bytes high byte first, so bytes 0x20 and 0x01 print as "2001";
    // zero groups print as "0".
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(ip_[i] << 8 | ip_[i + 1]));
    out += text;
  }
  std::snprintf(text, sizeof text, "]:%u", port_);
  return out + text;
}

}  // namespace varn::quic

namespace {
// FNV-1a over the fields; addresses key small per-connection tables only.
std::size_t mix(std::size_t h, std::uint8_t byte) { return (h ^ byte) * 0x100000001b3ULL; }
std::size_t hash_address(std::size_t h, const varn::quic::NetAddress& a) {
  h = mix(h, static_cast<std::uint8_t>(a.family()));
  for (const auto b : a.ip()) h = mix(h, b);
  h = mix(h, static_cast<std::uint8_t>(a.port() >> 8));
  return mix(h, static_cast<std::uint8_t>(a.port()));
}
}  // namespace

std::size_t std::hash<varn::quic::NetAddress>::operator()(const varn::quic::NetAddress& a) const noexcept {
  return hash_address(0xcbf29ce484222325ULL, a);
}

std::size_t std::hash<varn::quic::PathAddress>::operator()(const varn::quic::PathAddress& p) const noexcept {
  // The local hash seeds the remote one, so swapping the two addresses changes the input.
  return hash_address(hash_address(0xcbf29ce484222325ULL, p.local), p.remote);
}
