// A double-ended queue on one growable circular array.
//
// Unlike std::deque it never gives memory back while in use: once it has
// grown to the largest size a workload needs, pushing and popping allocate
// nothing. The stream layer keeps its per-stream chunk lists, send order and
// event queue in it for that reason.
//
// Invariants: the capacity is zero or a power of two and only grows; element
// i (0 = front) lives at slot (head + i) & (capacity - 1). T must be default
// constructible and movable; popped slots are reset to T{}.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace varn::quic {

template <class T>
class RingQueue {
 public:
  RingQueue() = default;
  RingQueue(const RingQueue&) = default;
  RingQueue& operator=(const RingQueue&) = default;
  // A moved-from queue is empty.
  RingQueue(RingQueue&& other) noexcept
      : slots_(std::move(other.slots_)),
        head_(std::exchange(other.head_, 0)),
        size_(std::exchange(other.size_, 0)) {
    other.slots_.clear();
  }
  RingQueue& operator=(RingQueue&& other) noexcept {
    if (this != &other) {
      slots_ = std::move(other.slots_);
      head_ = std::exchange(other.head_, 0);
      size_ = std::exchange(other.size_, 0);
      other.slots_.clear();
    }
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return slots_.size(); }

  // Preconditions for these four: i < size(), or !empty().
  T& operator[](std::size_t i) { return slots_[(head_ + i) & mask()]; }
  const T& operator[](std::size_t i) const { return slots_[(head_ + i) & mask()]; }
  T& front() { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }

  void push_back(T value) {
    grow_if_full();
    slots_[(head_ + size_) & mask()] = std::move(value);
    ++size_;
  }
  void push_front(T value) {
    grow_if_full();
    head_ = (head_ + slots_.size() - 1) & mask();
    slots_[head_] = std::move(value);
    ++size_;
  }
  T pop_front() {
    T value = std::exchange(slots_[head_], T{});
    head_ = (head_ + 1) & mask();
    --size_;
    return value;
  }
  T pop_back() {
    T value = std::exchange(slots_[(head_ + size_ - 1) & mask()], T{});
    --size_;
    return value;
  }
  void clear() {
    while (!empty()) pop_front();
    head_ = 0;
  }

 private:
  std::size_t mask() const { return slots_.size() - 1; }
  void grow_if_full() {
    if (size_ < slots_.size()) return;
    std::vector<T> bigger(slots_.empty() ? 8 : slots_.size() * 2);
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move((*this)[i]);
    slots_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace varn::quic
