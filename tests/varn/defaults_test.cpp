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
    if (const char* old = std::getenv("VARN_FORCE_STAGING_RELAYS")) saved_ = old;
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
  RelayMap custom({RelayConfig{*RelayUrl::parse("http://127.0.0.1:3340"), std::nullopt}});
  EXPECT_EQ(relay_map_for(CustomRelays{custom}).urls(), custom.urls());
}

TEST(Defaults, ForceStagingSwitch) {
  const std::pair<const char*, bool> cases[] = {
      {nullptr, false}, {"", false}, {"0", true}, {"1", true}, {"no", true}, {"\xff", false},
  };
  for (const auto& [value, staging] : cases) {
    StagingEnv env(value);
    EXPECT_EQ(defaults::force_staging_relays(), staging) << (value ? value : "(unset)");
    auto map = relay_map_for(default_relay_map_choice());
    EXPECT_EQ(map.len(), staging ? 2u : 4u);
  }
}

}  // namespace
}  // namespace varn
