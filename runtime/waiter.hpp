// The one suspension primitive the async runtime is built on.
//
// A `Waiter` is a one-at-a-time wake-up slot for a single coroutine. The
// pattern, used by every channel, token, watch and task handle:
//
//   for (;;) {
//     lock the owner's mutex;
//     if the condition holds: act and return;
//     waiter->arm(); list.add(waiter);           // still under the lock
//     unlock;
//     co_await waiter->wait();                    // then deregister, re-check
//   }
//
// A wake between `arm()` and `wait()` is remembered, so none is lost; wakes
// may be spurious and callers always re-check. `wake()` is thread-safe and
// returns whether it reached an armed waiter, so `WaitList::wake_one` can pass
// a wake-up on to the next waiter when one has gone away (cancelled).
//
// `wait()` honours Asio per-operation cancellation: when the coroutine's
// cancellation signal fires (a task abort, a timeout) the wait ends with an
// `operation_aborted` exception that unwinds the coroutine. Completions are
// posted to the waiting coroutine's executor, never run inline.
//
// Cancellation signals are not thread-safe in Asio, so a coroutine that waits
// must run on a strand and be cancelled from it: every task spawned with
// `varn::spawn` has its own strand and is aborted on it.
//
// Waiting allocates nothing once warmed up: the pending completion lives in
// storage inside the waiter, a `WaitList` keeps its room when woken, and
// `CachedWaiter` lends waiters from a per-thread cache to wait loops that
// would otherwise make a new one per call.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace varn::detail {

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter();

  // Prepares for the next wait; wakes from now on count.
  void arm();
  // Ends the pending wait, or makes the next one end at once. Returns false
  // when the waiter is not armed (already woken, cancelled or idle).
  bool wake();
  // Suspends until woken. Throws `operation_aborted` when cancelled.
  boost::asio::awaitable<void> wait();
  // Returns to idle; true when a wake had arrived that no wait consumed
  // (the coroutine unwound before waiting), so the caller can pass it on.
  bool disarm();
  // Ends a pending wait with `operation_aborted`; called from the waiting
  // coroutine's cancellation slot, on its strand.
  void cancel();

  class Completion;

 private:
  friend class CachedWaiter;
  enum class State { Idle, Armed, Woken, Waiting };
  // Room for the one kind of completion `wait()` stores.
  static constexpr std::size_t kCompletionSize = 64;

  template <class Handler>
  void start(Handler handler);

  std::mutex mutex_;
  State state_ = State::Idle;
  // Set while Waiting; built in completion_storage_ and destroyed by the
  // wake or cancel that takes it.
  Completion* completion_ = nullptr;
  alignas(std::max_align_t) std::byte completion_storage_[kCompletionSize];
};

// A waiter lent to one wait loop from a small per-thread cache, and handed
// back when the loop is done, so that a task waiting often (a stream read or
// write) does not allocate a waiter per call. A waiter goes back to the cache
// only when nothing else still holds it.
class CachedWaiter {
 public:
  CachedWaiter();
  ~CachedWaiter();
  CachedWaiter(const CachedWaiter&) = delete;
  CachedWaiter& operator=(const CachedWaiter&) = delete;

  const std::shared_ptr<Waiter>& get() const { return waiter_; }
  Waiter* operator->() const { return waiter_.get(); }

 private:
  std::shared_ptr<Waiter> waiter_;
};

// Waiters registered with one condition; guarded by the owner's mutex.
class WaitList {
 public:
  void add(std::shared_ptr<Waiter> waiter) { waiters_.push_back(std::move(waiter)); }
  void remove(const Waiter* waiter);
  // Wakes every waiter and empties the list (keeping its room).
  void wake_all();
  // Wakes the oldest armed waiter; false when there was none.
  bool wake_one();
  bool empty() const { return waiters_.empty(); }

 private:
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// Removes a waiter from a list when destroyed, passing on a wake-up it
// received but never consumed. Keeps the list's owner alive through `owner`;
// takes `mutex` to remove, so it must not be destroyed while that mutex is
// held, nor outlive the waiter.
class [[nodiscard]] WaitRegistration {
 public:
  WaitRegistration() = default;
  WaitRegistration(std::shared_ptr<void> owner, std::mutex& mutex, WaitList& list,
                   Waiter* waiter)
      : owner_(std::move(owner)), mutex_(&mutex), list_(&list), waiter_(waiter) {}
  WaitRegistration(WaitRegistration&& other) noexcept;
  WaitRegistration& operator=(WaitRegistration&& other) noexcept;
  WaitRegistration(const WaitRegistration&) = delete;
  WaitRegistration& operator=(const WaitRegistration&) = delete;
  ~WaitRegistration() { reset(); }

  void reset();

 private:
  std::shared_ptr<void> owner_;
  std::mutex* mutex_ = nullptr;
  WaitList* list_ = nullptr;
  Waiter* waiter_ = nullptr;
};

// Registers `waiter` on `list` (caller holds `mutex`), arming it first.
inline WaitRegistration register_waiter(std::shared_ptr<void> owner, std::mutex& mutex,
                                        WaitList& list, const std::shared_ptr<Waiter>& waiter) {
  waiter->arm();
  list.add(waiter);
  return WaitRegistration(std::move(owner), mutex, list, waiter.get());
}

// Registers `waiter` for a select: wakes it at once when `ready`, otherwise
// adds it to `list`. Caller holds `mutex`.
inline WaitRegistration arm_branch(std::shared_ptr<void> owner, std::mutex& mutex, WaitList& list,
                                   const std::shared_ptr<Waiter>& waiter, bool ready) {
  if (ready) {
    waiter->wake();
    return {};
  }
  list.add(waiter);
  return WaitRegistration(std::move(owner), mutex, list, waiter.get());
}

}  // namespace varn::detail
