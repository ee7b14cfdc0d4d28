// RelayMap: the relay servers an endpoint may use.
//
// One `RelayConfig` per relay URL. The map is a shared handle: copies refer
// to the same relays, guarded by a reader-writer lock. Every read takes the
// lock for one copy and hands out copies or shared handles, never references
// into the map, so readers always see the state of one moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "varn-base/src/relay_url.hpp"

namespace varn {

// The relay's QUIC address-discovery service.
struct RelayQuicConfig {
  static constexpr std::uint16_t kDefaultPort = 7842;
  std::uint16_t port = kDefaultPort;

  friend bool operator==(const RelayQuicConfig&, const RelayQuicConfig&) = default;
};

struct RelayConfig {
  RelayUrl url;
  std::optional<RelayQuicConfig> quic;

  friend bool operator==(const RelayConfig&, const RelayConfig&) = default;
};

class RelayMap {
 public:
  // The empty map.
  RelayMap();
  // A later configuration for the same URL replaces an earlier one.
  explicit RelayMap(std::vector<RelayConfig> relays);

  std::vector<RelayUrl> urls() const;
  std::vector<std::shared_ptr<const RelayConfig>> relays() const;
  std::shared_ptr<const RelayConfig> get(const RelayUrl& url) const;
  bool contains(const RelayUrl& url) const;
  std::size_t len() const;
  bool is_empty() const;

  // Adds or replaces the configuration for its URL; returns the one replaced.
  std::shared_ptr<const RelayConfig> insert(RelayConfig config);
  std::shared_ptr<const RelayConfig> remove(const RelayUrl& url);

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

}  // namespace varn
