/*
 * Builds and recognises the synthetic IPv6 addresses, keeps the per-kind counters that number
 * them, and implements the two-way AddrMap tables and the classification of the socket addresses
 * QUIC reports. A new address is generated only inside AddrMap::get_or_register, which takes the
 * kind's next counter value, records the pair in both maps and logs it; lookup and size only read,
 * under a shared lock. classify recognises the forms by their first eight bytes, and
 * to_transport_addr resolves relay and custom forms back through the caller's tables. AddrMap is
 * explicitly instantiated here for its three key/address pairs only.
 */
#include "varn/src/socket/mapped_addrs.hpp"

#include <atomic>
#include <mutex>

#include "runtime/trace.hpp"

namespace varn::socket {

namespace {

// Trace target used by every log line in this file.
constexpr std::string_view kMappedAddrsTarget = "varn::socket::mapped_addrs";

// fd15:70a:510b: the unique-local prefix byte and five fixed bytes.
constexpr std::array<std::uint8_t, 6> kPrefix = {0xfd, 0x15, 0x07, 0x0a, 0x51, 0x0b};

// Each counter starts at 1 and only grows by fetch_add, so next_sequence never returns 0 for a
// known kind; relaxed ordering is enough because only the uniqueness of each returned value
// matters.
std::atomic<std::uint64_t> g_endpoint_sequence{1};
std::atomic<std::uint64_t> g_relay_sequence{1};
std::atomic<std::uint64_t> g_custom_sequence{1};

// Overloads that let the templated get_or_register log any of its three key types.
std::string key_text(const EndpointId& id) { return id.to_string(); }
std::string key_text(const transports::RelayPath& path) { return path.to_string(); }
std::string key_text(const CustomAddr& addr) { return addr.to_string(); }

}  // namespace

namespace detail {

// Bytes 0-5 are the prefix, 6-7 the kind big-endian and 8-15 the sequence big-endian. Example:
// Relay (1) with sequence 258 gives bytes 6-7 = 00 01 and bytes 14-15 = 01 02, with bytes 8-13
// zero.
std::array<std::uint8_t, 16> mapped_addr_bytes(MappedAddrKind kind, std::uint64_t sequence) {
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < kPrefix.size(); ++i) bytes[i] = kPrefix[i];
  const auto k = static_cast<std::uint16_t>(kind);
  bytes[6] = static_cast<std::uint8_t>(k >> 8);
  bytes[7] = static_cast<std::uint8_t>(k);
  // i counts from the least significant byte and writes from the end backwards, so byte 15 holds
  // the low eight bits of the sequence.
  for (std::size_t i = 0; i < 8; ++i) bytes[15 - i] = static_cast<std::uint8_t>(sequence >> (8 * i));
  return bytes;
}

// Any sequence is accepted, including 0 and numbers never allocated, so from_ip can yield an
// address that no table knows; lookup then gives none for it.
bool has_mapped_form(const IpAddr& ip, MappedAddrKind kind) {
  if (!ip.is_v6()) return false;
  const auto& bytes = ip.raw();
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    if (bytes[i] != kPrefix[i]) return false;
  }
  const auto k = static_cast<std::uint16_t>(kind);
  return bytes[6] == static_cast<std::uint8_t>(k >> 8) && bytes[7] == static_cast<std::uint8_t>(k);
}

std::uint64_t next_sequence(MappedAddrKind kind) {
  switch (kind) {
    case MappedAddrKind::EndpointId: return g_endpoint_sequence.fetch_add(1, std::memory_order_relaxed);
    case MappedAddrKind::Relay: return g_relay_sequence.fetch_add(1, std::memory_order_relaxed);
    case MappedAddrKind::Custom: return g_custom_sequence.fetch_add(1, std::memory_order_relaxed);
  }
  // Reached only for a value outside the three enumerators; 0 is a number no counter hands out.
  return 0;
}

