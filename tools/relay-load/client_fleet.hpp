// ClientFleet: many relay clients of one relay, each with a key of its own,
// held in numbered slots.
//
// `grow_to` dials the slots from the current size up to a target, a bounded
// number at a time (the relay's accept queue and the dialler's core stay
// sane), each dial bounded by its own timeout and none started after the
// caller's deadline. A slot whose dial failed stays empty; the fleet's size
// moves to the target either way, so the next growth starts after it.
//
// Slots never move: their storage is reserved for `capacity` clients up
// front, so tasks may keep references to them while others are dialled.
// Dials run as tasks on the calling task's runtime and may run on several
// worker threads; one slot is written by one dial only, and its readers wait
// for that dial's task to end first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/time.hpp"
#include "varn-base/src/key.hpp"
#include "varn-base/src/relay_url.hpp"
#include "varn-dns/src/dns_resolver.hpp"
#include "varn-relay/src/client.hpp"

namespace varn::relay_load {

struct FleetSlot {
  SecretKey key;
  std::optional<relay::RelayClient> client;

  EndpointId id() const { return key.public_key(); }
};

// What one growth did.
struct GrowthTally {
  std::size_t connected = 0;
  std::size_t failed = 0;
  // Slots not dialled because the deadline had passed.
  std::size_t skipped = 0;
  // The first failure's text, for the report.
  std::string first_error;
  Duration elapsed{};
};

class ClientFleet {
 public:
  ClientFleet(RelayUrl url, DnsResolver resolver, std::size_t capacity);

  // Dials slots [size(), min(target, capacity)), `parallel` at a time (at
  // least one), each within `dial_timeout`; none starts at or after
  // `deadline`. Must run inside a task.
  boost::asio::awaitable<GrowthTally> grow_to(std::size_t target, std::size_t parallel,
                                              Duration dial_timeout, Instant deadline);

  // Slots dialled so far, connected or not.
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  FleetSlot& slot(std::size_t index) { return slots_[index]; }
  // Slots holding a client.
  std::size_t connected() const;

 private:
  struct Growth;
  boost::asio::awaitable<void> dial_worker(Growth& growth);

  RelayUrl url_;
  DnsResolver resolver_;
  std::size_t capacity_;
  std::vector<FleetSlot> slots_;
  std::size_t size_ = 0;
};

// Nearest-rank percentile `p` (0 to 100) of `values`, sorted in place; 0 for none.
double percentile(std::vector<double>& values, double p);

}  // namespace varn::relay_load
