#include "quic/endpoint/deadline_queue.hpp"

#include <algorithm>
#include <utility>

namespace varn::quic {

void DeadlineQueue::set(Item& item, Instant deadline) {
  const bool queued = item.index != kNotQueued;
  if (deadline.is_infinite()) {
    if (queued) erase_at(item.index);
    item.deadline = deadline;
    return;
  }
  if (!queued) {
    item.deadline = deadline;
    heap_.push_back(&item);
    item.index = heap_.size() - 1;
    sift_up(item.index);
    return;
  }
  if (deadline == item.deadline) return;
  const bool earlier = deadline < item.deadline;
  item.deadline = deadline;
  if (earlier) {
    sift_up(item.index);
  } else {
    sift_down(item.index);
  }
}

void DeadlineQueue::take_due(Instant now, std::vector<std::uint64_t>& keys) {
  keys.clear();
  due_.clear();
  pending_.clear();
  // A child is never earlier than its parent: only the subtrees under due
  // items can hold more of them.
  if (!heap_.empty() && heap_.front()->deadline <= now) pending_.push_back(0);
  while (!pending_.empty()) {
    const std::size_t index = pending_.back();
    pending_.pop_back();
    due_.push_back(heap_[index]);
    for (std::size_t child = 2 * index + 1; child <= 2 * index + 2 && child < heap_.size(); ++child) {
      if (heap_[child]->deadline <= now) pending_.push_back(child);
    }
  }
  std::sort(due_.begin(), due_.end(), before);
  for (const Item* item : due_) keys.push_back(item->key);
  // Kept between calls, but not at the size of a rare burst.
  if (due_.capacity() > kKeptCapacity * 16) {
    due_ = {};
    pending_ = {};
  }
}

void DeadlineQueue::place(std::size_t index, Item* item) {
  heap_[index] = item;
  item->index = index;
}

void DeadlineQueue::sift_up(std::size_t index) {
  Item* item = heap_[index];
  while (index > 0) {
    const std::size_t parent = (index - 1) / 2;
    if (!before(item, heap_[parent])) break;
    place(index, heap_[parent]);
    index = parent;
  }
  place(index, item);
}

void DeadlineQueue::sift_down(std::size_t index) {
  Item* item = heap_[index];
  const std::size_t n = heap_.size();
  for (;;) {
    std::size_t child = 2 * index + 1;
    if (child >= n) break;
    if (child + 1 < n && before(heap_[child + 1], heap_[child])) ++child;
    if (!before(heap_[child], item)) break;
    place(index, heap_[child]);
    index = child;
  }
  place(index, item);
}

void DeadlineQueue::erase_at(std::size_t index) {
  Item* gone = heap_[index];
  gone->index = kNotQueued;
  Item* last = heap_.back();
  heap_.pop_back();
  if (last != gone) {
    place(index, last);
    // The moved item may belong above or below its new place.
    if (index > 0 && before(last, heap_[(index - 1) / 2])) {
      sift_up(index);
    } else {
      sift_down(index);
    }
  }
  // A quarter full: give back what a burst of timers took, keeping room to
  // double before the storage has to grow again.
  if (heap_.capacity() > kKeptCapacity && heap_.size() < heap_.capacity() / 4) {
    std::vector<Item*> smaller;
    smaller.reserve(std::max(kKeptCapacity, heap_.size() * 2));
    smaller.assign(heap_.begin(), heap_.end());
    heap_ = std::move(smaller);
  }
}

}  // namespace varn::quic
