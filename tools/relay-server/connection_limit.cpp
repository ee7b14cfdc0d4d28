/*
 * Counts live connections per client address and refuses any past per_address_. Each admission
 * returns a Ticket, and destroying or overwriting that Ticket gives the count back through
 * release. IPv4 and IPv4-mapped IPv6 addresses map to one Key, so a client counts the same in
 * either form. An address has an entry in counts_ only while some ticket for it is alive.
 */
#include "tools/relay-server/connection_limit.hpp"

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

namespace varn::relay_server {

// The moved-from ticket is emptied, so only one of the two releases the count.
ConnectionLimit::Ticket::Ticket(Ticket&& other) noexcept
    : limit_(std::exchange(other.limit_, nullptr)), key_(other.key_) {}

ConnectionLimit::Ticket& ConnectionLimit::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // The ticket gives back its own admission before it takes over the other's.
    if (limit_) limit_->release(key_);
    limit_ = std::exchange(other.limit_, nullptr);
    key_ = other.key_;
  }
  return *this;
}

ConnectionLimit::Ticket::~Ticket() {
  if (limit_) limit_->release(key_);
}

ConnectionLimit::Key ConnectionLimit::key_of(const boost::asio::ip::address& address) {
  Key key;
  if (address.is_v4() || (address.is_v6() && address.to_v6().is_v4_mapped())) {
    const auto v4 = address.is_v4()
                        ? address.to_v4()
                        : boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped,
                                                           address.to_v6());
    const auto bytes = v4.to_bytes();
    std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
    key.v4 = true;
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::copy_n(bytes.begin(), key.bytes.size(), key.bytes.begin());
  }
  return key;
}

std::size_t ConnectionLimit::KeyHash::operator()(const Key& key) const {
  const std::string_view bytes(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
  // The v4 flag is mixed in, so keys with equal bytes but different families hash differently.
  return std::hash<std::string_view>{}(bytes) ^ static_cast<std::size_t>(key.v4);
}

std::optional<ConnectionLimit::Ticket> ConnectionLimit::admit(
    const boost::asio::ip::address& address) {
  const Key key = key_of(address);
  auto it = counts_.find(key);
  if (it == counts_.end()) {
    it = counts_.emplace(key, 0).first;
  } else if (per_address_ != 0 && it->second >= per_address_) {
    return std::nullopt;
  }
  ++it->second;
  return Ticket(*this, key);
}

std::size_t ConnectionLimit::count(const boost::asio::ip::address& address) const {
  auto it = counts_.find(key_of(address));
  return it == counts_.end() ? 0 : it->second;
}

void ConnectionLimit::release(const Key& key) {
  auto it = counts_.find(key);
  if (it == counts_.end()) return;
  // Erased at zero, so the map holds only addresses with live tickets. An unknown key is ignored.
  if (--it->second == 0) counts_.erase(it);
}

}  // namespace varn::relay_server
