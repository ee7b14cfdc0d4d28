// Built-in relay sets and how an endpoint configuration picks its relay map.
//
// Every built-in relay is reached over HTTPS at a fully qualified host name
// (ending in a dot, so resolvers never append a search domain) and answers
// QUIC address discovery on the default port. The environment variable
// VARN_FORCE_STAGING_RELAYS, when set to any non-empty value ("0" included),
// switches a default-configured endpoint to the staging set.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "varn-relay/src/relay_map.hpp"
#include "varn/src/config/self_hosted.hpp"

namespace varn {

namespace defaults {

// Host names of the operator's relays, in the order they are listed.
inline constexpr std::array<std::string_view, 4> kProductionRelayHosts = {
    "na-east-1.relay.varn.network.",     // North America, east
    "na-west-1.relay.varn.network.",     // North America, west
    "eu-central-1.relay.varn.network.",  // Europe, central
    "ap-south-1.relay.varn.network.",    // Asia-Pacific, south
};
inline constexpr std::array<std::string_view, 2> kStagingRelayHosts = {
    "staging-na-east-1.relay.varn.network.",  // North America, east
    "staging-eu-west-1.relay.varn.network.",  // Europe, west
};

inline constexpr std::string_view kForceStagingEnv = "VARN_FORCE_STAGING_RELAYS";

// The configuration of one built-in relay: https://<host> with QUIC on 7842.
RelayConfig relay_config_for_host(std::string_view host);
RelayMap production_relay_map();
RelayMap staging_relay_map();

// Whether VARN_FORCE_STAGING_RELAYS exists, is valid UTF-8 and is not empty.
bool force_staging_relays();

}  // namespace defaults

// How an endpoint configuration selects its relay map.
struct NoRelays {};
struct ProductionRelays {};
struct StagingRelays {};
struct CustomRelays {
  RelayMap map;
};
using RelayMapChoice = std::variant<NoRelays, ProductionRelays, StagingRelays, CustomRelays>;

// The map a choice stands for; built-in choices build a fresh map each call.
RelayMap relay_map_for(const RelayMapChoice& choice);

// The default preset's choice: staging when forced by the environment,
// production otherwise.
RelayMapChoice default_relay_map_choice();

// The services an endpoint built with the defaults uses: a self-hosted
// deployment's where its settings name them (or turn them off), the built-in
// ones (production, or staging when `staging`) otherwise.
struct DefaultServices {
  // Empty: no relays.
  RelayMap relays;
  // None: nothing is published.
  std::optional<std::string> pkarr_relay;
  // None: nobody is looked up over DNS.
  std::optional<std::string> lookup_origin;
};
DefaultServices default_services(const config::SelfHostedConfig& config, bool staging);

}  // namespace varn
