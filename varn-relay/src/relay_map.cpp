/*
 * Keeps one configuration per relay URL in an ordered map inside a shared inner block, guarded by
 * a reader-writer lock. Readers take the lock shared and copy out URLs or shared pointers to
 * immutable configurations, so nothing they hold points into the map. Insert and remove take the
 * lock exclusively and hand back the configuration they displaced, or null when there was none.
 */
#include "varn-relay/src/relay_map.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace varn {

struct RelayMap::Inner {
  mutable std::shared_mutex lock;
  std::map<RelayUrl, std::shared_ptr<const RelayConfig>> relays;
};

RelayMap::RelayMap() : inner_(std::make_shared<Inner>()) {}

// No lock is taken here because the inner block was just created and no copy shares it yet.
RelayMap::RelayMap(std::vector<RelayConfig> relays) : RelayMap() {
  for (auto& config : relays) {
    auto url = config.url;
    // The URL is copied before `config` is moved, so the key is never read from a moved-from
    // object; insert_or_assign lets a later entry for the same URL replace an earlier one.
    inner_->relays.insert_or_assign(std::move(url), std::make_shared<const RelayConfig>(std::move(config)));
  }
}

std::vector<RelayUrl> RelayMap::urls() const {
  std::shared_lock guard(inner_->lock);
  std::vector<RelayUrl> out;
  out.reserve(inner_->relays.size());
  for (const auto& [url, _] : inner_->relays) out.push_back(url);
  return out;
}

std::vector<std::shared_ptr<const RelayConfig>> RelayMap::relays() const {
  std::shared_lock guard(inner_->lock);
  std::vector<std::shared_ptr<const RelayConfig>> out;
  out.reserve(inner_->relays.size());
  for (const auto& [_, config] : inner_->relays) out.push_back(config);
  return out;
}

std::shared_ptr<const RelayConfig> RelayMap::get(const RelayUrl& url) const {
  std::shared_lock guard(inner_->lock);
  auto it = inner_->relays.find(url);
  return it == inner_->relays.end() ? nullptr : it->second;
}

bool RelayMap::contains(const RelayUrl& url) const { return get(url) != nullptr; }

std::size_t RelayMap::len() const {
  std::shared_lock guard(inner_->lock);
  return inner_->relays.size();
}

bool RelayMap::is_empty() const { return len() == 0; }

std::shared_ptr<const RelayConfig> RelayMap::insert(RelayConfig config) {
  auto url = config.url;
  // The new configuration is built before the lock is taken, which keeps the exclusive section
  // short.
  auto fresh = std::make_shared<const RelayConfig>(std::move(config));
  std::unique_lock guard(inner_->lock);
  // For a new URL, operator[] creates an empty slot, so after the swap `fresh` is null; for an
  // existing URL, `fresh` ends up holding the replaced configuration.
  auto& slot = inner_->relays[std::move(url)];
  std::swap(slot, fresh);
  return fresh;
}

std::shared_ptr<const RelayConfig> RelayMap::remove(const RelayUrl& url) {
  std::unique_lock guard(inner_->lock);
  auto it = inner_->relays.find(url);
  if (it == inner_->relays.end()) return nullptr;
  // The pointer is moved out before the erase, so the caller keeps the removed configuration
  // alive.
  auto old = std::move(it->second);
  inner_->relays.erase(it);
  return old;
}

}  // namespace varn
