/*
 * Tests the built-in relay sets and how relay maps and the other default services are chosen. It
 * covers the fixed production and staging sets, a map for each choice type, an environment switch
 * that forces staging, and what self-hosted settings replace or turn off. StagingEnv sets or
 * clears the variable for one case and restores it afterwards, so each case sees a known value and
 * the process environment is left as it was.
 */
#include "varn/src/defaults.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace varn {
namespace {

// Sets or clears VARN_FORCE_STAGING_RELAYS for one test and restores it after.
class StagingEnv {
 public:
  explicit StagingEnv(const char* value) {
    // The old value is copied into a string first, because a later setenv or unsetenv may
    // invalidate the pointer getenv returned.
    if (const char* old = std::getenv("VARN_FORCE_STAGING_RELAYS")) saved_ = old;
    // A null value unsets the variable, which the cases treat differently from setting it empty.
    if (value) setenv("VARN_FORCE_STAGING_RELAYS", value, 1);
    else unsetenv("VARN_FORCE_STAGING_RELAYS");
  }
  ~StagingEnv() {
    if (saved_) setenv("VARN_FORCE_STAGING_RELAYS", saved_->c_str(), 1);
    else unsetenv("VARN_FORCE_STAGING_RELAYS");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(Defaults, BuiltInSetsAreHttpsFullyQualifiedWithQuic) {
  // Production has four relays and staging two. Each must use https, have a host ending in a dot
  // so it is fully qualified, and carry QUIC on port 7842.
  for (const auto& [map, count] : {std::pair{defaults::production_relay_map(), 4u},
                                   std::pair{defaults::staging_relay_map(), 2u}}) {
    EXPECT_EQ(map.len(), count);
    for (const auto& relay : map.relays()) {
      EXPECT_EQ(relay->url.scheme(), "https");
      EXPECT_EQ(relay->url.host().back(), '.') << relay->url.as_str();
      ASSERT_TRUE(relay->quic);
      EXPECT_EQ(relay->quic->port, 7842);
    }
  }
}

TEST(Defaults, MapForEachChoice) {
  EXPECT_TRUE(relay_map_for(NoRelays{}).is_empty());
  EXPECT_EQ(relay_map_for(NoRelays{}).len(), 0u);
  EXPECT_EQ(relay_map_for(ProductionRelays{}).len(), 4u);
  EXPECT_EQ(relay_map_for(StagingRelays{}).len(), 2u);
  // A custom map passes through unchanged, even with an http URL and no QUIC config.
  RelayMap custom({RelayConfig{*RelayUrl::parse("http://127.0.0.1:3340"), std::nullopt}});
  EXPECT_EQ(relay_map_for(CustomRelays{custom}).urls(), custom.urls());
}

TEST(Defaults, ForceStagingSwitch) {
  // Any set, non-empty text turns staging on, so "0" and "no" count as on. Unset, empty and the
  // lone byte 0xff, which is not valid UTF-8, leave it off.
  const std::pair<const char*, bool> cases[] = {
      {nullptr, false}, {"", false}, {"0", true}, {"1", true}, {"no", true}, {"\xff", false},
  };
  for (const auto& [value, staging] : cases) {
    StagingEnv env(value);
    EXPECT_EQ(defaults::force_staging_relays(), staging) << (value ? value : "(unset)");
    // The default choice follows the same switch: staging gives two relays, otherwise four.
    auto map = relay_map_for(default_relay_map_choice());
    EXPECT_EQ(map.len(), staging ? 2u : 4u);
  }
}

// What an endpoint built with the defaults uses, for each way a self-hosted
// deployment can set (or turn off) a service.
TEST(Defaults, DefaultServices) {
  const RelayUrl own = *RelayUrl::parse("http://127.0.0.1:3340");
  config::SelfHostedConfig nothing;
  config::SelfHostedConfig self_hosted;
  // Self-hosting replaces each service with its own relay list, pkarr URL and lookup origin.
  self_hosted.relays = std::vector<RelayUrl>{own};
  self_hosted.pkarr_relay = "http://127.0.0.1:8080/pkarr";
  self_hosted.lookup_origin = "self.example";
  config::SelfHostedConfig all_off;
  // An empty relay list, unlike an unset one, turns relays off; the two flags turn off publishing
  // and lookup.
  all_off.relays.emplace();
  all_off.no_publishing = true;
  all_off.no_lookup = true;
  struct Case {
    const char* name;
    const config::SelfHostedConfig& config;
    bool staging;
    std::vector<RelayUrl> relays;
    std::optional<std::string> pkarr;
    std::optional<std::string> origin;
  };
  // Settings in the config take precedence over the staging flag: the self-hosted case passes true
  // yet gets its own relay, pkarr URL and origin.
  const Case cases[] = {
      {"built-in", nothing, false, defaults::production_relay_map().urls(), "https://dns.varn.network/pkarr",
       "dns.varn.network"},
      {"staging", nothing, true, defaults::staging_relay_map().urls(), "https://staging-dns.varn.network/pkarr",
       "staging-dns.varn.network"},
      {"self-hosted", self_hosted, true, {own}, "http://127.0.0.1:8080/pkarr", "self.example"},
      {"all off", all_off, false, {}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultServices services = default_services(c.config, c.staging);
    EXPECT_EQ(services.relays.urls(), c.relays);
    for (const auto& relay : services.relays.relays()) {
      ASSERT_TRUE(relay->quic);
      // Every relay gets the default QUIC port, including the self-hosted one that was given only
      // as a URL.
      EXPECT_EQ(relay->quic->port, RelayQuicConfig::kDefaultPort);
    }
    EXPECT_EQ(services.pkarr_relay, c.pkarr);
    EXPECT_EQ(services.lookup_origin, c.origin);
  }
}

}  // namespace
}  // namespace varn
