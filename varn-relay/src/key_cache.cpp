/*
 * Backs `KeyCache` with a list in use order and a hash map from raw key bytes to list nodes, both
 * behind one mutex in a shared `Inner`. A lookup moves a hit to the front. A miss parses outside
 * the lock, rechecks, then inserts at the front and evicts from the back once full.
 */
#include "varn-relay/src/key_cache.hpp"

#include <algorithm>
#include <array>
#include <list>
#include <mutex>
#include <unordered_map>

namespace varn::relay {

namespace {

using RawKey = std::array<std::uint8_t, PublicKey::kLength>;

struct RawKeyHash {
  std::size_t operator()(const RawKey& bytes) const {
    return varn::detail::hash_public_key(bytes);
  }
};

RawKey to_raw(std::span<const std::uint8_t> bytes) {
  RawKey raw;
  std::copy_n(bytes.begin(), raw.size(), raw.begin());
  return raw;
}

}  // namespace

struct KeyCache::Inner {
  explicit Inner(std::size_t cap) : capacity(cap) {}

  const std::size_t capacity;
  std::mutex mutex;
  // Most recently used first.
  std::list<PublicKey> order;
  // List iterators stay valid across splice and push_front, so map entries can point straight at
  // list nodes.
  std::unordered_map<RawKey, std::list<PublicKey>::iterator, RawKeyHash> index;
};

KeyCache::KeyCache(std::size_t capacity) : inner_(std::make_shared<Inner>(capacity)) {}

Result<PublicKey, KeyParseError> KeyCache::key_from_slice(
    std::span<const std::uint8_t> bytes) const {
  // The disabled cache leaves the length check to `from_bytes`.
  if (inner_->capacity == 0) return PublicKey::from_bytes(bytes);
  if (bytes.size() != PublicKey::kLength) {
    return fail(KeyParseError(KeyParseErrorKind::InvalidLength));
  }
  const RawKey raw = to_raw(bytes);
  {
    std::lock_guard lock(inner_->mutex);
    if (auto it = inner_->index.find(raw); it != inner_->index.end()) {
      inner_->order.splice(inner_->order.begin(), inner_->order, it->second);
      return *it->second;
    }
  }
  // Parse outside the lock: the point check is the slow part.
  VARN_TRY(key, PublicKey::from_bytes(bytes));
  std::lock_guard lock(inner_->mutex);
  if (auto it = inner_->index.find(raw); it != inner_->index.end()) {
    // Another thread inserted it meanwhile; this is still the latest use.
    inner_->order.splice(inner_->order.begin(), inner_->order, it->second);
    return key;
  }
  // With capacity 2 holding B then A, inserting C drops A, the least recently used, together with
  // its index entry.
  if (inner_->order.size() >= inner_->capacity) {
    inner_->index.erase(inner_->order.back().bytes());
    inner_->order.pop_back();
  }
  inner_->order.push_front(key);
  inner_->index.emplace(raw, inner_->order.begin());
  return key;
}

std::size_t KeyCache::capacity() const { return inner_->capacity; }

std::size_t KeyCache::len() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->order.size();
}

bool KeyCache::contains(std::span<const std::uint8_t> bytes) const {
  // A wrong length can never be held, and `to_raw` needs exactly kLength bytes.
  if (bytes.size() != PublicKey::kLength) return false;
  std::lock_guard lock(inner_->mutex);
  return inner_->index.contains(to_raw(bytes));
}

}  // namespace varn::relay
