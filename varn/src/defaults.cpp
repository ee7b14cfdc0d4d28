/*
 * Builds the built-in relay maps from their host lists, reads the staging switch, and turns a
 * relay-map choice or a self-hosted configuration into the services an endpoint uses.
 * default_services lays SelfHostedConfig over the built-ins: listed relays replace the built-in
 * map, a "none" flag leaves its service unset, and anything not given falls back to production or
 * staging.
 */
#include "varn/src/defaults.hpp"

#include <cstdlib>
#include <string>

#include "varn-base/src/utf8.hpp"
#include "varn/src/address_lookup/address_lookup_defaults.hpp"

namespace varn {
namespace defaults {

RelayConfig relay_config_for_host(std::string_view host) {
  // The built-in host names are fixed and always parse.
  auto url = RelayUrl::parse("https://" + std::string(host));
  // If a built-in host failed to parse, the process would stop here at once rather than run
  // without that relay.
  if (!url) std::abort();
  // A default RelayQuicConfig is what gives each relay the default discovery port.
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

bool force_staging_relays() {
  const char* value = std::getenv(std::string(kForceStagingEnv).c_str());
  // An empty value, or one that is not valid UTF-8, counts as unset.
  return value != nullptr && *value != '\0' && utf8::is_valid(value);
}

}  // namespace defaults

RelayMap relay_map_for(const RelayMapChoice& choice) {
  if (std::holds_alternative<ProductionRelays>(choice)) return defaults::production_relay_map();
  if (std::holds_alternative<StagingRelays>(choice)) return defaults::staging_relay_map();
  if (const auto* custom = std::get_if<CustomRelays>(&choice)) return custom->map;
  // Only NoRelays is left at this point, and it yields an empty map.
  return RelayMap();
}

RelayMapChoice default_relay_map_choice() {
  // Reads the environment on every call.
  if (defaults::force_staging_relays()) return StagingRelays{};
  return ProductionRelays{};
}

DefaultServices default_services(const config::SelfHostedConfig& config, bool staging) {
  DefaultServices services;
  if (config.relays) {
    // A self-hosted relay keeps the default address-discovery port.
    std::vector<RelayConfig> relays;
    for (const RelayUrl& url : *config.relays) relays.push_back(RelayConfig{url, RelayQuicConfig{}});
    services.relays = RelayMap(std::move(relays));
  } else {
    // Follows the staging argument, not the environment variable.
    services.relays = staging ? defaults::staging_relay_map() : defaults::production_relay_map();
  }
  if (!config.no_publishing) {
    // from_lookup never sets pkarr_relay together with no_publishing.
    services.pkarr_relay = config.pkarr_relay ? *config.pkarr_relay
                                              : std::string(address_lookup::default_pkarr_relay_url(staging));
  }
  if (!config.no_lookup) {
    services.lookup_origin = config.lookup_origin ? *config.lookup_origin
                                                  : std::string(address_lookup::default_origin_domain(staging));
  }
  return services;
}

}  // namespace varn