std::string_view mapped_addr_type_name(MappedAddrKind kind) {
  switch (kind) {
    case MappedAddrKind::EndpointId: return "EndpointIdMappedAddr";
    case MappedAddrKind::Relay: return "RelayMappedAddr";
    case MappedAddrKind::Custom: return "CustomMappedAddr";
  }
  // Fallback name for a value outside the enumerators.
  return "MappedAddr";
}

}  // namespace detail

template <class Key, class Mapped>
Mapped AddrMap<Key, Mapped>::get_or_register(const Key& key) {
  // The exclusive lock spans find, generate and both inserts, so two threads registering the same
  // key get the same address, the two maps always hold the same pairs, and a counter value is
  // consumed only for a key not yet present.
  std::unique_lock lock(mutex_);
  if (auto it = inner_.addrs.find(key); it != inner_.addrs.end()) return it->second;
  // A fresh counter value, so the address cannot already be a key of lookup.
  const Mapped addr = Mapped::generate();
  inner_.addrs.emplace(key, addr);
  inner_.lookup.emplace(addr, key);
  VARN_DEBUG(kMappedAddrsTarget, "generated new addr", {"addr", addr.to_string()},
             {"key", key_text(key)});
  return addr;
}

template <class Key, class Mapped>
std::optional<Key> AddrMap<Key, Mapped>::lookup(const Mapped& addr) const {
  std::shared_lock lock(mutex_);
  // An address never registered in this table, such as one built by from_ip, gives none.
  if (auto it = inner_.lookup.find(addr); it != inner_.lookup.end()) return it->second;
  return std::nullopt;
}

template <class Key, class Mapped>
std::size_t AddrMap<Key, Mapped>::size() const {
  std::shared_lock lock(mutex_);
  return inner_.addrs.size();
}

// Only these three pairs are instantiated; any other Key/Mapped pair will not link.
template class AddrMap<EndpointId, EndpointIdMappedAddr>;
template class AddrMap<transports::RelayPath, RelayMappedAddr>;
template class AddrMap<CustomAddr, CustomMappedAddr>;

ClassifiedAddr classify(const SocketAddr& addr) {
  // The kinds differ in bytes 6-7, so at most one of the three forms can match; an IPv4 address
  // skips all three.
  if (addr.is_v6()) {
    if (auto a = EndpointIdMappedAddr::from_ip(addr.ip())) return ClassifiedAddr(*a);
    if (auto a = RelayMappedAddr::from_ip(addr.ip())) return ClassifiedAddr(*a);
    if (auto a = CustomMappedAddr::from_ip(addr.ip())) return ClassifiedAddr(*a);
  }
  return ClassifiedAddr(addr);
}

std::optional<transports::Addr> to_transport_addr(const SocketAddr& addr,
                                                  const RelayAddrMap& relay_addrs,
                                                  const CustomAddrMap& custom_addrs) {
  // Kind is the variant's index, so Mixed stands for an endpoint mapped address.
  const ClassifiedAddr classified = classify(addr);
  switch (classified.kind()) {
    // The original socket address, port included.
    case ClassifiedAddr::Kind::Ip: return transports::Addr::ip(addr);
    case ClassifiedAddr::Kind::Relay:
      if (auto path = relay_addrs.lookup(*classified.relay())) return transports::Addr::relay(*path);
      VARN_WARN(kMappedAddrsTarget,
                "Failed to convert addr to transport addr: Unknown relay mapped addr",
                {"addr", addr.to_string()});
      return std::nullopt;
    case ClassifiedAddr::Kind::Custom:
      if (auto custom = custom_addrs.lookup(*classified.custom())) {
        return transports::Addr::custom(*custom);
      }
      VARN_WARN(kMappedAddrsTarget,
                "Failed to convert addr to transport addr: Unknown custom mapped addr",
                {"addr", addr.to_string()});
      return std::nullopt;
    case ClassifiedAddr::Kind::Mixed:
      VARN_WARN(kMappedAddrsTarget,
                "Failed to convert addr to transport addr: Mixed mapped addr has no transport "
                "address",
                {"addr", addr.to_string()});
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace varn::socket
