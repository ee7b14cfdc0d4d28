// TicketStore: the in-memory store of TLS 1.3 resumption tickets that an
// endpoint received as a client, keyed by server name.
//
// It keeps at most `capacity` server names; storing a ticket for a new name
// when full evicts the name used least recently (stored to or taken from).
// Each name keeps its newest kTicketsPerServer tickets; `take` hands out the
// newest and forgets it. A capacity of zero stores nothing. Thread-safe with
// its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quic/tls/session_ticket_store.hpp"

namespace varn::tls {

class TicketStore final : public quic::tls::SessionTicketStore {
 public:
  static constexpr std::size_t kDefaultCapacity = 256;
  static constexpr std::size_t kTicketsPerServer = 8;

  explicit TicketStore(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  void put(std::string_view server_name, std::vector<std::uint8_t> ticket) override;
  std::optional<std::vector<std::uint8_t>> take(std::string_view server_name) override;

  std::size_t capacity() const { return capacity_; }
  // The number of server names held.
  std::size_t size() const;
  std::size_t tickets_for(std::string_view server_name) const;

 private:
  struct Entry {
    std::string server_name;
    std::deque<std::vector<std::uint8_t>> tickets;  // oldest first
  };
  using Order = std::list<Entry>;  // most recently used first

  Order::iterator find(std::string_view server_name);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  Order order_;
  std::unordered_map<std::string, Order::iterator> index_;
};

}  // namespace varn::tls
