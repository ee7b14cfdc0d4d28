#include "varn/src/defaults.hpp"

#include <cstdlib>
#include <string>

namespace varn {
namespace defaults {

RelayConfig relay_config_for_host(std::string_view host) {
  // The built-in host names are fixed and always parse.
  auto url = RelayUrl::parse("https://" + std::string(host));
  if (!url) std::abort();
  return RelayConfig{*std::move(url), RelayQuicConfig{}};
}

RelayMap production_relay_map() {
  std::vector<RelayConfig> relays;
  for (auto host : kProductionRelayHosts) relays.push_back(relay_config_for_host(host));
  return RelayMap(std::move(relays));
}

RelayMap staging_relay_map() {
  std::vector<RelayConfig> relays;
  for (auto host : kStagingRelayHosts) relays.push_back(relay_config_for_host(host));
  return RelayMap(std::move(relays));
}

namespace {

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3f);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

}  // namespace

bool force_staging_relays() {
  const char* value = std::getenv(std::string(kForceStagingEnv).c_str());
  return value != nullptr && *value != '\0' && is_valid_utf8(value);
}

}  // namespace defaults

RelayMap relay_map_for(const RelayMapChoice& choice) {
  if (std::holds_alternative<ProductionRelays>(choice)) return defaults::production_relay_map();
  if (std::holds_alternative<StagingRelays>(choice)) return defaults::staging_relay_map();
  if (const auto* custom = std::get_if<CustomRelays>(&choice)) return custom->map;
  return RelayMap();
}

RelayMapChoice default_relay_map_choice() {
  if (defaults::force_staging_relays()) return StagingRelays{};
  return ProductionRelays{};
}

}  // namespace varn
