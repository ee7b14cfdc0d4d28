// DeadlineQueue: the next deadline of each of many timers (an endpoint's
// connections), kept so that the earliest is known at once and any one can
// be moved or dropped in O(log n).
//
// It is a binary min-heap of pointers to items that the owner embeds in its
// own records (one per timer): each item knows its place in the heap, so a
// change needs no search. Items order by deadline, then by key, so timers
// due at the same instant come out in key order and a run replays the same
// way every time.
//
// Invariants: an item is in the queue exactly when its deadline is finite;
// an item must stay at the same address while queued (the owner keeps it in
// a node-based container) and must be removed before it is destroyed. The
// heap's storage shrinks when it falls well below its peak, so a burst of
// timers does not hold memory afterwards.
//
// Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "quic/time.hpp"

namespace varn::quic {

class DeadlineQueue {
 public:
  struct Item {
    std::uint64_t key = 0;
    Instant deadline = Instant::infinite();
    std::size_t index = kNotQueued;  // place in the heap; the queue's business
  };

  DeadlineQueue() = default;
  DeadlineQueue(DeadlineQueue&&) noexcept = default;
  DeadlineQueue& operator=(DeadlineQueue&&) noexcept = default;
  DeadlineQueue(const DeadlineQueue&) = delete;
  DeadlineQueue& operator=(const DeadlineQueue&) = delete;

  // Moves `item` to `deadline`; an infinite one takes it out of the queue.
  void set(Item& item, Instant deadline);
  void remove(Item& item) { set(item, Instant::infinite()); }

  // Replaces `keys` with the keys of the items due at `now` (deadline at or
  // before it), earliest first. The items stay queued: the owner handles
  // each and sets its next deadline. Costs O(k log k) for k due items,
  // whatever the size of the queue.
  void take_due(Instant now, std::vector<std::uint64_t>& keys);

  // Infinite when the queue is empty.
  Instant earliest() const { return heap_.empty() ? Instant::infinite() : heap_.front()->deadline; }
  // The earliest item; null when the queue is empty.
  const Item* front() const { return heap_.empty() ? nullptr : heap_.front(); }
  std::size_t size() const { return heap_.size(); }
  bool empty() const { return heap_.empty(); }

 private:
  static constexpr std::size_t kNotQueued = std::numeric_limits<std::size_t>::max();
  // Storage below this is kept however empty the queue gets.
  static constexpr std::size_t kKeptCapacity = 64;

  static bool before(const Item* a, const Item* b) {
    return a->deadline < b->deadline || (a->deadline == b->deadline && a->key < b->key);
  }
  void place(std::size_t index, Item* item);
  void sift_up(std::size_t index);
  void sift_down(std::size_t index);
  void erase_at(std::size_t index);

  std::vector<Item*> heap_;
  // take_due's working room, kept between calls.
  std::vector<std::size_t> pending_;
  std::vector<Item*> due_;
};

}  // namespace varn::quic
