/*
 * Keeps tickets per server name in a list ordered by recent use, with a hash map from name to list
 * node for lookup. Each public method takes the mutex; find must run with it held because it
 * reorders the list.
 */
#include "varn/src/tls/ticket_store.hpp"

namespace varn::tls {

TicketStore::Order::iterator TicketStore::find(std::string_view server_name) {
  auto it = index_.find(std::string(server_name));
  if (it == index_.end()) return order_.end();
  // splice moves the node without invalidating iterators, so the iterators stored in index_ stay
  // valid.
  order_.splice(order_.begin(), order_, it->second);
  return order_.begin();
}

void TicketStore::put(std::string_view server_name, std::vector<std::uint8_t> ticket) {
  // capacity_ is const, so this check needs no lock.
  if (capacity_ == 0) return;
  std::lock_guard lock(mutex_);
  auto entry = find(server_name);
  if (entry == order_.end()) {
    if (order_.size() == capacity_) {
      // The index entry is erased while the node still exists, since its key is looked up through
      // the node's server_name.
      index_.erase(order_.back().server_name);
      order_.pop_back();
    }
    order_.push_front(Entry{std::string(server_name), {}});
    entry = order_.begin();
    index_.emplace(entry->server_name, entry);
  }
  entry->tickets.push_back(std::move(ticket));
  // With more than kTicketsPerServer tickets, the oldest, at the front, is dropped.
  if (entry->tickets.size() > kTicketsPerServer) entry->tickets.pop_front();
}

std::optional<std::vector<std::uint8_t>> TicketStore::take(std::string_view server_name) {
  std::lock_guard lock(mutex_);
  auto entry = find(server_name);
  if (entry == order_.end() || entry->tickets.empty()) return std::nullopt;
  // The newest ticket is at the back; taking it removes it, so each ticket is handed out once.
  std::vector<std::uint8_t> ticket = std::move(entry->tickets.back());
  entry->tickets.pop_back();
  return ticket;
}

std::size_t TicketStore::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

std::size_t TicketStore::tickets_for(std::string_view server_name) const {
  std::lock_guard lock(mutex_);
  // Looks up the map directly instead of through find, so querying does not change recency.
  auto it = index_.find(std::string(server_name));
  return it == index_.end() ? 0 : it->second->tickets.size();
}

}  // namespace varn::tls
