/*
 * Every copy of a token shares one heap Core holding the flag, a waiter list and weak links to
 * child cores. A cancel sets the flag and wakes waiters under the Core's mutex, then cancels the
 * children after releasing it. Waiters check the flag and register under that same mutex, so a
 * cancel cannot fall between the check and the registration.
 */
#include "runtime/cancellation.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace varn {

struct CancellationToken::Core {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  detail::WaitList waiters;
  std::vector<std::weak_ptr<Core>> children;

  void cancel() {
    std::vector<std::weak_ptr<Core>> to_cancel;
    {
      std::lock_guard lock(mutex);
      // A second cancel returns here, so waiters are woken once and the children are taken only
      // once.
      if (cancelled.load(std::memory_order_relaxed)) return;
      cancelled.store(true, std::memory_order_release);
      waiters.wake_all();
      // Swapping empties the list, so the children are cancelled after the parent's lock is
      // released rather than while it is held.
      to_cancel.swap(children);
    }
    for (const auto& child : to_cancel) {
      // Children already destroyed fail lock() and are skipped.
      if (auto core = child.lock()) core->cancel();
    }
  }
};

CancellationToken::CancellationToken() : core_(std::make_shared<Core>()) {}

void CancellationToken::cancel() const { core_->cancel(); }

bool CancellationToken::is_cancelled() const {
  return core_->cancelled.load(std::memory_order_acquire);
}

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  // Holding the core keeps the state alive while suspended, even if this token object is gone.
  auto core = core_;
  detail::CachedWaiter waiter;
  // Each wake-up loops back to recheck the flag, and registers again if it is still unset.
  for (;;) {
    detail::WaitRegistration registration;
    {
      std::lock_guard lock(core->mutex);
      if (core->cancelled.load(std::memory_order_relaxed)) co_return;
      registration = detail::register_waiter(core, core->mutex, core->waiters, waiter.get());
    }
    co_await waiter->wait();
  }
}

CancellationToken CancellationToken::child() const {
  auto child = std::make_shared<Core>();
  {
    std::lock_guard lock(core_->mutex);
    if (core_->cancelled.load(std::memory_order_relaxed)) {
      child->cancelled.store(true, std::memory_order_release);
    } else {
      // Dropped children are pruned on each add.
      std::erase_if(core_->children, [](const auto& weak) { return weak.expired(); });
      core_->children.push_back(child);
    }
  }
  return CancellationToken(std::move(child));
}

DropGuard CancellationToken::drop_guard() const { return DropGuard(*this); }

detail::WaitRegistration CancellationToken::arm_waiter(
    const std::shared_ptr<detail::Waiter>& waiter) const {
  std::lock_guard lock(core_->mutex);
  return detail::arm_branch(core_, core_->mutex, core_->waiters, waiter,
                            core_->cancelled.load(std::memory_order_relaxed));
}

}  // namespace varn
