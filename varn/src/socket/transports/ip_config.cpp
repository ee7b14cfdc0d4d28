/*
 * Builds and checks IP networks and transport configurations, and picks the configured transport a
 * datagram leaves through. `IpNet::make` and the `IpConfig::v4`/`v6` factories reject inconsistent
 * input by returning none. A constructed value therefore has a prefix within its family's width
 * and a network of the named family. `prefix_order` gives the longest-prefix-first order that
 * `select_ip_sender` expects its span to follow, and `first_default` supplies its `default_index`.
 */
#include "varn/src/socket/transports/ip_config.hpp"

#include <algorithm>
#include <numeric>

namespace varn::transports {

namespace {

// Used by `select_ip_sender` to decide whether a destination's scope id must match the sender's.
bool is_link_local_v6(const IpAddr& ip) {
  // fe80::/10
  return ip.is_v6() && ip.raw()[0] == 0xfe && (ip.raw()[1] & 0xc0) == 0x80;
}

}  // namespace

std::optional<IpNet> IpNet::make(IpAddr addr, std::uint8_t prefix_len) {
  // A prefix equal to the width is accepted, so 32 for IPv4 and 128 for IPv6 name a single
  // address.
  if (prefix_len > (addr.is_v4() ? 32 : 128)) return std::nullopt;
  return IpNet(addr, prefix_len);
}

bool IpNet::contains(const IpAddr& ip) const {
  if (ip.family() != addr_.family()) return false;
  const auto& a = addr_.raw();
  const auto& b = ip.raw();
  // Compares whole bytes first, then the leading `rest` bits of the next byte. Example: /20
  // compares bytes 0 and 1, then byte 2 under mask 0xf0. At /32 for IPv4 `rest` is 0, so byte 4 is
  // never read.
  const std::size_t whole = prefix_len_ / 8;
  for (std::size_t i = 0; i < whole; ++i) {
    if (a[i] != b[i]) return false;
  }
  if (const unsigned rest = prefix_len_ % 8; rest != 0) {
    // The shift happens in int and the cast keeps only the low byte: rest 3 gives 0xff << 5 =
    // 0x1fe0, kept as 0xe0.
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    if ((a[whole] & mask) != (b[whole] & mask)) return false;
  }
  // Prefix 0 skips both checks and contains every address of the family.
  return true;
}

std::string IpNet::to_string() const { return addr_.to_string() + "/" + std::to_string(prefix_len_); }

std::optional<IpConfig> IpConfig::v4(IpNet net, std::uint16_t port, bool is_required,
                                     bool is_default) {
  if (!net.addr().is_v4()) return std::nullopt;
  // IPv4 has no scope, so it is stored as 0.
  return IpConfig(net, 0, port, is_required, is_default);
}

std::optional<IpConfig> IpConfig::v6(IpNet net, std::uint32_t scope_id, std::uint16_t port,
                                     bool is_required, bool is_default) {
  if (!net.addr().is_v6()) return std::nullopt;
  return IpConfig(net, scope_id, port, is_required, is_default);
}

IpConfig IpConfig::default_v4() {
  return IpConfig(*IpNet::make(IpAddr::v4({0, 0, 0, 0}), 0), 0, 0, true, false);
}

IpConfig IpConfig::default_v6() { return IpConfig(*IpNet::make(IpAddr::v6({}), 0), 0, 0, false, false); }

SocketAddr IpConfig::bind_addr() const {
  // IPv4 addresses never carry a scope id here, even though the factories already store 0 for
  // them.
  return SocketAddr(net_.addr(), port_, 0, is_v6() ? scope_id_ : 0);
}

std::string IpConfig::to_string() const {
  std::string text = is_v4() ? "V4 " : "V6 ";
  text += net_.to_string();
  if (is_v6()) text += " scope " + std::to_string(scope_id_);
  text += " port " + std::to_string(port_);
  if (is_required_) text += " required";
  if (is_default_) text += " default";
  return text;
}

std::vector<std::size_t> prefix_order(std::span<const IpConfig> configs) {
  std::vector<std::size_t> order(configs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The stable sort keeps configuration order among equal lengths, so an earlier config wins ties
  // in `select_ip_sender`. Example: prefixes [0, 24, 24, 8] give order [1, 2, 3, 0].
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return configs[a].ip_net().prefix_len() > configs[b].ip_net().prefix_len();
  });
  return order;
}

std::optional<std::size_t> first_default(std::span<const IpConfig> configs) {
  for (std::size_t i = 0; i < configs.size(); ++i) {
    if (configs[i].is_default()) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> select_ip_sender(std::span<const IpConfig> configs,
                                            std::optional<std::size_t> default_index,
                                            const SocketAddr& dst, std::optional<IpAddr> src) {
  // A source of the other family is matched as if there were no source, but it also rules out the
  // default fallback below.
  const bool src_of_family = src && src->family() == dst.ip().family();
  for (std::size_t i = 0; i < configs.size(); ++i) {
    const IpConfig& config = configs[i];
    if (config.ip_net().addr().family() != dst.ip().family()) continue;
    if (src_of_family) {
      // With a usable source, containment of the destination is not checked: a wildcard bind or an
      // exact match on the source address is enough.
      if (config.ip_net().addr().is_unspecified() || config.ip_net().addr() == *src) return i;
      continue;
    }
    if (!config.ip_net().contains(dst.ip())) continue;
    // A config with scope 0 serves any interface; otherwise its scope must equal the
    // destination's.
    if (is_link_local_v6(dst.ip()) && config.scope_id() != 0 && config.scope_id() != dst.scope_id()) {
      continue;
    }
    return i;
  }
  // The default is used only if its index is in range, that config is still marked default, and no
  // source of the wrong family was given.
  if (default_index && *default_index < configs.size() && configs[*default_index].is_default() &&
      (!src || src_of_family)) {
    return default_index;
  }
  return std::nullopt;
}

}  // namespace varn::transports
